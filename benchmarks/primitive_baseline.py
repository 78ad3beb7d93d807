"""Baselines of primitive_bench on the same data, measured in the same run: numpy.sum of a
[4096, 4096] f32 matrix over axis 1 and axis 0, numpy.where of two 16M f32 vectors, and
numpy.take_along_axis of the matrix along axis 1 with i64 indices. Milliseconds per call; our
rows are the median of 5 repetitions, the baselines the best of 15 runs."""

import sys
from pathlib import Path

import numpy as np

sys.path.insert(0, str(Path(__file__).resolve().parent))
from baseline_support.timing import best_ms, ours_ms  # noqa: E402
from baseline_support.tree import bench_program  # noqa: E402

PROGRAM = bench_program("primitive_bench")
SIDE = 4096
ELEMENTS = SIDE * SIDE


def values(count):
    i = np.arange(count, dtype=np.int64)
    return ((((i * 7919) % 2001) - 1000).astype(np.float32) / np.float32(7.0))


def row(name, ms):
    print(f"{name:44s} {'-' if ms is None else f'{ms:10.2f}':>10s}")


def main():
    ours = ours_ms(PROGRAM)
    print(f"{'16M elements':44s} {'ms/call':>10s}")
    i = np.arange(ELEMENTS, dtype=np.int64)
    matrix = values(ELEMENTS).reshape(SIDE, SIDE)
    for name, axis in (("rows", 1), ("columns", 0)):
        row(f"ours, Reduce Add over {name} (axis {axis})", ours.get(f"reduce_sum_{name}_f32/16M/real_time"))
        row(f"numpy.sum (axis {axis})", best_ms(lambda: matrix.sum(axis=axis)))
    cond = (i * 7) % 3 == 0
    x = values(ELEMENTS)
    y = -x
    row("ours, Where", ours.get("where_f32/16M/real_time"))
    row("numpy.where", best_ms(lambda: np.where(cond, x, y)))
    picks = ((i * 104729) % SIDE).reshape(SIDE, SIDE)
    row("ours, GatherElements (axis 1)", ours.get("gather_elements_f32/16M/real_time"))
    row("numpy.take_along_axis (axis 1)", best_ms(lambda: np.take_along_axis(matrix, picks, axis=1)))


if __name__ == "__main__":
    main()
