"""Baselines of vod_izodo_bench on the same data, measured in the same run: numpy.einsum and
torch.einsum beside our einsum (f32 256x256x256, and i8 operands accumulated in i32),
numpy.sum beside reduce_axes, numpy.pad beside pad_array. Our figures come from the
benchmark program itself (JSON output, median of 5 runs); each line prints our time over the baseline's.

torch.einsum calls BLAS, which sums in its own order; ours folds every output element
strictly in contraction order with the zero-guarded product. torch has no int8 matrix
product that accumulates in int32, so its i8 row multiplies int32 copies of the operands
(the copies are made before timing)."""


import numpy as np

from baseline_support.timing import best_ms, median_times, usable_cores
from baseline_support.tree import bench_program

try:
    import torch
except ImportError:  # the ratios to torch are left out
    torch = None

PROGRAM = bench_program("vod_izodo_bench")
N = 256


def f32_values(count: int) -> np.ndarray:
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(256.0)


def i8_values(count: int) -> np.ndarray:
    i = np.arange(count, dtype=np.int64)
    return (((i * 7919) % 255) - 127).astype(np.int8)


def row(name: str, mine: float | None, baseline_name: str, baseline: float) -> None:
    if mine is None:
        print(f"{name:38s} {'-':>9s}   {baseline_name:34s} {baseline:8.2f} ms")
        return
    print(f"{name:38s} {mine:6.2f} ms   {baseline_name:34s} {baseline:8.2f} ms   ratio {mine / baseline:5.2f}")


def main() -> None:
    threads = usable_cores()
    measured = median_times(PROGRAM, "Einsum|ReduceAxes|PadArray")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")

    def mine(name: str) -> float | None:
        return measured.get(name)

    a = f32_values(N * N).reshape(N, N)
    b = f32_values(N * N).reshape(N, N)
    a8 = i8_values(N * N).reshape(N, N)
    b8 = i8_values(N * N).reshape(N, N)
    print(f"einsum 'ij,jk->ik', {N}x{N}x{N}; ours on 1 thread and on every core ({threads})")
    numpy_f32 = best_ms(lambda: np.einsum("ij,jk->ik", a, b))
    numpy_i8 = best_ms(lambda: np.einsum("ij,jk->ik", a8, b8, dtype=np.int32), repeats=5)
    row("einsum f32, 1 thread", mine("BM_EinsumF32/256/1/real_time"), "numpy.einsum", numpy_f32)
    row(f"einsum f32, {threads} threads", mine("BM_EinsumF32/256/0/real_time"), "numpy.einsum", numpy_f32)
    row("einsum i8->i32, 1 thread", mine("BM_EinsumI8ToI32/256/1/real_time"), "numpy.einsum dtype=int32", numpy_i8)
    row(f"einsum i8->i32, {threads} threads", mine("BM_EinsumI8ToI32/256/0/real_time"), "numpy.einsum dtype=int32",
        numpy_i8)
    if torch is not None:
        ta, tb = torch.from_numpy(a), torch.from_numpy(b)
        ta32, tb32 = torch.from_numpy(a8).to(torch.int32), torch.from_numpy(b8).to(torch.int32)
        for count, suffix in ((1, "1"), (threads, "0")):
            torch.set_num_threads(count)
            torch_f32 = best_ms(lambda: torch.einsum("ij,jk->ik", ta, tb))
            torch_i32 = best_ms(lambda: torch.einsum("ij,jk->ik", ta32, tb32))
            row(f"einsum f32, {count} thread(s)", mine(f"BM_EinsumF32/256/{suffix}/real_time"),
                f"torch.einsum ({count} thread(s))", torch_f32)
            row(f"einsum i8->i32, {count} thread(s)", mine(f"BM_EinsumI8ToI32/256/{suffix}/real_time"),
                f"torch.einsum int32 ({count} thread(s))", torch_i32)

    x = f32_values(2048 * 2048).reshape(2048, 2048)
    print("reduce_axes (sum) of a [2048, 2048] f32 array")
    for axis in (0, 1):
        row(f"reduce_axes axis {axis}", mine(f"BM_ReduceAxes/{axis}"), f"numpy.sum axis={axis}",
            best_ms(lambda: x.sum(axis=axis)))

    y = f32_values(8 * 64 * 128 * 128).reshape(8, 64, 128, 128)
    print("pad_array of a [8, 64, 128, 128] f32 array by 2 on both ends of the last two axes")
    row("pad_array", mine("BM_PadArray"), "numpy.pad", best_ms(lambda: np.pad(y, ((0, 0), (0, 0), (2, 2), (2, 2))),
                                                                repeats=5))


if __name__ == "__main__":
    main()
