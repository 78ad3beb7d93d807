"""torch baseline of commit_unit_bench, measured in the same run: torch's .to(torch.bfloat16)
over 64 MiB of f32 values (16M), beside the commit unit's narrowing and memcpy of the same bytes,
and the validity mask beside memset of its 2M slots, from the benchmark program itself (median
of 5 runs)."""

import torch

from baseline_support.timing import best_ms, ours_ms
from baseline_support.tree import bench_program

PROGRAM = bench_program("commit_unit_bench")
VALUES = 16 << 20
SLOTS = 2048 * 1024


def main() -> None:
    torch.set_num_threads(1)
    measured = ours_ms(PROGRAM)
    values = torch.randn(VALUES, dtype=torch.float32) * 100
    torch_ms = best_ms(lambda: values.to(torch.bfloat16), repeats=5)
    print(f"f32 to bf16 of {VALUES} values (64 MiB)")
    for name, key in (("commit unit", "BM_ConvertCommitData/real_time"),
                      ("memcpy", "BM_MemcpyCommitData/real_time")):
        mine = measured.get(key)
        print(f"  {name:14s} {'-' if mine is None else f'{mine:8.2f} ms'}")
    print(f"  {'torch .to':14s} {torch_ms:8.2f} ms")
    print(f"validity mask of {SLOTS} slots")
    for name, key in (("mask", "BM_ValidityMask/real_time"), ("memset", "BM_MemsetMaskSlots/real_time")):
        mine = measured.get(key)
        print(f"  {name:14s} {'-' if mine is None else f'{mine * 1e6 / SLOTS:8.3f} ns/slot'}")


if __name__ == "__main__":
    main()
