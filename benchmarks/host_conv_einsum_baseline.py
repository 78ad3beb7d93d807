"""Baselines of host_conv_einsum_bench on the same data, measured in the same run:
torch.nn.functional.conv2d beside our Conv2d kernel (f32 [1, 64, 56, 56] x [64, 64, 3, 3],
padding 1) on 1 thread and on every core the process may use (its CPU affinity), and
torch.einsum beside our Einsum kernel ("ab,bc->ac", 256 x 256 f32) on the same thread counts
(ours on a oneTBB arena of that many threads: oneTBB's default arena takes the process's CPU
affinity too). Element i of each array (row-major) is ((i * 7919) mod 2001 - 1000) / 256. Our
figures come from the benchmark program itself (JSON output, the median of 5 runs, each the mean
time per call over at least half a second). torch's come as the same statistic (median_ms) and
as its fastest call (best_ms): on cores that other processes share, torch's threads wait for each
other whenever one of them is descheduled, so that its median may lie far above its best. Each
row prints our time over both, with the goal beside it: at or below torch's median.

torch computes through oneDNN and BLAS, which sum in their own order; ours adds every product
singly in the order the reference arithmetic fixes (no fused multiply-add)."""


import numpy as np
import torch
import torch.nn.functional as F

from baseline_support.timing import best_ms, median_ms, median_times, usable_cores
from baseline_support.tree import bench_program

PROGRAM = bench_program("host_conv_einsum_bench")
GOALS = {"conv2d": 1.0, "einsum": 1.0}


def values(shape: tuple[int, ...]) -> torch.Tensor:
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return torch.from_numpy(((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)).reshape(shape))


def main() -> None:
    measured = median_times(PROGRAM, "Conv2dF32|EinsumKernelF32")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    x = values((1, 64, 56, 56))
    w = values((64, 64, 3, 3))
    b = values((64,))
    a = values((256, 256))
    c = values((256, 256))
    rows = [
        ("conv2d", "BM_Conv2dF32", "torch.nn.functional.conv2d", lambda: F.conv2d(x, w, b, padding=1)),
        ("einsum", "BM_EinsumKernelF32", "torch.einsum", lambda: torch.einsum("ab,bc->ac", a, c)),
    ]
    for threads in (1, usable_cores()):
        torch.set_num_threads(threads)
        for kind, name, baseline_name, run in rows:
            baseline = median_ms(run)
            fastest = best_ms(run)
            mine = measured.get(f"{name}/threads:{1 if threads == 1 else 0}/real_time")
            label = f"{kind} f32, {threads} thread{'s' if threads > 1 else ''}"
            torch_times = f"{baseline_name:28s} median {baseline:7.3f} ms, best {fastest:7.3f} ms"
            if mine is None:
                print(f"{label:24s} {'-':>9s}   {torch_times}")
                continue
            print(f"{label:24s} {mine:6.2f} ms   {torch_times}   ratio {mine / baseline:5.2f} "
                  f"(to the best {mine / fastest:5.2f}; goal {GOALS[kind]:.0f}x)")


if __name__ == "__main__":
    main()
