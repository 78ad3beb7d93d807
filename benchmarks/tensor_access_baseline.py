"""numpy baselines of tensor_access_bench, measured in the same run on the same sizes: 16M f32
elements ([4096, 4096]) read into a new row-major array (numpy: a copy, and ascontiguousarray
of the transposed array; memcpy of the bytes comes from the program itself), Int8 [4096, 4096]
dequantized with a parameter per column ((x - zero_point) * scale), and 16M 4-bit values packed
two a byte and unpacked with sign extension (numpy bit operations). Our figures come from the
benchmark program (JSON output, median of 5 runs); each line prints our time over numpy's."""


import numpy as np

from baseline_support.timing import best_ms, median_times
from baseline_support.tree import bench_program

PROGRAM = bench_program("tensor_access_bench")
SIDE = 4096


def row(name: str, mine: float | None, baseline_name: str, baseline: float) -> None:
    if mine is None:
        print(f"{name:30s} {'-':>9s}   {baseline_name:34s} {baseline:7.2f} ms")
        return
    print(f"{name:30s} {mine:6.2f} ms   {baseline_name:34s} {baseline:7.2f} ms   ratio {mine / baseline:5.2f}")


def pack(values: np.ndarray) -> np.ndarray:
    return ((values[0::2] & 0xF) | ((values[1::2] & 0xF) << 4)).astype(np.uint8)


def unpack(packed: np.ndarray) -> np.ndarray:
    signed = packed.view(np.int8)
    values = np.empty(packed.size * 2, dtype=np.int8)
    values[0::2] = (signed << 4) >> 4
    values[1::2] = signed >> 4
    return values


def main() -> None:
    measured = median_times(PROGRAM, ".")
    if not measured:
        print(f"{PROGRAM} is not built: baselines only")
    x = np.arange(SIDE * SIDE, dtype=np.float32).reshape(SIDE, SIDE)
    memcpy = measured.get("BM_Memcpy")
    print(f"tensor data access, {SIDE}x{SIDE} elements"
          + (f" (memcpy of the f32 bytes: {memcpy:.2f} ms)" if memcpy is not None else ""))
    row("read_array f32, contiguous", measured.get("BM_ReadArray/0"), "numpy copy", best_ms(x.copy))
    row("read_array f32, transposed", measured.get("BM_ReadArray/1"), "numpy ascontiguousarray(x.T)",
        best_ms(lambda: np.ascontiguousarray(x.T)))

    q = np.random.default_rng(11).integers(-128, 128, size=(SIDE, SIDE), dtype=np.int8)
    index = np.arange(SIDE)
    low, high = -1.0 - (index % 7), 1.0 + (index % 5)
    scale = ((high - low) / 255.0).reshape(1, -1)
    zero_point = (-128 - np.round(low / scale.ravel())).astype(np.int32).reshape(1, -1)
    row("dequantize Int8 per column", measured.get("BM_DequantizeInt8PerAxis"), "numpy (x - zp) * scale",
        best_ms(lambda: (q - zero_point) * scale))

    values = (np.arange(SIDE * SIDE) % 16 - 8).astype(np.int8)
    packed = pack(values)
    row("Int4 pack", measured.get("BM_Int4Pack"), "numpy nibble pack", best_ms(lambda: pack(values)))
    row("Int4 unpack", measured.get("BM_Int4Unpack"), "numpy nibble unpack", best_ms(lambda: unpack(packed)))


if __name__ == "__main__":
    main()
