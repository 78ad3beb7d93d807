"""Baselines of kernels_bench on the same data, measured in the same run: the f32 -> bf16 cast of
16M elements beside torch `.to(torch.bfloat16)` (a fresh output) and torch `copy_` into an
output made once, on the same threads (one, and every core), and the memcpy of the input, the
gathers of rows and columns beside numpy.take, and the concatenations of two halves along rows
and columns, on one thread and on every core, beside numpy.concatenate (one thread, as numpy's;
a fresh output, and `out=` an output made once). Milliseconds per call; our rows are the median
of 5 repetitions of the mean time per call. Our cast and concatenation make their output each
call, from the buffers that the last call freed; the cast and concatenation baselines are
measured as ours, the others are the best of 15 runs."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import best_ms, median_ms, ours_ms, usable_cores  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

try:
    import torch
except ImportError:  # the torch rows are left out
    torch = None

PROGRAM = bench_program("kernels_bench")
ELEMENTS = 1 << 24


def values(count):
    i = np.arange(count, dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(7.0))


def picks(count, size):
    return (np.arange(count, dtype=np.int64) * 104729) % size


def row(name, ms):
    print(f"{name:48s} {'-' if ms is None else f'{ms:10.2f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    print(f"{'16M elements':48s} {'ms/call':>10s}")
    x = values(ELEMENTS)
    # Our rows on every core run in oneTBB's default arena: one worker per processor we may use.
    cores = usable_cores()
    for threads, label in ((1, "1"), (cores, "all")):
        name = "1 thread" if threads == 1 else f"{threads} threads"
        row(f"ours, cast f32 -> bf16, {name}", ours.get(f"cast_f32_to_bf16/16M/threads:{label}/real_time"))
        if torch is not None:
            t = torch.from_numpy(x)
            default_threads = torch.get_num_threads()
            torch.set_num_threads(threads)
            row(f"torch .to(bfloat16), {name}", median_ms(lambda: t.to(torch.bfloat16)))
            made = torch.empty(ELEMENTS, dtype=torch.bfloat16)
            row(f"torch copy_ into a bfloat16 output, {name}", median_ms(lambda: made.copy_(t)))
            torch.set_num_threads(default_threads)
    row("ours, memcpy of the f32 input", ours.get("memcpy_f32/16M/real_time"))
    row("numpy copy of the f32 input", best_ms(lambda: x.copy()))
    for name, rows, columns, axis in (("rows", 4096, 256, 0), ("columns", 2048, 512, 1)):
        data = values(rows * columns).reshape(rows, columns)
        size = data.shape[axis]
        indices = picks(ELEMENTS // data.shape[1 - axis], size)
        row(f"ours, gather {name} (axis {axis})", ours.get(f"gather_{name}_f32/16M/real_time"))
        row(f"numpy.take {name} (axis {axis})", best_ms(lambda: np.take(data, indices, axis=axis)))
    for name, rows, columns, axis in (("rows", 2048, 4096, 0), ("columns", 4096, 2048, 1)):
        halves = [half.reshape(rows, columns) for half in np.split(x, 2)]
        for label in ("1", "all"):
            threads = "1 thread" if label == "1" else f"{cores} threads"
            row(f"ours, concatenate {name} (axis {axis}), {threads}",
                ours.get(f"concat_{name}_f32/16M/threads:{label}/real_time"))
        row(f"numpy.concatenate {name} (axis {axis}), 1 thread",
            median_ms(lambda: np.concatenate(halves, axis=axis)))
        joined = np.empty((rows, 2 * columns) if axis == 1 else (2 * rows, columns), dtype=np.float32)
        row(f"numpy.concatenate {name} (axis {axis}) out=, 1 thread",
            median_ms(lambda: np.concatenate(halves, axis=axis, out=joined)))


if __name__ == "__main__":
    main()
