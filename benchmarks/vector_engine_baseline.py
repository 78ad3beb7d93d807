"""numpy baseline of vector_engine_bench, measured in the same run: the vector engine's
quantized ContractionByMul over 16M 32-bit elements in numpy int64 arithmetic,
clip(round_half_away(float32(2) * float32((a - 3) * (b + 2))) + 5, -128, 127) over the same
pairs of operand groups, beside the engine's and the plain loop's median times from the
benchmark program itself (5 runs)."""

import numpy as np

from baseline_support.timing import best_ms, median_times
from baseline_support.tree import bench_program

PROGRAM = bench_program("vector_engine_bench")
ELEMENTS = 1 << 24


def main() -> None:
    measured = median_times(PROGRAM, "QuantizedMul")
    group = 32
    x = np.random.default_rng(5).integers(-128, 128, size=ELEMENTS, dtype=np.int64)
    pairs = x.reshape(-1, 2, group)
    a, b = pairs[:, 0, :], pairs[:, 1, :]

    def multiply() -> np.ndarray:
        product = ((a - 3) * (b + 2)).astype(np.float32) * np.float32(2.0)
        rounded = np.sign(product) * np.floor(np.abs(product) + np.float32(0.5))
        return np.clip(rounded.astype(np.int64) + 5, -128, 127)

    numpy_ms = best_ms(multiply, repeats=5)
    print(f"quantized ContractionByMul, {ELEMENTS} int32 elements ({ELEMENTS // 2} products)")
    for name, key in (("vector engine", "BM_VectorEngineQuantizedMul/real_time"),
                      ("plain C loop", "BM_PlainLoopQuantizedMul/real_time")):
        mine = measured.get(key)
        print(f"  {name:14s} {'-' if mine is None else f'{mine:8.1f} ms'}")
    print(f"  {'numpy int64':14s} {numpy_ms:8.1f} ms")


if __name__ == "__main__":
    main()
