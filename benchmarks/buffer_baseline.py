"""numpy baselines of the typed-view rows of buffer_bench, measured in the same run: 16M f32
elements ([4096, 4096]) read into a new row-major array (numpy: a copy, and
ascontiguousarray of the transposed array) and written from a row-major array into existing
memory (numpy: y[...] = x, and y.T[...] = x); and the tensor record's write of a row-major
array and of its transposed view into a fresh buffer (numpy: a copy, and ascontiguousarray
of the transposed array). Our figures come from the benchmark program
itself (JSON output, median of 5 runs); each line prints our time over numpy's."""


import numpy as np

from baseline_support.timing import best_ms, median_times
from baseline_support.tree import bench_program

PROGRAM = bench_program("buffer_bench")
SIDE = 4096


def row(name: str, mine: float | None, baseline_name: str, baseline: float) -> None:
    gb_per_s = SIDE * SIDE * 4 / (baseline * 1e-3) / 1e9
    if mine is None:
        print(f"{name:32s} {'-':>9s}   {baseline_name:30s} {baseline:7.2f} ms ({gb_per_s:5.2f} GB/s)")
        return
    print(f"{name:32s} {mine:6.2f} ms   {baseline_name:30s} {baseline:7.2f} ms ({gb_per_s:5.2f} GB/s)"
          f"   ratio {mine / baseline:5.2f}")


def main() -> None:
    measured = median_times(PROGRAM, "TypedView|TensorWriteArray")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    x = np.arange(SIDE * SIDE, dtype=np.float32).reshape(SIDE, SIDE)
    y = np.empty_like(x)

    def write() -> None:
        y[...] = x

    def write_transposed() -> None:
        y.T[...] = x

    print(f"typed views of {SIDE}x{SIDE} f32 elements")
    row("read, contiguous", measured.get("BM_TypedViewRead/0"), "numpy copy", best_ms(x.copy))
    row("read, transposed", measured.get("BM_TypedViewRead/1"), "numpy ascontiguousarray(x.T)",
        best_ms(lambda: np.ascontiguousarray(x.T)))
    row("write, contiguous", measured.get("BM_TypedViewWrite/0"), "numpy y[...] = x", best_ms(write))
    row("write, transposed", measured.get("BM_TypedViewWrite/1"), "numpy y.T[...] = x", best_ms(write_transposed))
    row("tensor write_array", measured.get("BM_TensorWriteArray/0"), "numpy copy", best_ms(x.copy))
    row("tensor write_array, transposed", measured.get("BM_TensorWriteArray/1"), "numpy ascontiguousarray(x.T)",
        best_ms(lambda: np.ascontiguousarray(x.T)))


if __name__ == "__main__":
    main()
