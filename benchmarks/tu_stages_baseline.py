"""numpy and torch baselines of tu_stages_bench, measured in the same run: numpy's int32 matmul
of as many products as the int8 dot-product engine computes (256 x 256 against 256 x 64), and
torch's .to(torch.bfloat16) of the 16M words that cast compaction narrows, beside the rows of
the benchmark program itself (median of 5 runs)."""

import numpy as np
import torch

from baseline_support.timing import best_ms, ours_ms
from baseline_support.tree import bench_program

PROGRAM = bench_program("tu_stages_bench")
WORDS = 16 << 20


def main() -> None:
    torch.set_num_threads(1)
    measured = ours_ms(PROGRAM)
    rng = np.random.default_rng(1)
    x = rng.integers(-128, 128, size=(256, 256), dtype=np.int32)
    w = rng.integers(-128, 128, size=(256, 64), dtype=np.int32)
    numpy_ms = best_ms(lambda: x @ w, repeats=5)
    print("dot products: 256 rows x 256 contracted x 64 MAC rows (4M products)")
    for name, key in (("engine int8", "BM_DotProductEngineInt8/real_time"),
                      ("engine bf16", "BM_DotProductEngineBf16/real_time"),
                      ("f32 dot loop", "BM_F32DotLoop/real_time")):
        mine = measured.get(key)
        print(f"  {name:16s} {'-' if mine is None else f'{mine:8.2f} ms'}")
    print(f"  {'numpy int32 @':16s} {numpy_ms:8.2f} ms")
    values = torch.randn(WORDS, dtype=torch.float32) * 100
    torch_ms = best_ms(lambda: values.to(torch.bfloat16), repeats=5)
    print(f"cast compaction of {WORDS} words to bf16")
    mine = measured.get("BM_CastCompactionBf16/real_time")
    print(f"  {'cast compaction':16s} {'-' if mine is None else f'{mine:8.2f} ms'}")
    print(f"  {'torch .to':16s} {torch_ms:8.2f} ms")


if __name__ == "__main__":
    main()
