"""The per-operator cost of a host graph: `Runner.run` of one host node chaining N Adds
(t1 = x + w0, t2 = t1 + w1, ..., 1024 float32 elements each) at N = 1, 10, 100, 1000, p50 per
run and that p50 over N (the cost of one operator with its kernel), beside onnxruntime running
the same chain as an ONNX model this script writes (one intra-operator thread) and a numpy
loop of the same adds (`y = y + w`, an array allocated per add as numpy does). Then the
memory-bound case: nine chained Adds over float32 [2, 1250, 1000] (10 MB a tensor, 90 MB of
weights), beside the numpy loop. Each row names its threads: numpy's adds run on the calling
thread, the runtime's host kernels on its executor's oneTBB arena (all cores this process may
use, the arena's default), work below the kernels' parallel grain on the calling thread. Every
result is checked against numpy's bytes before it is timed."""

import os
import sys
import tempfile
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr

from baseline_support.onnx_add import onnxruntime_chain_session
from baseline_support.runner_setup import ROOT, use_bridge_stand_in
from baseline_support.timing import QUICK, call_times_ns
from runner_bench import percentiles

sys.path.insert(0, str(ROOT / "tools"))
from ir_fixtures import host_add_chain_model  # noqa: E402

CHAIN_ELEMENTS = 1024
CHAIN_LENGTHS = (1, 10, 100, 1000)
LARGE_SHAPE = (2, 1250, 1000)
LARGE_ADDS = 9
# The arena of the runtime's host kernels takes every core the process may run on.
CORES = len(os.sched_getaffinity(0))


def calls_for(operators: int, elements: int) -> int:
    """Timed calls of a row: about a second of work at 1 ns per element-add, at least 10."""
    if QUICK:
        return 2
    return max(10, min(2000, 10**9 // max(1, operators * elements)))


def timed(call, calls: int) -> list[int]:
    """Per-call times in nanoseconds of `calls` calls after a tenth as many warm-up calls."""
    return call_times_ns(call, calls, warm_up=max(1, calls // 10))


def numpy_chain(x: np.ndarray, weights: list[np.ndarray]) -> np.ndarray:
    y = x
    for w in weights:
        y = y + w
    return y


def row(name: str, threads: str, samples: list[int], operators: int) -> None:
    p50, p99 = percentiles(samples)
    print(f"{name:34s} {threads:>12s}   p50 {p50:10.1f} us   p99 {p99:10.1f} us   "
          f"{p50 / operators:8.2f} us per operator")


def compare(folder: Path, label: str, x: np.ndarray, weights: list[np.ndarray], onnx: bool) -> None:
    """The runtime's rows for one chain beside numpy's and, with `onnx`, onnxruntime's."""
    operators = len(weights)
    calls = calls_for(operators, x.size)
    expected = numpy_chain(x, weights)
    path = host_add_chain_model(weights).write(folder / f"chain-{operators}.ir")
    print(f"-- {label}: {operators} Add(s), {calls} timed calls per row")
    row("numpy loop", "1 thread", timed(lambda: numpy_chain(x, weights), calls), operators)
    if onnx:
        session = onnxruntime_chain_session(weights, "host_chain_bench")
        if session is None:
            print("onnxruntime is not installed: its row is left out")
        else:
            np.testing.assert_array_equal(session.run(None, {"x": x})[0], expected)
            row("onnxruntime run", "1 thread", timed(lambda: session.run(None, {"x": x}), calls), operators)
    with nr.sync.create_runner(str(path)) as runner:
        np.testing.assert_array_equal(runner.run([x])[0], expected)
        row("sync Runner.run", f"{CORES} threads", timed(lambda: runner.run([x]), calls), operators)
    path.unlink()


def main() -> None:
    use_bridge_stand_in()
    rng = np.random.default_rng(11)
    with tempfile.TemporaryDirectory() as folder:
        x = rng.random(CHAIN_ELEMENTS, dtype=np.float32)
        for operators in CHAIN_LENGTHS:
            weights = [rng.random(CHAIN_ELEMENTS, dtype=np.float32) for _ in range(operators)]
            compare(Path(folder), "chain of 1K float32", x, weights, onnx=True)
        x = rng.random(LARGE_SHAPE, dtype=np.float32)
        weights = [rng.random(LARGE_SHAPE, dtype=np.float32) for _ in range(LARGE_ADDS)]
        compare(Path(folder), "float32 [2, 1250, 1000], 10 MB a tensor", x, weights, onnx=False)


if __name__ == "__main__":
    main()
