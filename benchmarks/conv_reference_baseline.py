"""torch.nn.functional.conv2d beside the reference f32 convolution of alu_bench, on the same
layer and data: input [1, 32, 32, 32] (NHWC), weight [32, 3, 3, 32] (OHWI), bias [32], stride 1,
dilation 1, one group; element i of each array (row-major in those layouts) is
((i * 2654435761 mod 2^32) mod 2001 - 1000) / 1000. The reference runs in alu_bench (one
thread, every product added singly in a fixed order), so torch runs on one thread too."""

import json
import subprocess
import timeit

import numpy as np
import torch
import torch.nn.functional as F
from baseline_support.tree import bench_program

BENCH = bench_program("alu_bench")


def patterned(shape: tuple[int, ...]) -> np.ndarray:
    index = np.arange(int(np.prod(shape)), dtype=np.uint64)
    hashed = (index * np.uint64(2654435761)) % np.uint64(2**32) % np.uint64(2001)
    return ((hashed.astype(np.int64) - 1000).astype(np.float32) / np.float32(1000)).reshape(shape)


def reference_seconds() -> float:
    output = subprocess.run(
        [str(BENCH), "--benchmark_filter=BM_ConvolutionReferenceF32$", "--benchmark_format=json"],
        check=True, capture_output=True, text=True).stdout
    run = json.loads(output)["benchmarks"][0]
    assert run["time_unit"] == "ms"
    return run["real_time"] / 1e3


def main() -> None:
    x = torch.from_numpy(patterned((1, 32, 32, 32))).permute(0, 3, 1, 2).contiguous()
    w = torch.from_numpy(patterned((32, 3, 3, 32))).permute(0, 3, 1, 2).contiguous()
    b = torch.from_numpy(patterned((32,)))
    reference = reference_seconds()
    print(f"reference f32 convolution [1,32,32,32] * [32,3,3,32]: {reference * 1e3:.2f} ms")
    torch.set_num_threads(1)
    seconds = min(timeit.repeat(lambda: F.conv2d(x, w, b), number=1, repeat=20))
    print(f"torch.nn.functional.conv2d, 1 thread: {seconds * 1e3:.3f} ms; reference / torch = {reference / seconds:.1f}")


if __name__ == "__main__":
    main()
