"""Baselines of binary_driver_bench on the same data, measured in the same run: f32 Add of 4 and
16M elements through the driver (a new output buffer each call) and the bare kernel (an output
made before the loop), beside numpy and torch allocating their result (`a + b`) and writing
into one made before (`out=`). Nanoseconds per call, and GB/s counting both operands and the
output once."""

import json
import subprocess
import time

import numpy as np

try:
    import torch
except ImportError:  # the torch columns are left out
    torch = None

from baseline_support.tree import bench_program  # noqa: E402

PROGRAM = bench_program("binary_driver_bench")
SIZES = (4, 16000000)


def values(count):
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)


def best_seconds(run, budget=0.3):
    run()
    best, spent, count = float("inf"), 0.0, 0
    while spent < budget or count < 3:
        batch = 1000 if best < 1e-5 else 1
        start = time.perf_counter()
        for _ in range(batch):
            run()
        elapsed = time.perf_counter() - start
        best, spent, count = min(best, elapsed / batch), spent + elapsed, count + 1
    return best


def ours():
    if not PROGRAM.exists():
        return {}
    output = subprocess.run([str(PROGRAM), "--benchmark_format=json", "--benchmark_min_time=0.2"],
                            check=True, capture_output=True, text=True).stdout
    return {entry["run_name"]: entry["real_time"] for entry in json.loads(output)["benchmarks"]}


def row(name, n, seconds):
    if seconds is None:
        print(f"{name:28s} {n:9d}        -        -")
        return
    print(f"{name:28s} {n:9d} {seconds * 1e9:10.0f} {12 * n / seconds / 1e9:8.2f}")


def main():
    measured = ours()
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    print(f"{'f32 add':28s} {'elements':>9s} {'ns/call':>10s} {'GB/s':>8s}")
    for n in SIZES:
        a, b = values(n), values(n)
        out = np.empty_like(a)
        for name in ("driver_f32_add", "kernel_f32_add"):
            ns = measured.get(f"{name}/{n}/real_time")
            row(f"ours, {name.split('_')[0]}", n, ns / 1e9 if ns is not None else None)
        row("numpy a + b", n, best_seconds(lambda: a + b))
        row("numpy add(out=)", n, best_seconds(lambda: np.add(a, b, out=out)))
        if torch is not None:
            torch.set_num_threads(1)
            ta, tb, tout = torch.from_numpy(a), torch.from_numpy(b), torch.from_numpy(out)
            row("torch a + b, 1 thread", n, best_seconds(lambda: ta + tb))
            row("torch add(out=), 1 thread", n, best_seconds(lambda: torch.add(ta, tb, out=tout)))


if __name__ == "__main__":
    main()
