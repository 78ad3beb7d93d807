"""Baselines of dma_movers_bench, measured in the same run: numpy.take of 1M rows of 64 bytes
(16 f32) along axis 0, and numpy.ascontiguousarray of the transpose of a [4096, 4096] f32 array
(both make a fresh output each call, on one thread), beside our tensor DMA gather and strided
region copy of the same shapes; and our contiguous 64 MiB DmaCommand beside memcpy into a fresh
block. Milliseconds per call: our rows the median of 5 repetitions, numpy's the best of 15 runs.
The goals: the DMA command within 1.2x of memcpy, the gather and the copy at or ahead of numpy."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import best_ms, median_times  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

PROGRAM = bench_program("dma_movers_bench")
ROWS = 1 << 20
ROW_FLOATS = 16
SIDE = 4096


def row(name, ms, against=None):
    ratio = "" if ms is None or against is None else f"{ms / against:8.2f}x"
    print(f"{name:56s} {'-' if ms is None else f'{ms:10.2f}':>10s} {ratio}")


def main():
    ours = {name: value / 1e6 for name, value in median_times(PROGRAM, ".").items()}
    if not ours:
        print(f"{PROGRAM} is not built: baselines only")
    print(f"{'':56s} {'ms/call':>10s} {'vs baseline':>9s}")
    memcpy = ours.get("memcpy_fresh/64MiB/real_time")
    row("memcpy into a fresh block, 64 MiB", memcpy)
    row("ours, DmaCommand, 64 MiB in runs of 64 KiB", ours.get("dma_command_contiguous/64MiB/real_time"), memcpy)

    table = (np.arange(ROWS * ROW_FLOATS, dtype=np.int64) % 1000).astype(np.float32).reshape(ROWS, ROW_FLOATS)
    picks = (np.arange(ROWS, dtype=np.int64) * 104729) % ROWS
    take = best_ms(lambda: np.take(table, picks, axis=0))
    row("numpy.take, 1M rows of 64 bytes", take)
    row("ours, TensorDmaGather, 1M rows of 64 bytes", ours.get("tensor_dma_gather/1M_rows_of_64B/real_time"), take)

    square = (np.arange(SIDE * SIDE, dtype=np.int64) % 4093).astype(np.float32).reshape(SIDE, SIDE)
    transpose = best_ms(lambda: np.ascontiguousarray(square.T))
    row("numpy.ascontiguousarray(x.T), [4096, 4096] f32", transpose)
    row("ours, copy_strided_region of the transpose",
        ours.get("copy_strided_region_transpose/4096x4096_f32/real_time"), transpose)


if __name__ == "__main__":
    main()
