"""numpy beside the rows of sprint_bench, measured in the same run: the add of 1024 f32 elements
(input + weight into a new array) beside Sprinter::run of the host-add model and the direct
host executor call, and numpy's adds per second from 8 threads beside the runs per second of
8 concurrent callers. Our figures come from the benchmark program itself (JSON output, median
of 5 runs)."""

import threading
import time

import numpy as np

from baseline_support.timing import median_times
from baseline_support.tree import bench_program

PROGRAM = bench_program("sprint_bench")
ELEMENTS = 1024


def median_us(run, repeats: int = 2001) -> float:
    """The median of `repeats` single calls after a warm-up, in microseconds."""
    run()
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        times.append(time.perf_counter() - start)
    times.sort()
    return times[len(times) // 2] * 1e6


def adds_per_second(threads: int = 8, seconds: float = 0.5) -> float:
    x = np.arange(ELEMENTS, dtype=np.float32) * np.float32(0.25)
    w = (np.arange(ELEMENTS) * 0.5 - 1.0).astype(np.float32)
    counts = [0] * threads
    stop = time.perf_counter() + seconds

    def work(k: int) -> None:
        while time.perf_counter() < stop:
            np.add(x, w)
            counts[k] += 1

    workers = [threading.Thread(target=work, args=(k,)) for k in range(threads)]
    for worker in workers:
        worker.start()
    for worker in workers:
        worker.join()
    return sum(counts) / seconds


def main() -> None:
    measured = median_times(PROGRAM, "SprinterRun|DirectCalculate")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    x = np.arange(ELEMENTS, dtype=np.float32) * np.float32(0.25)
    w = (np.arange(ELEMENTS) * 0.5 - 1.0).astype(np.float32)
    numpy_us = median_us(lambda: np.add(x, w))
    print(f"f32 add of {ELEMENTS} elements, p50")
    for name, row in [("Sprinter::run", "BM_SprinterRunHostAdd/real_time"),
                      ("host executor call", "BM_DirectCalculateHostAdd/real_time")]:
        mine = measured.get(row)
        shown = "-" if mine is None else f"{mine:8.2f} us"
        ratio = "" if mine is None else f"   ratio {mine / numpy_us:7.1f}"
        print(f"{name:24s} {shown:>11s}   numpy add {numpy_us:6.2f} us{ratio}")
    concurrent = measured.get("BM_SprinterRunConcurrent/real_time/threads:8")
    numpy_rate = adds_per_second()
    if concurrent is None:
        print(f"8 callers: -   numpy add from 8 threads {numpy_rate:10.0f}/s")
    else:
        # Google Benchmark's real time of a threaded row is the wall time over all iterations of
        # all threads, per iteration: its inverse is the rate of all callers together.
        rate = 1 / (concurrent * 1e-6)
        print(f"8 callers {rate:10.0f} runs/s   numpy add from 8 threads {numpy_rate:10.0f}/s")


if __name__ == "__main__":
    main()
