"""Baselines of vector_ops_bench on the same data, measured in the same run: np.exp(x * 0.5) on
4M f32 values beside our two-instruction program (a product with f0.5, then exp) and the plain
loop of the same ALU steps; np.add.reduce over the contiguous last axis of an f32 [4096, 1024]
array beside our last-axis sum (on oneTBB's workers, and on one thread) and the plain in-order
loop. Milliseconds per call, each a fresh output; our rows are the median of 5 repetitions of
the mean time per call, numpy's the median of 5 mean times too (numpy computes on one
thread)."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import median_ms, ours_ms  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

PROGRAM = bench_program("vector_ops_bench")
ROWS, COLUMNS = 4096, 1024


def f32_values(count):
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(100.0)


def row(name, ms):
    print(f"{name:56s} {'-' if ms is None else f'{ms:10.2f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    x = f32_values(ROWS * COLUMNS).reshape(ROWS, COLUMNS)
    print(f"{'[4096, 1024] f32, 1 thread where not said':56s} {'ms/call':>10s}")
    row("ours, %1 = %0 * f0.5, %2 = exp %1", ours.get("vector_ops_mul_exp/4096x1024/real_time"))
    row("plain loop of the same ALU steps", ours.get("plain_loop_mul_exp/4096x1024/real_time"))
    row("numpy np.exp(x * 0.5)", median_ms(lambda: np.exp(x * np.float32(0.5))))
    row("ours, %1 = + p[1] %0, on oneTBB's workers", ours.get("vector_ops_row_sums/4096x1024/real_time"))
    row("ours, the same on one thread", ours.get("vector_ops_row_sums_1_thread/4096x1024/real_time"))
    row("plain loop, each row folded in order", ours.get("plain_loop_row_sums/4096x1024/real_time"))
    row("numpy np.add.reduce(x, axis=1)", median_ms(lambda: np.add.reduce(x, axis=1)))


if __name__ == "__main__":
    main()
