"""`create_runner` and `Runner.run` of a wide host model beside a deep one of as many `Add`s,
measured in the same run (best of 5 each, alternating), at two sizes.

- Wide: one host node of n `Add`s side by side, each of a graph input of its own and a weight
  into a graph output of its own (n inputs, n outputs, 2x3 float32 each).
- Deep: the fixture writer's chain of n `Add`s in one host node, one input, one output.

Both read n weights and make n results; the wide one also binds n inputs and hands back n
outputs. Per `Add` the wide model costs a few times the deep one; what matters is that this
ratio stays as it is from n = 500 to n = 4000: a path that walks the inputs or outputs once for
each of them shows as a ratio that grows with n. Goal: the ratio at 4000 at most 1.5x the ratio
at 500 for loading; for a run at most 1.8x (a run looks each input and output up in the node's
tensor map, an ordered map, whose searches and cache misses grow with n).

On the wide model alone, beside calls that do the same work in one go: `Model.input(i)` for
every i beside one `Model.inputs()`, and `run_with` naming every input and output beside `run`.
Goal: both ratios at 4000 at most 1.5x the ratios at 500 (one descriptor, or one name, found at
a time costs the same at any n)."""

import os
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr
from baseline_support.runner_setup import use_bridge_stand_in
from baseline_support.timing import QUICK

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
import ir_fixtures  # noqa: E402
from ir_fixtures import records as r  # noqa: E402

SIZES = (50, 400) if QUICK else (500, 4000)
ROUNDS = 1 if QUICK else 5
SHAPE = (2, 3)


def wide_model(count: int) -> ir_fixtures.Fixture:
    record = lambda name="": r.tensor(r.strided_shape(list(SHAPE)), "Float32", name=name)  # noqa: E731
    tensors, operators, weights = {}, {}, {}
    inputs, outputs = [3 * k for k in range(count)], [3 * k + 2 for k in range(count)]
    for k in range(count):
        a, w, o = 3 * k, 3 * k + 1, 3 * k + 2
        tensors.update({a: record(), w: record(f"w{w}"), o: record()})
        operators[k] = r.primitive(f"add{k}", [a, w], o, "Add")
        weights[w] = np.full(SHAPE, 0.5, np.float32)
    graph = r.lir_graph(tensors=tensors, inputs=inputs, outputs=outputs, operators=operators)
    placeholders = {t: record(f"t{t}") for t in inputs + outputs}
    edf = r.edf_graph([r.cpu_node(graph)], inputs, outputs, placeholders)
    table = ir_fixtures.NestedBufferMap(nested={0: [ir_fixtures.NestedBufferMap(buffers=weights)]})
    return ir_fixtures.Fixture(r.level("Edf", edf), table)


def deep_model(count: int) -> ir_fixtures.Fixture:
    return ir_fixtures.models.host_add_chain_model([np.full(SHAPE, 0.5, np.float32) for _ in range(count)])


def seconds(call) -> float:
    start = time.perf_counter()
    call()
    return time.perf_counter() - start


def measure(runtime, path: Path) -> tuple[float, float]:
    """The best load (create and close a runner) and the best run, in ms."""
    runner = runtime.create_runner(str(path))
    xs = [np.ones(SHAPE, np.float32) for _ in runner.model.inputs()]
    runner.run(xs)
    load = min(seconds(lambda: runtime.create_runner(str(path)).close()) for _ in range(ROUNDS))
    run = min(seconds(lambda: runner.run(xs)) for _ in range(ROUNDS))
    runner.close()
    return load * 1e3, run * 1e3


def by_one_and_by_name(runtime, path: Path) -> tuple[float, float]:
    """`input(i)` for every i over one `inputs()`, and `run_with` by every name over `run`."""
    runner = runtime.create_runner(str(path))
    model = runner.model
    xs = [np.ones(SHAPE, np.float32) for _ in model.inputs()]
    named = dict(zip((desc.name for desc in model.inputs()), xs))
    outputs = [desc.name for desc in model.outputs()]
    one = min(seconds(lambda: [model.input(i) for i in range(model.input_num)]) for _ in range(ROUNDS))
    every = min(seconds(model.inputs) for _ in range(ROUNDS))
    by_name = min(seconds(lambda: runner.run_with(outputs, named)) for _ in range(ROUNDS))
    by_position = min(seconds(lambda: runner.run(xs)) for _ in range(ROUNDS))
    runner.close()
    return one / every, by_name / by_position


def main() -> None:
    use_bridge_stand_in()
    ratios = {}
    with tempfile.TemporaryDirectory() as tmp, nr.sync.Runtime() as runtime:
        for count in SIZES:
            wide = wide_model(count).write(Path(tmp) / f"wide{count}.ir")
            deep = deep_model(count).write(Path(tmp) / f"deep{count}.ir")
            best = {"wide": [float("inf")] * 2, "deep": [float("inf")] * 2}
            for _ in range(1 if QUICK else 3):
                for name, path in (("wide", wide), ("deep", deep)):
                    best[name] = [min(a, b) for a, b in zip(best[name], measure(runtime, path))]
            ratios[count] = [w / d for w, d in zip(best["wide"], best["deep"])]
            ratios[count] += list(by_one_and_by_name(runtime, wide))
            print(f"{count:5d} Adds: load wide {best['wide'][0]:8.2f} ms  deep {best['deep'][0]:8.2f} ms"
                  f"  ({ratios[count][0]:4.1f}x)   run wide {best['wide'][1]:7.3f} ms  deep {best['deep'][1]:7.3f} ms"
                  f"  ({ratios[count][1]:4.1f}x)")
            print(f"{count:5d} inputs: input(i) for each {ratios[count][2]:5.2f}x one inputs()   "
                  f"run_with by every name {ratios[count][3]:5.2f}x run")
    small, large = SIZES
    for k, what in enumerate(("load", "run", "input(i)/inputs()", "run_with/run")):
        growth = ratios[large][k] / ratios[small][k]
        goal = 1.8 if what == "run" else 1.5
        print(f"{what}: the ratio at {large} is {growth:4.2f}x the ratio at {small} (goal: at most {goal}x)")


if __name__ == "__main__":
    os.environ.setdefault("VELMORA_LOG_LEVEL", "off")
    main()
