"""The input conversion of a 16 MiB float32 array ([2048, 2048]) beside numpy, measured in the
same run: our path takes the array's view under the interpreter lock and copies it once into a
fresh 4096-byte-aligned host buffer in the model's layout, then hands that buffer back as a
numpy array without a copy (the `_test_support.pass_through_inputs` round trip). numpy's
baselines: `numpy.copyto` into an existing array (no allocation) and `numpy.copy` (a fresh
array). The transposed rows copy a transposed view into the row-major layout, beside
`numpy.ascontiguousarray` of it."""

import numpy as np

import velmora.native_runtime as nr
from baseline_support.timing import best_ms

SIDE = 2048


def row(name: str, mine: float, baseline_name: str, baseline: float) -> None:
    gb_per_s = SIDE * SIDE * 4 / (mine * 1e-3) / 1e9
    print(f"{name:34s} {mine:7.2f} ms ({gb_per_s:5.2f} GB/s)   {baseline_name:28s} {baseline:7.2f} ms"
          f"   ratio {mine / baseline:5.2f}")


def main() -> None:
    model = nr._test_support._model([("x", [SIDE, SIDE], nr.DataType.FLOAT32, None, None, None)], [])
    x = np.arange(SIDE * SIDE, dtype=np.float32).reshape(SIDE, SIDE)
    transposed = x.T
    y = np.empty_like(x)

    def convert(value):
        return lambda: nr._test_support.pass_through_inputs(model, value, False)

    print(f"input conversion of {SIDE}x{SIDE} f32 (16 MiB)")
    mine = best_ms(convert(x))
    row("conversion, contiguous", mine, "numpy.copyto(y, x)", best_ms(lambda: np.copyto(y, x)))
    row("conversion, contiguous", mine, "numpy.copy(x)", best_ms(x.copy))
    row("conversion, transposed view", best_ms(convert(transposed)), "numpy.ascontiguousarray(x.T)",
        best_ms(lambda: np.ascontiguousarray(transposed)))


if __name__ == "__main__":
    main()
