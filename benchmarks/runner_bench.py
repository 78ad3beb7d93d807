"""`Runner.run` latency on a 1K-element add model (the fixture writer's host-add: y = x + w over
1024 float32 elements), blocking and with asyncio, for 1 and 8 concurrent callers, p50 and p99
per call and the calls per second of all callers together (with several callers, a call that
keeps the interpreter lock lets its thread run many calls in a row while the others wait: a low
p50 then comes with a high p99, and the rate tells what the callers got done). Baselines
measured in the same run on the same arrays: numpy's add (`numpy.add(x, w)`, no runtime at
all) and onnxruntime running a one-Add ONNX model of the same shape, written by hand
(`baseline_support/onnx_add.py`), called directly and, beside the asyncio rows,
through asyncio's default executor. A last row times the runtime core's request path alone, on
its host test model."""

import asyncio
import statistics
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr
from baseline_support.onnx_add import onnxruntime_session
from baseline_support.runner_setup import use_bridge_stand_in, write_host_add

ELEMENTS = 1024
CALLS = 2000  # per caller, after as many warm-up calls


def percentiles(samples: list[int]) -> tuple[float, float]:
    """p50 and p99 of per-call times in nanoseconds, as microseconds."""
    ordered = sorted(samples)
    return (statistics.median(ordered) / 1e3, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1e3)


def timed_calls(call) -> list[int]:
    for _ in range(CALLS):
        call()
    samples = []
    for _ in range(CALLS):
        start = time.perf_counter_ns()
        call()
        samples.append(time.perf_counter_ns() - start)
    return samples


class Samples(list):
    """Per-call times in nanoseconds, and the calls per second of all callers together."""

    rate: float = 0.0


def threaded(call, callers: int) -> Samples:
    """Per-call times of `callers` threads calling at once."""
    results: list[list[int]] = [[] for _ in range(callers)]
    barrier = threading.Barrier(callers)
    ended: list[int] = []

    def caller(index: int) -> None:
        barrier.wait()
        results[index] = timed_calls(call)
        ended.append(time.perf_counter_ns())

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return with_rate([sample for samples in results for sample in samples], callers)


def with_rate(samples: list[int], callers: int) -> Samples:
    """The calls per second of `callers` callers that each spent a share of the samples' sum."""
    made = Samples(samples)
    made.rate = len(samples) / (sum(samples) / callers / 1e9)
    return made


async def asyncio_calls(call, callers: int) -> Samples:
    """Per-call times of `callers` tasks awaiting `call()` at once on one event loop."""

    async def caller() -> list[int]:
        for _ in range(CALLS):
            await call()
        samples = []
        for _ in range(CALLS):
            start = time.perf_counter_ns()
            await call()
            samples.append(time.perf_counter_ns() - start)
        return samples

    results = await asyncio.gather(*(caller() for _ in range(callers)))
    return with_rate([sample for samples in results for sample in samples], callers)


def row(name: str, samples: Samples) -> None:
    p50, p99 = percentiles(samples)
    print(f"{name:48s} p50 {p50:8.2f} us   p99 {p99:8.2f} us   {samples.rate / 1e3:7.1f}k calls/s")


def main() -> None:
    use_bridge_stand_in()
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "host-add.ir"
        write_host_add(path, ELEMENTS)
        weight = (np.arange(ELEMENTS) * 0.5 - 1.0).astype(np.float32)
        x = np.random.default_rng(7).random(ELEMENTS, dtype=np.float32)
        print(f"Runner.run of a {ELEMENTS}-element float32 add, {CALLS} calls per caller")
        session = onnxruntime_session(weight, "runner_bench")
        with nr.sync.create_runner(str(path)) as runner:
            np.testing.assert_array_equal(runner.run([x])[0], x + weight)
            for callers in (1, 8):
                row(f"numpy.add, {callers} caller(s)", threaded(lambda: np.add(x, weight), callers))
                if session is not None:
                    np.testing.assert_array_equal(session.run(None, {"x": x})[0], x + weight)
                    row(f"onnxruntime run, {callers} caller(s)",
                        threaded(lambda: session.run(None, {"x": x}), callers))
                row(f"sync Runner.run, {callers} caller(s)", threaded(lambda: runner.run([x]), callers))
        # A runner of as many workers as callers runs their requests side by side.
        with nr.sync.create_runner(str(path), worker_num=8) as runner:
            row("sync Runner.run, 8 workers, 8 caller(s)", threaded(lambda: runner.run([x]), 8))
        if session is None:
            print("onnxruntime is not installed: its rows are left out")

        async def asynchronous() -> None:
            loop = asyncio.get_running_loop()
            async with await nr.create_runner(str(path)) as runner:
                for callers in (1, 8):
                    if session is not None:
                        # What asyncio offers for a blocking call: a thread of its default executor.
                        row(f"onnxruntime run in an executor, {callers} caller(s)",
                            await asyncio_calls(lambda: loop.run_in_executor(None, session.run, None, {"x": x}),
                                                callers))
                    row(f"asyncio Runner.run, {callers} caller(s)", await asyncio_calls(lambda: runner.run(x), callers))

        asyncio.run(asynchronous())
        # The runtime core's own request path without a loaded model: its host test model (four
        # bytes plus one), which later runtimes of this process load in place of model files.
        nr._test_support._use_host_models()
        with nr.sync.create_runner(b"add_one") as runner:
            small = np.zeros(4, np.uint8)
            row("sync Runner.run of the core's test model, 1", threaded(lambda: runner.run(small), 1))


if __name__ == "__main__":
    main()
