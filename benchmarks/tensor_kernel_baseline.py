"""Baselines of tensor_kernel_bench on the same data, measured in the same run: numpy's
(x.astype(np.int32) - z) under sliding_window_view (window 3 over rows) with every second column,
beside our read of an Int8 [4096, 1024] input of zero point -3 (numpy computes on one thread); and
torch's .to(torch.bfloat16) of the transposed f32 [4096, 1024] tensor into a contiguous result,
on one thread and on every core, beside our transposed bf16 write. Milliseconds per call, each a
fresh output; our rows are the median of 5 repetitions of the mean time per call, the baselines
the median of 5 mean times too."""

import sys
from pathlib import Path

import numpy as np
from numpy.lib.stride_tricks import sliding_window_view

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import median_ms, ours_ms, usable_cores  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

try:
    import torch
except ImportError:  # the torch rows are left out
    torch = None

PROGRAM = bench_program("tensor_kernel_bench")
ROWS, COLUMNS, ZERO_POINT = 4096, 1024, -3


def int8_values(count):
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 256) - 128).astype(np.int8)


def f32_values(count):
    i = np.arange(count, dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(7.0))


def row(name, ms):
    print(f"{name:56s} {'-' if ms is None else f'{ms:10.2f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    print(f"{'[4096, 1024]':56s} {'ms/call':>10s}")
    cores = usable_cores()
    x = int8_values(ROWS * COLUMNS).reshape(ROWS, COLUMNS)
    for label, name in (("1", "1 thread"), ("all", f"{cores} threads")):
        row(f"ours, Int8 read, zero point, slide, stride, {name}",
            ours.get(f"read_int8_zero_point_slide_stride/4096x1024/threads:{label}/real_time"))
    row("numpy (x.astype(int32) - z), sliding_window_view, 1 thread",
        median_ms(lambda: sliding_window_view(x.astype(np.int32) - ZERO_POINT, 3, axis=0)[:, ::2]))
    value = f32_values(ROWS * COLUMNS).reshape(ROWS, COLUMNS)
    for threads, label in ((1, "1"), (cores, "all")):
        name = "1 thread" if threads == 1 else f"{threads} threads"
        row(f"ours, f32 write transposed as bf16, {name}",
            ours.get(f"write_f32_transposed_bf16/4096x1024/threads:{label}/real_time"))
        if torch is not None:
            t = torch.from_numpy(value).permute(1, 0)
            default_threads = torch.get_num_threads()
            torch.set_num_threads(threads)
            row(f"torch .to(bfloat16) of the transposed tensor, {name}",
                median_ms(lambda: t.to(torch.bfloat16, memory_format=torch.contiguous_format)))
            torch.set_num_threads(default_threads)


if __name__ == "__main__":
    main()
