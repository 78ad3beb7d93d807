"""numpy baseline of the Int8 per-axis dequantization in element_convert_bench:
(x - zero_point) * scale over a [4096, 4096] int8 array, one parameter per row or column."""

import time

import numpy as np

ROWS = COLUMNS = 4096


def parameters(count: int) -> tuple[np.ndarray, np.ndarray]:
    index = np.arange(count)
    low = -1.0 - (index % 7)
    high = 1.0 + (index % 5)
    scale = (high - low) / 255.0
    zero_point = (-128 - np.round(low / scale)).astype(np.int32)
    return scale, zero_point


def best_seconds(run, repeats: int = 10) -> float:
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        run()
        best = min(best, time.perf_counter() - start)
    return best


def main() -> None:
    x = np.random.default_rng(11).integers(-128, 128, size=(ROWS, COLUMNS), dtype=np.int8)
    for axis in (0, 1):
        scale, zero_point = parameters(ROWS if axis == 0 else COLUMNS)
        shape = (-1, 1) if axis == 0 else (1, -1)
        scale, zero_point = scale.reshape(shape), zero_point.reshape(shape)
        seconds = best_seconds(lambda: (x - zero_point) * scale)
        print(f"numpy (x - zp) * scale, int8 [{ROWS}, {COLUMNS}] per axis {axis}: "
              f"{seconds * 1e3:.1f} ms, {x.size / seconds / 1e6:.0f} M elements/s")


if __name__ == "__main__":
    main()
