"""Models of the fixture writer run end to end through the runtime's own model loader: the
blocking runner, asyncio, `async with`, and a queue pair, against numpy's sums; host nodes of
several operators, constants a host node writes, layouts the loader refuses, and damaged files,
refused with the reader's error.

The checks run in a child interpreter: once a test of this process has installed the host test
models as the default loader, runtimes no longer reach the real one."""

import json
import itertools
import os
import pathlib
import re
import struct
import subprocess
import sys
import textwrap

import numpy as np

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

import ir_fixtures  # noqa: E402

CHILD = textwrap.dedent("""
    import asyncio
    import concurrent.futures
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    model = sys.argv[1]
    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    xs = [(np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(n) - np.float32(1.5)) for n in range(8)]

    def check(output, x):
        assert output.dtype == np.float32 and output.shape == (2, 3), (output.dtype, output.shape)
        np.testing.assert_array_equal(output, x + weight)

    with nr.sync.Runtime() as runtime:
        runner = runtime.create_runner(model, worker_num=2)
        assert [(t.name, tuple(t.shape)) for t in runner.model.inputs()] == [("input", (2, 3))]
        for x in xs:
            (y,) = runner.run([x])
            check(y, x)
        (y,) = runner.run_with(["output"], {"input": xs[3]})
        check(y, xs[3])
        # Eight threads on one worker: a call runs at once on its own thread while the worker
        # is free, and waits for it otherwise.
        single = runtime.create_runner(model, worker_num=1)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for (y,), x in zip(pool.map(lambda x: single.run([x]), xs * 50), xs * 50):
                check(y, x)
        assert single.close() is True
        submitter, receiver = runtime.create_queue(model)
        for n, x in enumerate(xs):
            submitter.submit([x], context=n)
        for _ in xs:
            n, (y,) = receiver.recv(timeout=30)
            check(y, xs[n])
        assert submitter.close() is True and receiver.close() is True
        assert runner.close() is True

    async def main():
        async with nr.Runtime() as runtime:
            async with runtime.create_runner(model) as runner:
                outputs = await asyncio.gather(*(runner.run([x]) for x in xs))
                for (y,), x in zip(outputs, xs):
                    check(y, x)
        async with nr.create_queue(model) as (submitter, receiver):
            for n, x in enumerate(xs):
                await submitter.submit([x], n)
            for _ in xs:
                n, (y,) = await receiver.recv()
                check(y, xs[n])
        async with nr.create_runner(model) as runner:
            (y,) = await runner.run(xs[1])
            check(y, xs[1])

    asyncio.run(main())
    sys.stdout.write("= ok\\n")
""")


def run_child(code: str, *args: str) -> list[str]:
    """The lines a child interpreter wrote after "= " running `code` with `args`, each in one
    write (the log writes the rest); it must succeed."""
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", code, *args], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    return [line[2:] for line in done.stdout.splitlines() if line.startswith("= ")]


def test_a_written_model_runs_from_python(tmp_path):
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model)], check=True)
    lines = run_child(CHILD, str(model))
    assert lines == ["ok"]


MANY_CALLERS = textwrap.dedent("""
    import asyncio
    import sys
    import threading

    import numpy as np

    import velmora.native_runtime as nr

    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    xs = [np.full((2, 3), n, np.float32) for n in range(64)]
    wrong = []

    def check(outcome, x):
        if not isinstance(outcome, list) or not np.array_equal(outcome[0], x + weight):
            wrong.append(repr(outcome))

    def blocking_callers(runner, stop):
        def call(n):
            while not stop.is_set():
                check(runner.run([xs[n]]), xs[n])
        threads = [threading.Thread(target=call, args=(n,)) for n in range(4)]
        for thread in threads:
            thread.start()
        return threads

    async def tasks_on(runner):
        # Every eighth call is refused; only that caller sees its error.
        async def call(n):
            if n % 8 == 7:
                try:
                    await runner.run([np.zeros(5, np.float32)])
                    wrong.append("a bad input was run")
                except ValueError:
                    pass
                return
            check(await runner.run([xs[n]]), xs[n])
        await asyncio.gather(*(call(n) for n in range(64) for _ in range(4)))

    async def open_runner():
        return await nr.create_runner(sys.argv[1])

    with nr.sync.create_runner(sys.argv[1]) as blocking:
        stop = threading.Event()
        threads = blocking_callers(blocking, stop)
        # One asynchronous runner awaited on three loops at once, each in a thread of its own.
        shared = asyncio.run(open_runner())
        loops = [threading.Thread(target=asyncio.run, args=(tasks_on(shared),)) for _ in range(3)]
        for thread in loops:
            thread.start()
        for thread in loops:
            thread.join()
        # A loop closed with calls in flight: their outcomes go with the loop.
        loop = asyncio.new_event_loop()

        async def leave():
            return [shared.run([x]) for x in xs]

        pending = loop.run_until_complete(leave())
        loop.close()
        del pending
        stop.set()
        for thread in threads:
            thread.join()
        check(blocking.run([xs[5]]), xs[5])

        async def last():
            check(await shared.run([xs[6]]), xs[6])
            await shared.close()

        asyncio.run(last())
    sys.stdout.write(f"= {wrong[:3]}\\n")
""")


# Blocking threads on one runner of one worker, and asyncio tasks of three loops on one other:
# every caller gets the outputs of its own inputs, a refused call fails only its own await, and
# a loop closed with calls in flight lets them go without harm.
def test_many_callers_on_one_runner_get_their_own_outputs(tmp_path):
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model)], check=True)
    assert run_child(MANY_CALLERS, str(model)) == ["[]"]


SIDE_BY_SIDE = textwrap.dedent("""
    import sys
    import threading

    import numpy as np

    import velmora.native_runtime as nr

    weight = np.load(sys.argv[2])
    wrong = []

    def call(runner, n):
        for k in range(20):
            x = np.full(weight.shape, n * 100 + k, np.float32)
            (y,) = runner.run([x])
            if not np.array_equal(y, x + weight):
                wrong.append((n, k))

    with nr.sync.create_runner(sys.argv[1], worker_num=8) as runner:
        threads = [threading.Thread(target=call, args=(runner, n)) for n in range(8)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join()
    sys.stdout.write(f"= {wrong[:3]}\\n")
""")


# A blocking runner of eight workers, shared by eight threads whose inputs are large enough to
# be computed with the interpreter lock released: their calls run side by side on the runner's
# one plan, and each caller gets the outputs of its own inputs.
def test_threads_on_a_runner_of_eight_workers_compute_side_by_side(tmp_path):
    weight = np.arange(32768, dtype=np.float32) * np.float32(0.5) - np.float32(1.0)
    model = ir_fixtures.host_add_model(weight).write(tmp_path / "host-add.ir")
    np.save(tmp_path / "weight.npy", weight)
    assert run_child(SIDE_BY_SIDE, str(model), str(tmp_path / "weight.npy")) == ["[]"]


INTERLEAVED = textwrap.dedent("""
    import concurrent.futures
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    weights = [np.load(path) for path in sys.argv[3:]]
    wrong = []

    def calls(runners, n):
        kept = []
        for k in range(30):
            which = (n + k) % 2
            x = np.full(weights[which].shape, n * 1000 + k, np.float32)
            if k % 5 == 0:
                try:
                    runners[which].run([x[:-1]])
                    wrong.append(("refused", n, k))
                except ValueError:
                    pass
            (y,) = runners[which].run([x])
            kept.append((y, x + weights[which]))
        for k, (y, expected) in enumerate(kept):
            if not np.array_equal(y, expected):
                wrong.append((n, k))

    with nr.sync.create_runner(sys.argv[1]) as small, nr.sync.create_runner(sys.argv[2], worker_num=2) as large:
        calls([small, large], 0)
        with concurrent.futures.ThreadPoolExecutor(4) as pool:
            list(pool.map(lambda n: calls([small, large], n), range(1, 5)))
    sys.stdout.write(f"= {wrong[:3]}\\n")
""")


# Calls of two host models of other sizes, alternating on one thread and then on four at once,
# with refused calls between them: the buffers and locks that one call leaves for the next are
# never another call's, so every output, kept until the end, holds its own sum.
def test_interleaved_calls_of_two_models_keep_their_own_outputs(tmp_path):
    paths = []
    for name, weight in (("small", np.arange(6, dtype=np.float32)), ("large", np.arange(20000, dtype=np.float32))):
        ir_fixtures.host_add_model(weight).write(tmp_path / f"{name}.ir")
        np.save(tmp_path / f"{name}.npy", weight)
        paths.append(name)
    args = [str(tmp_path / f"{name}.ir") for name in paths] + [str(tmp_path / f"{name}.npy") for name in paths]
    assert run_child(INTERLEAVED, *args) == ["[]"]


def test_a_host_node_of_two_operators_computes_both(tmp_path):
    model = ir_fixtures.host_double_add_model().write(tmp_path / "double-add.ir")
    weight = ir_fixtures.models.default_weight()
    x = np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(0.75)
    lines = run_child(textwrap.dedent("""
        import sys
        import numpy as np
        import velmora.native_runtime as nr
        with nr.sync.create_runner(sys.argv[1]) as runner:
            (y,) = runner.run([np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(0.75)])
        sys.stdout.write(f"= {y.tolist()}\\n")
    """), str(model))
    assert lines == [str(((x + weight) + weight).tolist())]


def wide_model(count: int, repeated_input: int | None = None):
    """An EDF graph of two host nodes over `count` inputs a0.. (2x3 float32): node 0 adds weight k
    to input k for each k (one Add apiece) into o_k, node 1 adds o_1 and o_0 into z. The graph's
    inputs and its outputs (every o_k, then z) come in orders of their own; with
    `repeated_input`, node 0 lists its input 0 once more at that place of its inputs."""
    r = ir_fixtures.records
    record = lambda name="": r.tensor(r.strided_shape([2, 3]), "Float32", name=name)  # noqa: E731
    a, w, o = (lambda k: 3 * k), (lambda k: 3 * k + 1), (lambda k: 3 * k + 2)
    z = 3 * count
    weights = {w(k): np.full((2, 3), 0.5 * k, np.float32) for k in range(count)}
    node_inputs = [a(k) for k in range(count)]
    if repeated_input is not None:
        node_inputs.insert(repeated_input, a(0))
    wide = r.lir_graph(tensors={t: record() for k in range(count) for t in (a(k), w(k), o(k))}, inputs=node_inputs,
                       outputs=[o(k) for k in range(count)],
                       operators={k: r.primitive(f"add{k}", [a(k), w(k)], o(k), "Add") for k in range(count)})
    pair = r.lir_graph(tensors={o(0): record(), o(1): record(), z: record()}, inputs=[o(1), o(0)], outputs=[z],
                       operators={0: r.primitive("add", [o(1), o(0)], z, "Add")})
    inputs = [a(k) for k in range(count)][::-1]
    outputs = [o(k) for k in range(1, count, 2)] + [o(k) for k in range(0, count, 2)] + [z]
    placeholders = {t: record(f"t{t}") for t in inputs + outputs}
    edf = r.edf_graph([r.cpu_node(wide), r.cpu_node(pair)], inputs, outputs, placeholders)
    table = ir_fixtures.NestedBufferMap(nested={0: [ir_fixtures.NestedBufferMap(buffers=weights)]})
    return ir_fixtures.Fixture(r.level("Edf", edf), table)


def test_a_host_node_of_many_inputs_and_outputs_runs_each_in_its_place(tmp_path):
    # Past the lengths that the checks and the plans search, the model's inputs and outputs,
    # each in an order of its own, still meet their own tensors; an input listed twice among
    # a node's many is refused at load as among a few.
    count = 40
    model = wide_model(count).write(tmp_path / "wide.ir")
    lines = run_child(textwrap.dedent("""
        import sys
        import numpy as np
        import velmora.native_runtime as nr
        count = int(sys.argv[2])
        with nr.sync.create_runner(sys.argv[1]) as runner:
            xs = [np.full((2, 3), 100.0 * n, np.float32) for n in range(count)]  # graph input n is a_(count-1-n)
            for _ in range(2):
                ys = runner.run(xs)
                sys.stdout.write(f"= {[float(y[0, 0]) for y in ys]}\\n")
            model = runner.model
            for one, every, count in ((model.input, model.inputs, model.input_num),
                                      (model.output, model.outputs, model.output_num)):
                assert [str(one(i)) for i in range(count)] == [str(desc) for desc in every()]
                try:
                    one(count)
                except IndexError as error:
                    sys.stdout.write(f"= {error}\\n")
            names = [desc.name for desc in model.inputs()]
            outputs = [desc.name for desc in model.outputs()][::-3]
            ys = runner.run_with(outputs, dict(zip(reversed(names), reversed(xs))))
            sys.stdout.write(f"= {[float(y[0, 0]) for y in ys]}\\n")
            refused = ((["nowhere"], dict(zip(names, xs))), (outputs, {**dict(zip(names[1:], xs)), "no": xs[0]}))
            for asked, given in refused:
                try:
                    runner.run_with(asked, given)
                except ValueError as error:
                    sys.stdout.write(f"= {error}\\n")
        try:
            nr.sync.create_runner(sys.argv[3])
        except Exception as error:
            sys.stdout.write(f"= {type(error).__name__}: {str(error).splitlines()[0]}\\n")
    """), str(model), str(count), str(wide_model(count, repeated_input=30).write(tmp_path / "repeated.ir")))
    a = lambda k: 100.0 * (count - 1 - k)  # noqa: E731
    o = lambda k: a(k) + 0.5 * k  # noqa: E731
    expected = [o(k) for k in range(1, count, 2)] + [o(k) for k in range(0, count, 2)] + [o(1) + o(0)]
    assert lines[:2] == [str(expected)] * 2
    assert lines[2:4] == ["list index in of input tensors", "list index out of input tensors"]
    assert lines[4] == str(expected[::-3])
    assert lines[5:7] == ["tensor name not found: nowhere is not part of this model",
                          "tensor name not found: no is not part of this model"]
    refusal = r"VelmoraRuntimeError: runtime error: Compilation error: Input tensor #\d+:39 is already used"
    assert len(lines) == 8 and re.fullmatch(refusal, lines[7]), lines[7:]


def test_a_constant_that_a_host_node_updates_in_place_stays_as_the_model_gave_it(tmp_path):
    # Each run scatters its row into a copy of the constant table: the second run, on the other
    # row, sees the first row as the model gave it.
    model = ir_fixtures.host_scatter_model().write(tmp_path / "scatter.ir")
    table = ir_fixtures.models.default_weight()
    lines = run_child(textwrap.dedent("""
        import sys
        import numpy as np
        import velmora.native_runtime as nr
        with nr.sync.create_runner(sys.argv[1]) as runner:
            for row in range(2):
                (y,) = runner.run([np.array([row], np.int32), np.full((1, 3), 10.0 + row, np.float32)])
                sys.stdout.write(f"= {y.tolist()}\\n")
    """), str(model))
    expected = []
    for row in range(2):
        written = table.copy()
        written[row] = 10.0 + row
        expected.append(str(written.tolist()))
    assert lines == expected


def node_record(fixture, index: int) -> dict:
    """The record of tensor `index` in the first host node's graph."""
    return host_tensors(fixture)[str(index)]


def test_layouts_that_reach_past_their_buffers_are_refused_at_load(tmp_path):
    strided = ir_fixtures.records.strided_shape
    far = ir_fixtures.host_add_model()
    node_record(far, 2)["shape"] = strided([2, 3], offset=2**28)
    farther = ir_fixtures.host_add_model()
    node_record(farther, 2)["shape"] = strided([2, 3], offset=2**32)
    wide = ir_fixtures.host_add_model()
    node_record(wide, 2)["shape"] = strided([2, 3], strides=[2**30, 1])
    weight = ir_fixtures.host_add_model()
    node_record(weight, 1)["shape"] = strided([2, 3], offset=2**32)
    node_input = ir_fixtures.host_add_model()
    node_record(node_input, 0)["shape"] = strided([2, 3], offset=2**28)
    constant = ir_fixtures.host_scatter_model()
    constant.document["Edf"]["placeholders"]["inner"]["4"]["shape"] = strided([2, 3], offset=2**28)
    # Layouts that the node's tensors and the placeholders agree on, so that only the elements
    # they hold can bound them: a sum between the node's operators, the model's input and
    # output, a placeholder between two nodes.
    middle = ir_fixtures.host_double_add_model()
    node_record(middle, 3)["shape"] = strided([2, 3], offset=2**28)
    model_input = ir_fixtures.host_add_model()
    model_output = ir_fixtures.host_add_model()
    between = ir_fixtures.host_chain_model()
    for fixture, index, shape in [(model_input, 0, strided([2, 3], offset=2**28)),
                                  (model_output, 2, strided([2, 3], strides=[2**30, 1])),
                                  (between, 3, strided([2, 3], offset=2**32))]:
        edf = fixture.document["Edf"]
        edf["placeholders"]["inner"][str(index)]["shape"] = shape
        for node in edf["nodes"]:
            node["Cpu"]["tensors"]["inner"].get(str(index), {})["shape"] = shape
    cases = [
        (far, "host node 0: output tensor 2 comes back with 1073741848 bytes, its buffer holds 24"),
        (farther, "host node 0: output tensor 2 comes back with 17179869208 bytes, its buffer holds 24"),
        (wide, "host node 0: output tensor 2 comes back with 4294967308 bytes, its buffer holds 24"),
        (weight, "host node 0: tensor 1 reaches 17179869208 bytes, its data holds 24"),
        (node_input, "host node 0: input tensor 0 reaches 1073741848 bytes, its buffer holds 24"),
        (constant, "constant tensor 4 reaches 1073741848 bytes, its data holds 24"),
        (middle, "host node 0: tensor 3 reaches 1073741848 bytes, its 6 elements hold 24"),
        (model_input, "placeholder tensor 0 reaches 1073741848 bytes, its 6 elements hold 24"),
        (model_output, "placeholder tensor 2 reaches 4294967308 bytes, its 6 elements hold 24"),
        (between, "placeholder tensor 3 reaches 17179869208 bytes, its 6 elements hold 24"),
    ]
    models = [str(fixture.write(tmp_path / f"{n}.ir")) for n, (fixture, _) in enumerate(cases)]
    sound = str(ir_fixtures.host_add_model().write(tmp_path / "sound.ir"))
    # The peak is read against the peak after a sound load: what a process counts as resident
    # differs between machines (some count reserved allocator arenas), a layout's gigabyte does not.
    lines = run_child(textwrap.dedent("""
        import resource
        import sys
        import velmora.native_runtime as nr
        with nr.sync.Runtime() as runtime:
            runtime.create_runner(sys.argv[1]).close()
            sys.stdout.write(f"= {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}\\n")
            for model in sys.argv[2:]:
                try:
                    runtime.create_runner(model)
                    sys.stdout.write("= loaded\\n")
                except nr.VelmoraRuntimeError as error:
                    sys.stdout.write(f"= {error}\\n")
        sys.stdout.write(f"= {resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}\\n")
    """), sound, *models)
    assert lines[1:-1] == [f"runtime error: Compilation error: {text}" for _, text in cases]
    assert int(lines[-1]) - int(lines[0]) < 768 * 1024, "no layout was allocated (peak RSS growth in KiB)"


def test_padded_layouts_of_the_models_inputs_and_outputs_load_and_run(tmp_path):
    # Rows padded to 64 elements (268 bytes for 24): padding is the layout's own, not a refusal.
    padded = ir_fixtures.host_add_model()
    shape = ir_fixtures.records.strided_shape([2, 3], strides=[64, 1])
    edf = padded.document["Edf"]
    for index in ("0", "2"):
        edf["placeholders"]["inner"][index]["shape"] = shape
        edf["nodes"][0]["Cpu"]["tensors"]["inner"][index]["shape"] = shape
    lines = run_child(textwrap.dedent("""
        import sys
        import numpy as np
        import velmora.native_runtime as nr
        weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
        x = np.random.default_rng(3).standard_normal((2, 3)).astype(np.float32)
        with nr.sync.Runtime() as runtime:
            with runtime.create_runner(sys.argv[1]) as runner:
                (y,) = runner.run([x])
        sys.stdout.write(f"= {np.array_equal(np.asarray(y).reshape(2, 3), x + weight)}\\n")
    """), str(padded.write(tmp_path / "padded.ir")))
    assert lines == ["True"]


# An input or an output laid out otherwise than row by row, with or without gaps: the array goes
# into the model's layout and comes back out of it, whatever its own layout. A layout of the
# same bytes as the dense one (axes in another order) was read and written row by row, so the
# sums came out scrambled.
LAYOUTS = {"rows": None, "columns": [1, 2], "rows padded": [8, 1], "columns padded": [1, 4]}
RUN_EACH = textwrap.dedent("""
    import sys
    import numpy as np
    import velmora.native_runtime as nr
    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    x = np.random.default_rng(3).standard_normal((2, 3)).astype(np.float32)
    given = [x, np.asfortranarray(x), np.repeat(np.repeat(x, 2, 0), 3, 1)[::2, ::3]]
    with nr.sync.Runtime() as runtime:
        for model in sys.argv[1:]:
            with runtime.create_runner(model) as runner:
                sums = [runner.run([array])[0] for array in given]
            sys.stdout.write(f"= {all(np.array_equal(y, x + weight) for y in sums)}\\n")
""")


def test_inputs_and_outputs_in_any_order_of_axes_load_and_run(tmp_path):
    models = []
    for n, (input_strides, output_strides) in enumerate(itertools.product(LAYOUTS.values(), repeat=2)):
        fixture = ir_fixtures.host_add_model()
        edf = fixture.document["Edf"]
        for index, strides in (("0", input_strides), ("2", output_strides)):
            shape = ir_fixtures.records.strided_shape([2, 3], strides=strides)
            edf["placeholders"]["inner"][index]["shape"] = shape
            edf["nodes"][0]["Cpu"]["tensors"]["inner"][index]["shape"] = shape
        models.append(str(fixture.write(tmp_path / f"{n}.ir")))
    assert run_child(RUN_EACH, *models) == ["True"] * len(models), list(itertools.product(LAYOUTS, repeat=2))


def test_inputs_and_outputs_away_from_their_buffers_start_are_refused(tmp_path):
    # A description has no offset: the array went in, and came out, that many elements off.
    cases = []
    for index, offset, strides, at in [("0", 5, None, 0), ("2", 3, [1, 2], 0), ("0", 4, [-3, 1], 3)]:
        fixture = ir_fixtures.host_add_model()
        edf = fixture.document["Edf"]
        shape = ir_fixtures.records.strided_shape([2, 3], strides=strides, offset=offset)
        edf["placeholders"]["inner"][index]["shape"] = shape
        edf["nodes"][0]["Cpu"]["tensors"]["inner"][index]["shape"] = shape
        cases.append((str(fixture.write(tmp_path / f"{index}-{offset}.ir")),
                      f"placeholder tensor {index} lies at element {offset} of its buffer, where a model's input or "
                      f"output must lie at element {at}"))
    lines = run_child(textwrap.dedent("""
        import sys
        import velmora.native_runtime as nr
        with nr.sync.Runtime() as runtime:
            for model in sys.argv[1:]:
                try:
                    runtime.create_runner(model).close()
                    sys.stdout.write("= loaded\\n")
                except nr.VelmoraRuntimeError as error:
                    sys.stdout.write(f"= {error}\\n")
    """), *[model for model, _ in cases])
    assert lines == [f"runtime error: Compilation error: {text}" for _, text in cases]


REGISTER_EACH = textwrap.dedent("""
    import json
    import pathlib
    import sys

    import velmora.native_runtime as nr

    started = pathlib.Path(sys.argv[2])
    errors, compilers = {}, {}
    for path in pathlib.Path(sys.argv[1]).iterdir():
        before = len(started.read_text().splitlines())
        try:
            nr.sync.create_runner(path.read_bytes()).close()
            errors[path.name] = "<created>"
        except nr.VelmoraRuntimeError as error:
            errors[path.name] = str(error)
        compilers[path.name] = len(started.read_text().splitlines()) - before
    print(json.dumps([errors, compilers]))
""")


def register_each(folder: pathlib.Path, compilers: dict | None = None) -> tuple[dict, str]:
    """The outcome of registering each file of `folder` by its bytes in a child interpreter,
    by file name (its error's text, or "<created>"), and the child's log; `compilers`, when
    given, gets the number of compiler processes each registration started."""
    bridge = folder.parent / f"{folder.name}-bridge"
    bridge.mkdir()
    started = bridge / "started"
    started.write_text("")
    wrapper = bridge / "velmora-compiler-bridge"
    wrapper.write_text(f"#!/bin/sh\necho started >> '{started}'\n"
                       f"exec '{BUILD / 'platform' / 'compiler-bridge' / 'bin' / 'velmora-compiler-bridge'}' \"$@\"\n")
    wrapper.chmod(0o755)
    env = dict(os.environ, VELMORA_LOG_LEVEL="off")
    env["PATH"] = f"{bridge}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", REGISTER_EACH, str(folder), str(started)], env=env,
                          capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    errors, started_by = json.loads(done.stdout.splitlines()[-1])
    if compilers is not None:
        compilers.update(started_by)
    return errors, done.stderr


# A file that begins as an IR, or that cannot be a model of any format, fails with what the
# reader says and starts no compiler; other bytes go to the compiler, whose stand-in passes
# them through, so that its answer does not read either.
def test_damaged_files_fail_with_the_readers_error(tmp_path):
    fixture = ir_fixtures.host_add_model()
    data = fixture.to_bytes()
    buffer_length = next(f for f in fixture.fields() if f.name == "buffer_length")
    end = "io error: unexpected end of file"
    read_failed = "runtime error: Fatal error: "
    compiled = "runtime error: Compilation error: failed to deserialize VelmoraIR: "
    cases = {f"cut at {len(prefix)}": (prefix, read_failed + end) for prefix in ir_fixtures.truncations(data, step=97)}
    framed = lambda text: struct.pack("<Q", len(text)) + text + bytes(16)  # noqa: E731
    cases.update({
        "empty": (b"", read_failed + end),
        "7 bytes": (data[:7], read_failed + end),
        "cut after the length": (data[:8], read_failed + end),
        "no document and no table": (bytes(8), read_failed + end),
        "an empty document": (framed(b""), read_failed + "EOF while parsing a value at line 1 column 1"),
        "a null document": (framed(b"null"), read_failed + "invalid value (enum variant expected)"),
        "an array document": (framed(b"[]"), read_failed + "invalid value (enum variant expected)"),
        "a string document": (framed(b'"Edf"'), read_failed + "missing enum variant content"),
        "cut in the length": (data[:5], read_failed + end),
        "cut before the table's end": (data[:-1], read_failed + end),
        "document length 2**63": (ir_fixtures.with_document_length(fixture.document, 2**63), read_failed + end),
        "buffer length 2**63": (ir_fixtures.set_u64(data, buffer_length.offset, 2**63), read_failed + end),
        "a table 100 maps deep": (ir_fixtures.deeply_nested(fixture.document, 100),
                                  read_failed + "buffer maps nest deeper than 64"),
        "a key that is no string": (data[:9] + b"!" + data[10:],
                                    read_failed + "key must be a string at line 1 column 2"),
        "no IR": (b"not a model", compiled + end),
        "a model": (data, "<created>"),
    })
    files = tmp_path / "files"
    files.mkdir()
    for name, (content, _) in cases.items():
        (files / name).write_bytes(content)
    compilers = {}
    errors, log = register_each(files, compilers)
    assert errors == {name: text for name, (_, text) in cases.items()}
    # Creating a runtime asks the compiler for its version, as for a model that loads; a compile
    # starts more children.
    checked = compilers["a model"]
    assert checked == 1
    assert {name: count > checked for name, count in compilers.items()} == {
        name: text.startswith(compiled) for name, (_, text) in cases.items()}
    assert not any("Incompatible Compiler" in text for text in errors.values())
    # Only the compiled ones are reported as failed compilations.
    reports = sum(text.startswith(compiled) for _, text in cases.values())
    assert log.count("Compilation Failure Report") == reports


def host_graph(fixture) -> dict:
    """The graph of the first host node."""
    return fixture.document["Edf"]["nodes"][0]["Cpu"]


def host_tensors(fixture) -> dict:
    """The tensor records of the first host node's graph, by member name."""
    return host_graph(fixture)["tensors"]["inner"]


# The member names of a tensor map and of an address table are decimal indices ("+1" and "002"
# name 1 and 2, "00" names 0, "-1" and "1.5" name none, "-0" names 0 in an address table only; a
# repeated index keeps the later value),
# and the buffer table's bytes go to the tensors they name; a table that names no tensor of the
# graph, or bytes that a tensor's quantization refuses, fail the load with an error, not a stop.
def test_tensor_map_keys_and_the_buffers_of_the_table_as_the_loader_reads_them(tmp_path):
    keyed = ir_fixtures.host_add_model()
    tensors = host_tensors(keyed)
    tensors.update({"00": tensors.pop("0"), "+1": tensors.pop("1"), "002": tensors.pop("2")})
    host_graph(keyed)["dram_address_map"]["address_map"] = {"-0": 0, "+1": 4096, "002": 8192, "2": 12288}
    model = keyed.write(tmp_path / "keyed.ir")
    lines = run_child(textwrap.dedent("""
        import sys
        import numpy as np
        import velmora.native_runtime as nr
        with nr.sync.create_runner(sys.argv[1]) as runner:
            (y,) = runner.run([np.arange(6, dtype=np.float32).reshape(2, 3)])
        sys.stdout.write(f"= {y.tolist()}\\n")
    """), str(model))
    weight = ir_fixtures.models.default_weight()
    assert lines == [str((np.arange(6, dtype=np.float32).reshape(2, 3) + weight).tolist())]

    refused = tmp_path / "refused"
    refused.mkdir()
    stray = ir_fixtures.host_add_model()
    stray.buffer_map = ir_fixtures.NestedBufferMap(nested={0: [ir_fixtures.NestedBufferMap(
        buffers={1: weight, 9: weight})]})
    stray.write(refused / "stray")
    negative = ir_fixtures.host_add_model()
    host_tensors(negative)["-1"] = host_tensors(negative)["1"]
    negative.write(refused / "negative")
    negative_zero = ir_fixtures.host_add_model()
    host_tensors(negative_zero)["-0"] = host_tensors(negative_zero).pop("0")
    negative_zero.write(refused / "negative_zero")
    addressed = ir_fixtures.host_add_model()
    host_graph(addressed)["dram_address_map"]["address_map"] = {"0": 0, "1.5": 4096}
    addressed.write(refused / "addressed")
    quantized = ir_fixtures.host_add_model()
    host_tensors(quantized)["1"]["element_type"] = {"Int8": {"quantization_info": {
        "quantization_parameters": [{"min": -1.0, "max": 1.0}, {"min": -2.0, "max": 2.0}], "axes": []}}}
    quantized.write(refused / "quantized")
    errors, _ = register_each(refused)
    read_failed = "runtime error: Fatal error: "
    assert errors["stray"] == read_failed + "no tensor exists for 9"
    assert errors["negative"] == (read_failed + "field errors (nodes: field errors (tensors: field errors (inner: "
                                  "invalid value (key expected))))")
    assert errors["negative_zero"] == errors["negative"]
    assert errors["addressed"] == (read_failed + "field errors (nodes: field errors (dram_address_map: field errors "
                                   "(address_map: invalid value (key expected))))")
    assert errors["quantized"] == (read_failed + "per-tensor quantization(i8\n(axes: [], <(m:-1, M:1) x 2>)\n"
                                   "(s: 0.00784313725490196, o: 0) x 2) should have a single parameter")


DATA_PATH = textwrap.dedent("""
    import gc
    import pathlib
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    def outcome(call):
        try:
            return ("ok", [array.tolist() for array in call()])
        except Exception as error:
            return (type(error).__name__, str(error))

    for model, shape in ((sys.argv[1], (2, 3)), (sys.argv[2], (int(sys.argv[3]),))):
        count = int(np.prod(shape))
        weight = (np.arange(count) * 0.5 - 1.0).astype(np.float32).reshape(shape)
        x = np.arange(count, dtype=np.float32).reshape(shape)
        runtime = nr.sync.Runtime()
        runner = runtime.create_runner(model)
        (first,) = runner.run([x])
        (second,) = runner.run([x * np.float32(2)])
        # A result is nobody else's memory: not the input's, not the next call's; changing the
        # input afterwards changes no result.
        assert not np.shares_memory(first, x) and not np.shares_memory(first, second)
        x += np.float32(100)
        by_bytes = nr.sync.create_runner(pathlib.Path(model).read_bytes())
        (from_bytes,) = by_bytes.run([x])
        assert by_bytes.close() is True
        assert runner.close() is True and runtime.close() is True
        del runner, runtime, by_bytes
        gc.collect()
        # The results outlive the runner and the runtime with their bytes, writable.
        np.testing.assert_array_equal(first, (x - np.float32(100)) + weight)
        np.testing.assert_array_equal(second, (x - np.float32(100)) * np.float32(2) + weight)
        np.testing.assert_array_equal(from_bytes, x + weight)
        first[...] = 0
        np.testing.assert_array_equal(second, (x - np.float32(100)) * np.float32(2) + weight)
        sys.stdout.write(f"= {model}: ok\\n")

    # The blocking run converts or refuses each input as the conversion into a buffer of its own
    # does (the call lends the memory of an array in the model's layout, and copies others).
    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    base = np.arange(12, dtype=np.float32)
    read_only = base[:6].reshape(2, 3).copy()
    read_only.flags.writeable = False
    values = [base[:6].reshape(2, 3), base.reshape(3, 4)[:2, :3], base[:6].reshape(3, 2).T,
              np.asfortranarray(base[:6].reshape(2, 3)), read_only, base[:6].reshape(2, 3)[::-1],
              base[:6].reshape(2, 3).astype(np.float64), base[:6].reshape(2, 3).tolist(), base[:4].reshape(2, 2),
              base.view(np.uint8)[1:25].view(np.float32).reshape(2, 3)]
    with nr.sync.create_runner(sys.argv[1]) as runner:
        for value in values:
            converted = outcome(lambda: nr._test_support.pass_through_inputs(runner.model, [value], False))
            if converted[0] == "ok":
                converted = ("ok", [(np.array(converted[1][0], np.float32) + weight).tolist()])
            ran = outcome(lambda: runner.run([value]))
            assert ran == converted, (value, ran, converted)
            sys.stdout.write(f"= {ran[0]}\\n")
""")


def test_results_outlive_their_runner_and_inputs_convert_as_their_copies_do(tmp_path):
    small = ir_fixtures.host_add_model().write(tmp_path / "small.ir")
    elements = 1 << 18  # a megabyte: buffers of their own mapping
    weight = (np.arange(elements) * 0.5 - 1.0).astype(np.float32)
    large = ir_fixtures.host_add_model(weight).write(tmp_path / "large.ir")
    lines = run_child(DATA_PATH, str(small), str(large), str(elements))
    assert lines == [f"{small}: ok", f"{large}: ok", "ok", "ok", "ok", "ok", "ok", "ValueError", "TypeError",
                     "TypeError", "ValueError", "BufferError"]
