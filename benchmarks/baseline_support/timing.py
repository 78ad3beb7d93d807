"""Timing shared by the Python baselines: per-call times, the best of several runs of a
baseline, and the median times of our own benchmark program's rows, measured in the same run."""

import json
import os
import re
import statistics
import subprocess
import time
from pathlib import Path

# `scripts/bench --quick` (run by `make test`): every row once, to show the benchmarks still run.
QUICK = os.environ.get("VELMORA_BENCH_QUICK") == "1"


def usable_cores() -> int:
    """The cores this process may run on: its CPU affinity, which a pinned run (taskset) makes
    smaller than the machine's core count."""
    try:
        return len(os.sched_getaffinity(0)) or 1
    except AttributeError:  # no affinity query on this system
        return os.cpu_count() or 1


def call_times_ns(call, calls: int, warm_up: int) -> list[int]:
    """Per-call times in nanoseconds of `calls` calls after `warm_up` untimed ones."""
    for _ in range(warm_up):
        call()
    samples = []
    for _ in range(calls):
        start = time.perf_counter_ns()
        call()
        samples.append(time.perf_counter_ns() - start)
    return samples


def best_ms(run, repeats: int = 15) -> float:
    """The fastest of `repeats` runs after a warm-up run, in milliseconds."""
    run()
    best = float("inf")
    for _ in range(1 if QUICK else repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best * 1e3


def median_ms(run, repetitions: int = 5, min_seconds: float = 0.5) -> float:
    """The median of `repetitions` mean times per call, each over calls for at least
    `min_seconds` after a warm-up call, in milliseconds: the statistic of Google Benchmark's
    rows that median_times reads (one call in the quick mode)."""
    run()
    means = []
    for _ in range(1 if QUICK else repetitions):
        calls, start = 0, time.perf_counter()
        while calls == 0 or (not QUICK and time.perf_counter() - start < min_seconds):
            run()
            calls += 1
        means.append((time.perf_counter() - start) / calls)
    return statistics.median(means) * 1e3


def median_times(program: Path, benchmark_filter: str) -> dict[str, float]:
    """Median real time of each row of `program` matching the filter (5 repetitions), by run
    name; empty when the program is not built."""
    if not program.exists():
        return {}
    # Two runs of one iteration each in the quick mode: the median still exists.
    runs = ["--benchmark_repetitions=2", "--benchmark_min_time=0"] if QUICK else ["--benchmark_repetitions=5"]
    output = subprocess.run(
        [str(program), "--benchmark_format=json", f"--benchmark_filter={benchmark_filter}", *runs,
         "--benchmark_report_aggregates_only=true"],
        check=True, capture_output=True, text=True).stdout
    return {entry["run_name"]: entry["real_time"] for entry in json.loads(output)["benchmarks"]
            if entry.get("aggregate_name") == "median"}


def ours_ms(program: Path) -> dict[str, float]:
    """median_times of every row of `program` in milliseconds, saying so when it is not built
    (the baselines then run alone)."""
    ours = median_times(program, ".")
    if not ours:
        print(f"{program} is not built: baselines only")
    return {name: value / 1e6 for name, value in ours.items()}


class Rounds:
    """Our row's times and the baseline's, measured in alternated rounds (see alternated_rounds),
    in milliseconds, with the ratio of each round."""

    def __init__(self) -> None:
        self.ours: list[float] = []
        self.baseline: list[float] = []
        self.best = float("inf")  # the baseline's fastest call over every round

    def ratios(self) -> list[float]:
        return [mine / theirs for mine, theirs in zip(self.ours, self.baseline)]


# Google Benchmark's time units, in milliseconds.
MILLISECONDS_PER_UNIT = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}


def alternated_rounds(program: Path, run_name: str, baseline, rounds: int = 9, seconds: float = 0.25) -> Rounds | None:
    """Our row `run_name` of `program` and the baseline call measured turn about, so that a swing
    in the machine's speed meets both: each round runs the program for that row alone (the mean
    time per call over at least `seconds`, after the program's own warm-up), then the baseline's
    mean time per call over as long after one warm-up call. One round of one call each in the
    quick mode. None when the program is not built or has no such row."""
    if not program.exists():
        return None
    timed = ["--benchmark_min_time=0"] if QUICK else [f"--benchmark_min_time={seconds}"]
    result = Rounds()
    for _ in range(1 if QUICK else rounds):
        output = subprocess.run(
            [str(program), "--benchmark_format=json", f"--benchmark_filter=^{re.escape(run_name)}$", *timed],
            check=True, capture_output=True, text=True).stdout
        rows = [entry for entry in json.loads(output)["benchmarks"] if entry["run_name"] == run_name]
        if not rows:
            return None
        result.ours.append(rows[0]["real_time"] * MILLISECONDS_PER_UNIT[rows[0]["time_unit"]])
        baseline()
        calls, start = 0, time.perf_counter()
        while calls == 0 or (not QUICK and time.perf_counter() - start < seconds):
            before = time.perf_counter()
            baseline()
            result.best = min(result.best, time.perf_counter() - before)
            calls += 1
        result.baseline.append((time.perf_counter() - start) / calls * 1e3)
    result.best *= 1e3
    return result
