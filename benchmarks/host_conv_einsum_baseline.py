"""Baselines of host_conv_einsum_bench on the same data, measured in the same run:
torch.nn.functional.conv2d beside our Conv2d kernel (f32 [1, 64, 56, 56] x [64, 64, 3, 3],
padding 1) on 1 thread and on every core the process may use (its CPU affinity), and
torch.einsum beside our Einsum kernel ("ab,bc->ac", 256 x 256 f32) on the same thread counts
(ours on a oneTBB arena of that many threads: oneTBB's default arena takes the process's CPU
affinity too), and on one thread the conv's input re-layout alone (padded by one, made
channels-last) beside torch's pad and contiguous permute of the same array. Element i of each array (row-major) is ((i * 7919) mod 2001 - 1000) / 256.

The machines these run on change speed within minutes, so that two figures taken one after the
other compare badly: each row is measured in alternated rounds (alternated_rounds), our program
timing the row alone for a quarter of a second, then torch for as long, nine times (on one thread
both on the first core of the process's affinity, so that they meet the same core). A row prints
the medians of our times, of torch's and of the rounds' ratios (the goal: a median ratio at or
below 1), the range of the ratios, and torch's fastest call: on cores that other processes share,
torch's threads wait for each other whenever one of them is descheduled, so that its mean may lie
far above its best.

torch computes through oneDNN and BLAS, which sum in their own order; ours adds every product
singly in the order the reference arithmetic fixes (no fused multiply-add)."""


import os
import statistics

import numpy as np
import torch
import torch.nn.functional as F

from baseline_support.timing import alternated_rounds, usable_cores
from baseline_support.tree import bench_program

PROGRAM = bench_program("host_conv_einsum_bench")
GOALS = {"conv2d": 1.0, "einsum": 1.0, "re-layout": 1.0}


def values(shape: tuple[int, ...]) -> torch.Tensor:
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return torch.from_numpy(((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)).reshape(shape))


def main() -> None:
    x = values((1, 64, 56, 56))
    w = values((64, 64, 3, 3))
    b = values((64,))
    a = values((256, 256))
    c = values((256, 256))
    rows = [
        ("conv2d", "BM_Conv2dF32", "torch.nn.functional.conv2d", lambda: F.conv2d(x, w, b, padding=1)),
        ("einsum", "BM_EinsumKernelF32", "torch.einsum", lambda: torch.einsum("ab,bc->ac", a, c)),
        # The conv's input re-layout alone (one thread): padded by one and made channels-last.
        ("re-layout", "BM_Conv2dRelayoutF32", "F.pad + channels-last copy",
         lambda: F.pad(x, (1, 1, 1, 1)).permute(0, 2, 3, 1).contiguous()),
    ]
    cores = os.sched_getaffinity(0)
    for threads in (1, usable_cores()):
        # One thread: ours and torch's on one core, the first the process may use.
        os.sched_setaffinity(0, {min(cores)} if threads == 1 else cores)
        torch.set_num_threads(threads)
        for kind, name, baseline_name, run in rows:
            if kind == "re-layout" and threads > 1:
                continue
            label = f"{kind} f32, {threads} thread{'s' if threads > 1 else ''}"
            rounds = alternated_rounds(PROGRAM, f"{name}/threads:{1 if threads == 1 else 0}/real_time", run)
            if rounds is None:
                print(f"{label:24s} {PROGRAM} is not built: {baseline_name} alone")
                continue
            ratios = rounds.ratios()
            print(f"{label:24s} ours {statistics.median(rounds.ours):6.3f} ms   {baseline_name:28s} "
                  f"{statistics.median(rounds.baseline):6.3f} ms (best call {rounds.best:6.3f})   ratio "
                  f"{statistics.median(ratios):4.2f} [{min(ratios):4.2f}-{max(ratios):4.2f}] "
                  f"(goal {GOALS[kind]:.0f}x)")


if __name__ == "__main__":
    main()
