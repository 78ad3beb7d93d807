"""The data path of a blocking `Runner.run`, one caller: the fixture writer's host-add model
(y = x + w, float32) at 1K, 64K, 1M and 16M elements, p50 per call beside numpy's add
(`numpy.add(x, w)`, a fresh result each call) and onnxruntime running the same one-Add ONNX
model, on the same arrays in the same run. At 16M the data path's rate: the input's and the
result's bytes over the call's p50, beside a copy of the input into a fresh array (`numpy.copy`,
the same bytes read and written, a fresh allocation each call as our result is). Last, the
load: `create_runner` of a 100 MB host-add model from its path and from its bytes, beside
reading the file (`Path.read_bytes`), best of a few runs each.

The rows run with the runtime's text log off, so that its lines do not mix with the figures;
a user's process runs at the default level (INFO), where each call also makes the spans of its
layers. So the 1K call is timed once more in a child process at that level.

Each row names its threads: numpy, onnxruntime (one intra-op thread) and the file read run on
one; our runner splits large copies over oneTBB's threads and element-wise kernels over a pool
of its own, as many threads as the process has cores. At 1M and 16M the peers also run on as
many threads as the process has cores (its CPU affinity, so a run pinned with taskset sizes
them by the pinned set): onnxruntime with that many intra-op
threads, and torch's add, into a fresh tensor (`torch.add(x, w)`, as our result is fresh) and
into a kept one (`out=`).

The machine's speed swings within minutes, so at 1M and 16M the rows are timed in alternated
rounds (ours, numpy, onnxruntime on one thread and on CORES, torch fresh and `out=`, then again,
ROUNDS[size] times): each row gives the median of its rounds' p50s, and each baseline's ratio is the
median of the rounds' ratios, each taken in the same round, with their range."""

import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

import velmora.native_runtime as nr
from baseline_support.onnx_add import onnxruntime_session
from baseline_support.runner_setup import use_bridge_stand_in, write_host_add
from baseline_support.timing import QUICK, best_ms, call_times_ns, usable_cores

try:
    import torch
except ImportError:  # the torch rows are left out
    torch = None

# Elements and calls timed, each row after a fifth as many warm-up calls and at least
# WARM_UP_SECONDS of them: the threads of a process reach their pace only after some tenths of a
# second of work (a 1M Add on six cores from a fresh process, our runner, onnxruntime and torch
# alike: 95-180 us a call in the first hundred calls, 50-78 us after a thousand), so that the
# first row of a size would be timed slower than the peers that follow it.
SIZES = ((1 << 10, 2000), (1 << 16, 1000), (1 << 20, 200), (1 << 24, 25))
WARM_UP_SECONDS = 0.3
LOAD_ELEMENTS = 25_000_000  # a 100 MB weight
CORES = usable_cores()
# From this size on, the peers also run on CORES threads, and the rows are timed in alternated
# rounds, as many as ROUNDS gives the size: a 1M round takes about a fifth of a second, a 16M
# one about a second and a half (the 1M ratios of single rounds spread over 0.7-1.3 on a busy
# machine).
PEERS_FROM = 1 << 20
ROUNDS = {1 << 20: 15, 1 << 24: 7}
ROUND_WARM_UP_SECONDS = 0.02


def p50_us(call, calls: int) -> float:
    calls = 2 if QUICK else calls
    if not QUICK:
        until = time.perf_counter() + WARM_UP_SECONDS
        while time.perf_counter() < until:
            call()
    return statistics.median(call_times_ns(call, calls, warm_up=max(1, calls // 5))) / 1e3


def row(name: str, threads: str, us: float, ours: float | None = None) -> None:
    """A row of `us` per call; a baseline's row also shows ours over it."""
    ratio = f"   ours / this {ours / us:6.2f}" if ours is not None else ""
    print(f"{name:44s} {threads:18s} p50 {us:11.1f} us{ratio}")


def round_rows(contenders: list[tuple[str, str, object]], calls: int, rounds: int) -> float:
    """The rows of `contenders` (name, threads, call; ours first) timed in alternated rounds:
    all warmed up for WARM_UP_SECONDS in turn, then `rounds` rounds of each one's p50 in turn,
    after a fifth as many warm-up calls and at least ROUND_WARM_UP_SECONDS of them (a pool
    idle during the others' turns wakes up again). Each row prints the median of its p50s,
    each baseline the median of ours over it per round and the lowest and highest of them.
    Gives our median."""
    rounds = 1 if QUICK else rounds
    calls = 2 if QUICK else calls
    if not QUICK:
        for _, _, call in contenders:
            until = time.perf_counter() + WARM_UP_SECONDS
            while time.perf_counter() < until:
                call()
    times: list[list[float]] = [[] for _ in contenders]
    for _ in range(rounds):
        for index, (_, _, call) in enumerate(contenders):
            until = time.perf_counter() + (0 if QUICK else ROUND_WARM_UP_SECONDS)
            while time.perf_counter() < until:
                call()
            samples = call_times_ns(call, calls, warm_up=max(1, calls // 5))
            times[index].append(statistics.median(samples) / 1e3)
    ours = times[0]
    (name, threads, _), rest = contenders[0], contenders[1:]
    print(f"{name:44s} {threads:18s} p50 {statistics.median(ours):11.1f} us   median of {rounds} rounds")
    for (name, threads, _), theirs in zip(rest, times[1:]):
        ratios = [mine / their for mine, their in zip(ours, theirs)]
        print(f"{name:44s} {threads:18s} p50 {statistics.median(theirs):11.1f} us   ours / this "
              f"{statistics.median(ratios):6.2f} ({min(ratios):.2f}-{max(ratios):.2f})")
    return statistics.median(ours)


def peer_contenders(x: np.ndarray, weight: np.ndarray) -> list[tuple[str, str, object]]:
    """onnxruntime and torch on CORES threads, on the same arrays as our row."""
    threads = f"{CORES} threads"
    contenders = []
    session = onnxruntime_session(weight, "data_path_bench", threads=CORES)
    if session is not None:
        contenders.append(("onnxruntime run, 1 caller", f"{CORES} intra-op threads",
                           lambda: session.run(None, {"x": x})))
    if torch is None:
        return contenders
    torch.set_num_threads(CORES)
    tx, tw = torch.from_numpy(x), torch.from_numpy(weight)
    out = torch.empty_like(tx)
    torch.testing.assert_close(torch.add(tx, tw), torch.from_numpy(x + weight), rtol=0, atol=0)
    contenders.append(("torch.add, a fresh result", threads, lambda: torch.add(tx, tw)))
    contenders.append(("torch.add, out= a kept tensor", threads, lambda: torch.add(tx, tw, out=out)))
    return contenders


def default_level_p50_us(path: Path, calls: int) -> float:
    """The 1K call's p50 in a child process at the runtime's default log level, found among the
    log lines of the child's captured output."""
    env = {**os.environ, "VELMORA_LOG_LEVEL": "info"}
    child = subprocess.run([sys.executable, __file__, "--default-level-row", str(path), str(calls)], env=env,
                           check=True, capture_output=True, text=True)
    return float(next(line for line in child.stdout.splitlines() if line.startswith("p50 ")).split()[1])


def default_level_row(path: str, calls: int) -> None:
    x = np.random.default_rng(7).random(1 << 10, dtype=np.float32)
    with nr.sync.create_runner(path) as runner:
        print("p50", p50_us(lambda: runner.run([x]), calls), flush=True)


def run_rows(folder: Path) -> None:
    ours_threads = f"{CORES} threads"
    for elements, calls in SIZES:
        path = folder / f"host-add-{elements}.ir"
        write_host_add(path, elements)
        x = np.random.default_rng(7).random(elements, dtype=np.float32)
        with nr.sync.create_runner(str(path)) as runner:
            weight = runner.run([np.zeros(elements, np.float32)])[0]
            np.testing.assert_array_equal(runner.run([x])[0], x + weight)
            print(f"-- {elements} float32 elements, {calls} calls")
            session = onnxruntime_session(weight, "data_path_bench")
            if session is not None:
                np.testing.assert_array_equal(session.run(None, {"x": x})[0], x + weight)
            contenders = [("sync Runner.run, 1 caller", ours_threads, lambda: runner.run([x])),
                          ("numpy.add, 1 caller", "1 thread", lambda: np.add(x, weight))]
            if session is not None:
                contenders.append(("onnxruntime run, 1 caller", "1 intra-op thread",
                                   lambda: session.run(None, {"x": x})))
            if elements >= PEERS_FROM:
                ours = round_rows(contenders + peer_contenders(x, weight), calls, ROUNDS.get(elements, 7))
            else:
                ours = p50_us(contenders[0][2], calls)
                row(*contenders[0][:2], ours)
                if elements == SIZES[0][0]:
                    row("sync Runner.run, the default log level", ours_threads, default_level_p50_us(path, calls))
                for name, threads, call in contenders[1:]:
                    row(name, threads, p50_us(call, calls), ours)
            if elements == SIZES[-1][0]:
                moved = 2 * x.nbytes  # the input read in, the result written out
                copy = p50_us(lambda: np.copy(x), calls)
                print(f"{'data path, Runner.run':44s} {ours_threads:18s} {moved / (ours * 1e3):6.2f} GB/s")
                print(f"{'memcpy, numpy.copy into a fresh array':44s} {'1 thread':18s} {moved / (copy * 1e3):6.2f} GB/s")
    if onnxruntime_session(np.zeros(1, np.float32), "probe") is None:
        print("onnxruntime is not installed: its rows are left out")


def load_rows(folder: Path) -> None:
    path = folder / "host-add-100mb.ir"
    write_host_add(path, LOAD_ELEMENTS)
    size_mb = path.stat().st_size / 1e6
    print(f"-- load of a {size_mb:.1f} MB host-add model, best of 5")

    def create(source):
        with nr.sync.create_runner(source):
            pass

    read = best_ms(path.read_bytes, 5)
    from_path = best_ms(lambda: create(str(path)), 5)
    data = path.read_bytes()
    from_bytes = best_ms(lambda: create(data), 5)
    print(f"{'create_runner from the path':44s} {'1 thread':18s} {from_path:9.1f} ms   ratio to the read {from_path / read:6.2f}")
    print(f"{'create_runner from bytes':44s} {'1 thread':18s} {from_bytes:9.1f} ms   ratio to the read {from_bytes / read:6.2f}")
    print(f"{'Path.read_bytes of the file':44s} {'1 thread':18s} {read:9.1f} ms")


def main() -> None:
    if sys.argv[1:2] == ["--default-level-row"]:
        default_level_row(sys.argv[2], int(sys.argv[3]))
        return
    use_bridge_stand_in()
    with tempfile.TemporaryDirectory() as folder:
        run_rows(Path(folder))
        load_rows(Path(folder))


if __name__ == "__main__":
    main()
