"""`Runner.run` on the fixture writer's host-add model (y = x + w, float32), blocking and with
asyncio, each row beside its baselines measured in the same run on the same arrays: numpy's add
(`numpy.add(x, w)`, no runtime at all) and onnxruntime running a one-Add ONNX model of the same
shape, written by hand (`baseline_support/onnx_add.py`), called directly
and, beside the asyncio rows, through asyncio's default executor (`loop.run_in_executor`). Every
row names its calling threads (onnxruntime computes on the calling thread: one intra-op thread).

- One caller at 1K elements: the blocking call, `await runner.run` on a loop, and onnxruntime in
  an executor, p50 and p99 per call.
- One runner of the default worker count, one of eight workers, or one onnxruntime session
  shared by 1, 2, 4 and 8 threads at 1K and at 64K: the calls per second of all threads
  together on the wall clock, from the first caller's start to the last caller's end (with
  several callers, a call that keeps the interpreter lock lets its thread run many calls in a
  row while the others wait: a low p50 then comes with a high p99, and a rate from the summed
  call times would leave out that wait; the wall clock tells what the callers got done).
- One asyncio call at 1K beside its floor: the blocking call made on a thread of its own, its
  result handed to the loop with `call_soon_threadsafe` and awaited.
- Eight callers at 16M elements, p50 (fewer calls per caller): threads, and asyncio tasks beside
  onnxruntime in an executor.
- A last row times the runtime core's request path alone, on its host test model."""

import asyncio
import queue
import statistics
import tempfile
import threading
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr
from baseline_support.onnx_add import onnxruntime_session
from baseline_support.runner_setup import use_bridge_stand_in, write_host_add
from baseline_support.timing import QUICK, call_times_ns

SMALL = 1024
MEDIUM = 64 * 1024
LARGE = 16 * 1024 * 1024
# Calls per caller, each after as many warm-up calls (the quick mode: a few, figures meaningless).
CALLS = 5 if QUICK else 2000
LARGE_CALLS = 1 if QUICK else 6
SHARED_BY = (1, 2, 4, 8)


def percentiles(samples: list[int]) -> tuple[float, float]:
    """p50 and p99 of per-call times in nanoseconds, as microseconds."""
    ordered = sorted(samples)
    return (statistics.median(ordered) / 1e3, ordered[min(len(ordered) - 1, int(len(ordered) * 0.99))] / 1e3)


class Samples(list):
    """Per-call times in nanoseconds, and the calls per second of all callers together on the
    wall clock."""

    rate: float = 0.0


def threaded(call, callers: int, calls: int = CALLS) -> Samples:
    """Per-call times of `callers` threads calling at once; the rate counts the timed calls over
    the wall time from the first timed call's start to the last one's end."""
    results: list[list[int]] = [[] for _ in range(callers)]
    spans: list[tuple[int, int]] = [(0, 0)] * callers
    warmed = threading.Barrier(callers)

    def caller(index: int) -> None:
        for _ in range(calls):
            call()
        warmed.wait()
        start = time.perf_counter_ns()
        results[index] = call_times_ns(call, calls, warm_up=0)
        spans[index] = (start, time.perf_counter_ns())

    threads = [threading.Thread(target=caller, args=(i,)) for i in range(callers)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    return with_wall_rate([sample for samples in results for sample in samples], spans)


def with_wall_rate(samples: list[int], spans: list[tuple[int, int]]) -> Samples:
    """The samples with the calls per second over the wall time that the spans cover."""
    made = Samples(samples)
    wall = max(end for _, end in spans) - min(start for start, _ in spans)
    made.rate = len(samples) / (max(wall, 1) / 1e9)
    return made


async def asyncio_calls(call, callers: int, calls: int = CALLS) -> Samples:
    """Per-call times of `callers` tasks awaiting `call()` at once on one event loop."""

    warmed = asyncio.Barrier(callers)

    async def caller() -> tuple[list[int], tuple[int, int]]:
        for _ in range(calls):
            await call()
        await warmed.wait()
        first = time.perf_counter_ns()
        samples = []
        for _ in range(calls):
            start = time.perf_counter_ns()
            await call()
            samples.append(time.perf_counter_ns() - start)
        return samples, (first, time.perf_counter_ns())

    results = await asyncio.gather(*(caller() for _ in range(callers)))
    return with_wall_rate([sample for samples, _ in results for sample in samples], [span for _, span in results])


def row(name: str, samples: Samples) -> None:
    p50, p99 = percentiles(samples)
    print(f"{name:70s} p50 {p50:10.2f} us   p99 {p99:10.2f} us   {samples.rate / 1e3:7.1f}k calls/s")


def threads(count: int) -> str:
    return f"{count} thread{'s' if count > 1 else ''}"


class Case:
    """The host-add model of one size, its input and weight, and onnxruntime's session of it."""

    def __init__(self, folder: str, elements: int) -> None:
        self.path = str(Path(folder) / f"host-add-{elements}.ir")
        write_host_add(Path(self.path), elements)
        self.weight = (np.arange(elements) * 0.5 - 1.0).astype(np.float32)
        self.x = np.random.default_rng(7).random(elements, dtype=np.float32)
        self.session = onnxruntime_session(self.weight, "runner_bench")
        if self.session is not None:
            np.testing.assert_array_equal(self.onnxruntime(), self.x + self.weight)

    def onnxruntime(self):
        return self.session.run(None, {"x": self.x})[0]


class BlockingCallThread:
    """A thread that makes the blocking calls handed to it and completes each call's asyncio
    future through the loop's call_soon_threadsafe."""

    def __init__(self, loop: asyncio.AbstractEventLoop) -> None:
        self.loop = loop
        self.calls: queue.SimpleQueue = queue.SimpleQueue()
        self.thread = threading.Thread(target=self.serve)

    def __enter__(self) -> "BlockingCallThread":
        self.thread.start()
        return self

    def __exit__(self, *_) -> None:
        self.calls.put(None)
        self.thread.join()

    def serve(self) -> None:
        while (item := self.calls.get()) is not None:
            future, call = item
            self.loop.call_soon_threadsafe(future.set_result, call())

    def call(self, call) -> asyncio.Future:
        future = self.loop.create_future()
        self.calls.put((future, call))
        return future


def one_caller(case: Case) -> None:
    """One caller at a time: the blocking call, then asyncio beside onnxruntime in an executor."""
    with nr.sync.create_runner(case.path) as runner:
        np.testing.assert_array_equal(runner.run([case.x])[0], case.x + case.weight)
        row("numpy.add, 1 thread", threaded(lambda: np.add(case.x, case.weight), 1))
        if case.session is not None:
            row("onnxruntime run, 1 thread", threaded(case.onnxruntime, 1))
        row("sync Runner.run, 1 thread", threaded(lambda: runner.run([case.x]), 1))

    async def asynchronous() -> None:
        loop = asyncio.get_running_loop()
        with nr.sync.create_runner(case.path) as blocking, BlockingCallThread(loop) as thread:
            # The floor of an asyncio call: the blocking call on a thread of its own, its result
            # handed to the loop by call_soon_threadsafe and awaited.
            row("blocking Runner.run + call_soon_threadsafe + await, 1 task",
                await asyncio_calls(lambda: thread.call(lambda: blocking.run([case.x])), 1))
        async with await nr.create_runner(case.path) as runner:
            np.testing.assert_array_equal((await runner.run(case.x))[0], case.x + case.weight)
            for callers in (1, 8):
                if case.session is not None:
                    # What asyncio offers for a blocking call: a thread of its default executor.
                    row(f"onnxruntime run in an executor, {callers} task(s), loop + executor threads",
                        await asyncio_calls(lambda: loop.run_in_executor(None, case.onnxruntime), callers))
                row(f"asyncio Runner.run, {callers} task(s) awaiting on the loop",
                    await asyncio_calls(lambda: runner.run(case.x), callers))

    asyncio.run(asynchronous())


def shared(case: Case) -> None:
    """One runner of the default worker count, one runner of eight workers (as many as the most
    callers, so their requests run side by side), and one onnxruntime session, shared by
    threads."""
    with nr.sync.create_runner(case.path) as default, nr.sync.create_runner(case.path, worker_num=8) as eight:
        np.testing.assert_array_equal(eight.run([case.x])[0], case.x + case.weight)
        for callers in SHARED_BY:
            row(f"numpy.add, {threads(callers)}", threaded(lambda: np.add(case.x, case.weight), callers))
            if case.session is not None:
                row(f"onnxruntime run, one session, {threads(callers)}", threaded(case.onnxruntime, callers))
            row(f"sync Runner.run, one default runner, {threads(callers)}",
                threaded(lambda: default.run([case.x]), callers))
            row(f"sync Runner.run, one runner of 8 workers, {threads(callers)}",
                threaded(lambda: eight.run([case.x]), callers))


def eight_large_callers(case: Case) -> None:
    """Eight threads, then eight asyncio tasks, at once on 16M elements: p50 of few calls."""
    with nr.sync.create_runner(case.path) as runner:
        np.testing.assert_array_equal(runner.run([case.x])[0], case.x + case.weight)
        row("numpy.add, 8 threads", threaded(lambda: np.add(case.x, case.weight), 8, LARGE_CALLS))
        if case.session is not None:
            row("onnxruntime run, one session, 8 threads", threaded(case.onnxruntime, 8, LARGE_CALLS))
        row("sync Runner.run, one default runner, 8 threads", threaded(lambda: runner.run([case.x]), 8, LARGE_CALLS))
    with nr.sync.create_runner(case.path, worker_num=8) as runner:
        row("sync Runner.run, one runner of 8 workers, 8 threads",
            threaded(lambda: runner.run([case.x]), 8, LARGE_CALLS))

    async def asynchronous() -> None:
        loop = asyncio.get_running_loop()
        if case.session is not None:
            row("onnxruntime run in an executor, 8 tasks, loop + executor threads",
                await asyncio_calls(lambda: loop.run_in_executor(None, case.onnxruntime), 8, LARGE_CALLS))
        for workers in (None, 8):
            async with await nr.create_runner(case.path, worker_num=workers) as runner:
                name = "default runner" if workers is None else "runner of 8 workers"
                row(f"asyncio Runner.run, one {name}, 8 tasks",
                    await asyncio_calls(lambda: runner.run(case.x), 8, LARGE_CALLS))

    asyncio.run(asynchronous())


def main() -> None:
    use_bridge_stand_in()
    with tempfile.TemporaryDirectory() as folder:
        small = Case(folder, SMALL)
        if small.session is None:
            print("onnxruntime is not installed: its rows are left out")
        print(f"Runner.run of a {SMALL}-element float32 add, one caller, {CALLS} calls")
        one_caller(small)
        for elements, case in ((SMALL, small), (MEDIUM, Case(folder, MEDIUM))):
            print(f"Runner.run of a {elements}-element float32 add shared by threads, {CALLS} calls per thread")
            shared(case)
        print(f"Runner.run of a {LARGE}-element float32 add, 8 threads, {LARGE_CALLS} calls per thread")
        eight_large_callers(Case(folder, LARGE))
        # The runtime core's own request path without a loaded model: its host test model (four
        # bytes plus one), which later runtimes of this process load in place of model files.
        nr._test_support._use_host_models()
        with nr.sync.create_runner(b"add_one") as runner:
            small_input = np.zeros(4, np.uint8)
            row("sync Runner.run of the core's test model, 1 thread",
                threaded(lambda: runner.run(small_input), 1))


if __name__ == "__main__":
    main()
