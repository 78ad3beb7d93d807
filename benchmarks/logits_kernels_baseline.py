"""Baselines of logits_kernels_bench on the same [128, 128256] f32 array, measured in the same
run: numpy.argmax and torch.argmax per row, torch's softmax per row (into a preallocated output,
and allocating one as torch.softmax does), numpy's softmax (exp, sum, divide), all on one thread,
beside our rows on both paths and the memcpy of the array's bytes. Milliseconds per call; our
rows are the median of 5 repetitions of the mean time per call, the baselines the best of 15
runs."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import best_ms, ours_ms  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

try:
    import torch
except ImportError:  # the torch rows are left out
    torch = None

PROGRAM = bench_program("logits_kernels_bench")
ROWS, VOCABULARY = 128, 128256


def logits():
    i = np.arange(ROWS * VOCABULARY, dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(100.0)).reshape(ROWS, VOCABULARY)


def numpy_softmax(x):
    e = np.exp(x - x.max(axis=1, keepdims=True))
    return e / e.sum(axis=1, keepdims=True)


def row(name, ms):
    print(f"{name:52s} {'-' if ms is None else f'{ms:10.2f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    print(f"{'[128, 128256] f32, one thread':52s} {'ms/call':>10s}")
    x = logits()
    row("ours, memcpy of the array", ours.get("memcpy/128x128256/real_time"))
    for path in ("scalar", "avx2"):
        row(f"ours, argmax per row, {path}", ours.get(f"argmax/128x128256/{path}/real_time"))
    row("numpy.argmax per row", best_ms(lambda: np.argmax(x, axis=1)))
    if torch is not None:
        torch.set_num_threads(1)
        t = torch.from_numpy(x)
        row("torch.argmax per row", best_ms(lambda: torch.argmax(t, dim=1)))
    for path in ("scalar", "avx2"):
        row(f"ours, softmax per row in place, {path}", ours.get(f"softmax/128x128256/{path}/real_time"))
    if torch is not None:
        out = torch.empty_like(t)
        row("torch softmax per row into an output", best_ms(lambda: torch.ops.aten._softmax.out(t, 1, False, out=out)))
        row("torch.softmax per row", best_ms(lambda: torch.softmax(t, dim=1)))
    row("numpy softmax per row (exp, sum, divide)", best_ms(lambda: numpy_softmax(x), repeats=5))


if __name__ == "__main__":
    main()
