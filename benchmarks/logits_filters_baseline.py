"""Baselines of logits_filters_bench on the same [1, 128256] f32 row, measured in the same run, on
one thread: torch.topk(50) with the mask of what falls below its last value, torch.sort with
softmax and cumsum (the work of a top-p filter) and the reference decoder's TopPLogitsWarper(0.9)
on the row. Milliseconds per call; our rows are the median of 5 repetitions of the mean time per
call, the baselines the best of 15 runs."""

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
try:
    from transformers.generation.logits_process import TopPLogitsWarper
except ImportError:  # the reference row is left out
    TopPLogitsWarper = None

PROGRAM = bench_program("logits_filters_bench")
VOCABULARY = 128256


def logits():
    i = np.arange(VOCABULARY, dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(100.0)).reshape(1, VOCABULARY)


def row(name, ms):
    print(f"{name:56s} {'-' if ms is None else f'{ms:10.3f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    print(f"{'[1, 128256] f32, one thread':56s} {'ms/call':>10s}")
    row("ours, top-k 50 (copy of the row included)", ours.get("top_k_50/128256/real_time"))
    row("ours, top-p 0.9 (copy of the row included)", ours.get("top_p_0.9/128256/real_time"))
    if torch is None:
        return
    torch.set_num_threads(1)
    t = torch.from_numpy(logits())

    def top_k():
        kth = torch.topk(t, 50)[0][..., -1, None]
        return t.masked_fill(t < kth, -float("inf"))

    row("torch.topk 50 and the mask below it", best_ms(top_k))
    row("torch.topk 50 alone", best_ms(lambda: torch.topk(t, 50)))
    row("torch.sort, softmax, cumsum", best_ms(lambda: torch.sort(t, descending=False)[0].softmax(dim=-1).cumsum(dim=-1)))
    if TopPLogitsWarper is not None:
        warper = TopPLogitsWarper(0.9)
        ids = torch.zeros((1, 1), dtype=torch.long)
        row("reference TopPLogitsWarper(0.9)", best_ms(lambda: warper(ids, t)))


if __name__ == "__main__":
    main()
