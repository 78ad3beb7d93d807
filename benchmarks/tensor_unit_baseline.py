"""Baselines of tensor_unit_bench on the same data, measured in the same run:
numpy's int32 matmul beside our RawInt8 tensor-unit contraction ([256 x 256] . [256 x 256]) on
1 and 8 threads, torch.matmul in bf16 on one thread beside our bf16 contraction through the MAC
tree, and torch's scaled_dot_product_attention in f32 beside our attention kernel ([1, 8, 128, 64],
scale 8, nothing masked) on 1 and 8 threads. Element i of each float array (row-major) is
((i * 7919) mod 2001 - 1000) / 256, of each integer array (i * 7919) mod 251 - 125. Our figures
come from the benchmark program itself (JSON output, median of 5 runs); each row prints our time
over the baseline's, with the goal beside it.

numpy's integer matmul runs on one thread whatever the setting. The tree rounds every block of
products and the host folds its results in a fixed order, where torch's bf16 matmul accumulates
in f32 through its own kernels."""

import numpy as np
import torch
import torch.nn.functional as F

from baseline_support.timing import best_ms, median_times
from baseline_support.tree import bench_program

PROGRAM = bench_program("tensor_unit_bench")
GOALS = {"int8": 1.0, "bf16": 3.0, "attention": 3.0}


def floats(shape: tuple[int, ...]) -> np.ndarray:
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)).reshape(shape)


def codes(shape: tuple[int, ...]) -> np.ndarray:
    i = np.arange(int(np.prod(shape)), dtype=np.int64)
    return (((i * 7919) % 251) - 125).astype(np.int32).reshape(shape)


def row(label: str, mine: float | None, baseline_name: str, baseline: float, goal: float) -> None:
    ours = f"{'-':>9s}" if mine is None else f"{mine:6.2f} ms"
    ratio = "" if mine is None else f"   ratio {mine / baseline:5.2f} (goal {goal:.0f}x)"
    print(f"{label:28s} {ours}   {baseline_name:34s} {baseline:8.3f} ms{ratio}")


def main() -> None:
    measured = median_times(PROGRAM, "TuContraction|AttentionKernel")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    a, b = codes((256, 256)), codes((256, 256))
    x = torch.from_numpy(floats((256, 256))).to(torch.bfloat16)
    w = torch.from_numpy(floats((256, 256))).to(torch.bfloat16)
    q = torch.from_numpy(floats((1, 8, 128, 64)))
    # The attention kernel divides by its scale: torch multiplies by its own.
    attention = lambda: F.scaled_dot_product_attention(q, q, q, scale=1.0 / 8.0)  # noqa: E731
    for threads in (1, 8):
        torch.set_num_threads(threads)
        row(f"int8 contraction, {threads} thr", measured.get(f"BM_TuContractionInt8/{threads}/real_time"),
            "numpy int32 matmul", best_ms(lambda: np.matmul(a, b)), GOALS["int8"])
        if threads == 1:
            row("bf16 contraction, 1 thr", measured.get("BM_TuContractionBf16/1/real_time"), "torch.matmul bf16",
                best_ms(lambda: torch.matmul(x, w)), GOALS["bf16"])
        row(f"attention f32, {threads} thr", measured.get(f"BM_AttentionKernelF32/{threads}/real_time"),
            "torch scaled_dot_product_attention", best_ms(attention), GOALS["attention"])


if __name__ == "__main__":
    main()
