"""The gather, scatter, cast, concatenation, slice, reshape and data-movement kernels of the host executor
against numpy, torch and ml_dtypes on random data, through the release build's `kernel-probe`:
gathers along every axis with negative, clamped and strided indices against `numpy.take`,
scatters against numpy assignment, casts bit for bit against torch and ml_dtypes, the kernels'
own saturation and NaN rules applied to the oracle's result (the bf16 narrowing also on every
tail, start, step and number of threads of its vector loop), joins against
`numpy.concatenate`, windows with steps of both signs against numpy's basic slicing,
reshapes of transposed views against `numpy.reshape`, the tensor DMA gather and scatter of rows
named by byte offsets against `numpy.take` and `numpy.put_along_axis`, and strided region copies
of transposes against `numpy.ascontiguousarray`, all on random bits."""

import os
import pathlib
import subprocess

import ml_dtypes
import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD / "src" / "npu-executor-common" / "kernel-probe"

RNG = np.random.default_rng(20261218)


def sizes(shape):
    return ",".join(str(s) for s in shape)


def run(args):
    return subprocess.run([str(PROBE), *map(str, args)], capture_output=True, text=True)


def gather(tmp_path, data, data_type, indices, index_type, axis, stride=1):
    data_file, index_file, out_file = tmp_path / "data", tmp_path / "indices", tmp_path / "out"
    np.ascontiguousarray(data).tofile(data_file)
    np.ascontiguousarray(indices).tofile(index_file)
    done = run(["gather", data_type, index_type, axis, stride, data_file, sizes(data.shape), index_file,
                sizes(indices.shape), out_file])
    assert done.returncode == 0, done.stderr
    shape = data.shape[:axis] + indices.shape + data.shape[axis + 1:]
    return np.fromfile(out_file, dtype=data.dtype).reshape(shape)


def scatter(tmp_path, table, data_type, updates, indices, index_type, axis):
    files = [tmp_path / name for name in ("table", "updates", "indices", "out")]
    for array, path in zip((table, updates, indices), files):
        np.ascontiguousarray(array).tofile(path)
    done = run(["scatter", data_type, index_type, axis, 1, files[0], sizes(table.shape), files[1],
                sizes(updates.shape), files[2], sizes(indices.shape), files[3]])
    return done, (np.fromfile(files[3], dtype=table.dtype).reshape(table.shape) if done.returncode == 0 else None)


def cast(tmp_path, values, from_type, to_type, out_dtype, first_and_step=(), processors=None):
    """The cast of `values`, or of those from `first` on, `step` apart; on the given processors
    (oneTBB's workers are as many as the process may run on), or on all of them."""
    in_file, out_file = tmp_path / "in", tmp_path / "out"
    np.ascontiguousarray(values).tofile(in_file)
    pin = None if processors is None else (lambda: os.sched_setaffinity(0, processors))
    done = subprocess.run([str(PROBE), "cast", from_type, to_type, in_file, out_file, *map(str, first_and_step)],
                          capture_output=True, text=True, preexec_fn=pin)
    assert done.returncode == 0, done.stderr
    return np.fromfile(out_file, dtype=out_dtype)


# --- gather ------------------------------------------------------------------------------------

GATHER_DATA = [
    ("Float32", np.float32), ("Bfloat16", np.uint16), ("RawInt8", np.int8), ("Float64", np.float64),
]


@pytest.mark.parametrize("data_type,dtype", GATHER_DATA, ids=[c[0] for c in GATHER_DATA])
@pytest.mark.parametrize("index_type,index_dtype", [("RawInt32", np.int32), ("RawInt64", np.int64)])
def test_gather_matches_numpy_take_with_clamped_indices(tmp_path, data_type, dtype, index_type, index_dtype):
    data = RNG.integers(-100, 100, size=(5, 7, 6)).astype(dtype)
    for axis in range(3):
        size = data.shape[axis]
        # Past both ends of the axis: the kernel clamps where numpy would refuse.
        indices = RNG.integers(-2 * size, 2 * size, size=(3, 4)).astype(index_dtype)
        expected = np.take(data, np.clip(indices, -size, size - 1) % size, axis=axis)
        np.testing.assert_array_equal(gather(tmp_path, data, data_type, indices, index_type, axis), expected)


def test_gather_divides_indices_by_the_stride(tmp_path):
    data = RNG.standard_normal((9, 33)).astype(np.float32)
    indices = RNG.integers(-40, 40, size=(64,)).astype(np.int64)
    stride = 3
    quotient = np.where(indices % stride == 0, np.trunc(indices / stride).astype(np.int64), 0)
    expected = np.take(data, np.clip(quotient, -33, 32) % 33, axis=1)
    np.testing.assert_array_equal(gather(tmp_path, data, "Float32", indices, "RawInt64", 1, stride), expected)


def test_gather_large_random_table(tmp_path):
    data = RNG.standard_normal((4096, 64)).astype(np.float32)
    indices = RNG.integers(0, 4096, size=(100_000,)).astype(np.int32)
    np.testing.assert_array_equal(gather(tmp_path, data, "Float32", indices, "RawInt32", 0),
                                  np.take(data, indices, axis=0))


# --- scatter -----------------------------------------------------------------------------------

@pytest.mark.parametrize("axis", [0, 1, 2])
def test_scatter_matches_numpy_assignment(tmp_path, axis):
    table = RNG.integers(-1000, 1000, size=(6, 8, 5)).astype(np.int32)
    size = table.shape[axis]
    picks = RNG.permutation(size)[: size // 2]
    # Half of them counted from the end.
    indices = np.where(RNG.random(picks.shape) < 0.5, picks - size, picks).astype(np.int64)
    updates_shape = list(table.shape)
    updates_shape[axis] = len(indices)
    updates = RNG.integers(-1000, 1000, size=updates_shape).astype(np.int32)
    expected = table.copy()
    selector = [slice(None)] * 3
    selector[axis] = picks
    expected[tuple(selector)] = updates
    done, result = scatter(tmp_path, table, "RawInt32", updates, indices, "RawInt64", axis)
    assert done.returncode == 0, done.stderr
    np.testing.assert_array_equal(result, expected)


def test_scatter_refuses_duplicates_after_wrapping(tmp_path):
    table = np.zeros(5, dtype=np.float32)
    done, _ = scatter(tmp_path, table, "Float32", np.ones(2, dtype=np.float32), np.array([1, -4], np.int32),
                      "RawInt32", 0)
    assert done.returncode == 1 and "indices contain duplicate elements" in done.stderr


# --- cast --------------------------------------------------------------------------------------

def random_f32(n):
    """Finite values across the whole exponent range, their negations, and the specials."""
    bits = RNG.integers(0, 2**32, size=n, dtype=np.uint64).astype(np.uint32)
    specials = np.array([0.0, -0.0, np.inf, -np.inf, np.nan, 3.4e38, -3.4e38, 1e-40, -1e-40, 448.0, 464.0,
                         1.0e6, 65520.0, 2.0**-10, 2.0**-17], dtype=np.float32)
    return np.concatenate([bits.view(np.float32), specials])


def bf16_oracle(x):
    bits = torch.from_numpy(x).to(torch.bfloat16).view(torch.int16).numpy().view(np.uint16).copy()
    finite = np.isfinite(x)
    overflow = finite & ((bits & 0x7FFF) == 0x7F80)
    bits[overflow] = np.where(np.signbit(x[overflow]), 0xFF7F, 0x7F7F)
    subnormal = finite & (np.abs(x) < np.finfo(np.float32).tiny)
    bits[subnormal] = np.where(np.signbit(x[subnormal]), 0x8000, 0)
    bits[np.isnan(x)] = 0x7FC0
    return bits


def f16_oracle(x):
    with np.errstate(over="ignore"):
        bits = x.astype(np.float16).view(np.uint16).copy()
    bits[np.isnan(x)] = 0x7E00
    return bits


def e5m2_oracle(x):
    bits = x.astype(ml_dtypes.float8_e5m2).view(np.uint8).copy()
    bits[np.isnan(x)] = 0x7E
    return bits


def e4m3_oracle(x):
    bits = x.astype(ml_dtypes.float8_e4m3fn).view(np.uint8).copy()
    beyond = ~np.isnan(x) & (np.abs(x) > 448.0)
    bits[beyond] = np.where(np.signbit(x[beyond]), 0xFE, 0x7E)
    bits[np.isnan(x)] = 0x7F
    return bits


def truncating_oracle(dtype):
    def oracle(x):
        info = np.iinfo(dtype)
        with np.errstate(invalid="ignore"):
            clipped = np.clip(np.trunc(np.nan_to_num(x, nan=0.0).astype(np.float64)), info.min, info.max)
        return clipped.astype(dtype)
    return oracle


F32_CASTS = [
    ("Bfloat16", np.uint16, bf16_oracle),
    ("Float16", np.uint16, f16_oracle),
    ("Float8e5m2", np.uint8, e5m2_oracle),
    ("Float8e4m3", np.uint8, e4m3_oracle),
    ("Float64", np.float64, lambda x: x.astype(np.float64)),
    ("Bool", np.uint8, lambda x: (x != 0).astype(np.uint8)),
    ("RawInt8", np.int8, truncating_oracle(np.int8)),
    ("RawInt32", np.int32, truncating_oracle(np.int32)),
]


@pytest.mark.parametrize("to_type,out_dtype,oracle", F32_CASTS, ids=[c[0] for c in F32_CASTS])
def test_f32_casts_bit_for_bit(tmp_path, to_type, out_dtype, oracle):
    x = random_f32(1 << 18)
    # Values spread over the integer range too, so that truncation is seen in range.
    x = np.concatenate([x, RNG.uniform(-3e9, 3e9, 4096).astype(np.float32), RNG.uniform(-300, 300, 4096).astype(np.float32)])
    with np.errstate(invalid="ignore", over="ignore"):
        expected = oracle(x)
    np.testing.assert_array_equal(cast(tmp_path, x, "Float32", to_type, out_dtype), expected)


BF16_SPECIALS = np.array([
    0x7F800001, 0x7FBFFFFF, 0x7FC00000, 0x7FC0ABCD, 0x7FFFFFFF, 0xFF800001, 0xFFC00000, 0xFFFFFFFF,  # NaNs
    0x00000000, 0x80000000, 0x7F800000, 0xFF800000,  # signed zeros and infinities
    0x00000001, 0x00008000, 0x007FFFFF, 0x80000001, 0x807FFFFF, 0x00800000, 0x80800000,  # subnormals, normals
    0x7F7F7FFF, 0x7F7F8000, 0x7F7FFFFF, 0xFF7F8000, 0xFF7FFFFF,  # the largest finite and past them
    0x3F808000, 0x3F818000, 0x3F808001, 0xBF818000], dtype=np.uint32)  # ties to an even and an odd half


def test_bf16_narrowing_on_every_tail_start_step_and_thread_count(tmp_path):
    """The vectorised loop against the oracle: lengths through several vector widths and each
    tail, starts off the buffer's alignment, steps (strided inputs), and every upper half with
    the lower halves of an exact value and around its tie past the size from which the walk is
    shared among threads, on one processor and on all."""
    for step in (1, 3):
        for first in (0, 1):
            for count in [*range(1, 41), 63, 64, 65, 127, 129]:
                stored = np.roll(np.resize(BF16_SPECIALS, first + (count - 1) * step + 1), count)
                expected = bf16_oracle(stored[first::step].view(np.float32))
                got = cast(tmp_path, stored, "Float32", "Bfloat16", np.uint16, (first, step))
                np.testing.assert_array_equal(got, expected, err_msg=f"first {first}, step {step}, {count} elements")
    lowers = np.array([0x0000, 0x7FFF, 0x8000, 0x8001], dtype=np.uint32)
    ties = ((np.arange(1 << 16, dtype=np.uint32) << 16)[:, None] | lowers).ravel()
    stored = np.concatenate([np.tile(ties, 9), BF16_SPECIALS])
    expected = bf16_oracle(stored.view(np.float32))
    for processors in ({min(os.sched_getaffinity(0))}, None):
        np.testing.assert_array_equal(cast(tmp_path, stored, "Float32", "Bfloat16", np.uint16, processors=processors),
                                      expected)
        np.testing.assert_array_equal(
            cast(tmp_path, stored, "Float32", "Bfloat16", np.uint16, (1, 2), processors), expected[1::2])


def test_bf16_widening_flushes_subnormals_and_canonicalises_nans(tmp_path):
    codes = np.arange(1 << 16, dtype=np.uint32).astype(np.uint16)
    expected = (codes.astype(np.uint32) << 16)
    subnormal = (codes & 0x7F80) == 0
    expected[subnormal] &= 0x80000000
    expected[(codes & 0x7FFF) > 0x7F80] = 0x7FC00000
    np.testing.assert_array_equal(cast(tmp_path, codes, "Bfloat16", "Float32", np.uint32), expected)


def test_integer_casts_against_torch(tmp_path):
    wide = RNG.integers(-2**31, 2**31, size=1 << 16, dtype=np.int64).astype(np.int32)
    t = torch.from_numpy(wide)
    np.testing.assert_array_equal(cast(tmp_path, wide, "RawInt32", "RawInt8", np.int8), t.to(torch.int8).numpy())
    np.testing.assert_array_equal(cast(tmp_path, wide, "RawInt32", "RawInt16", np.int16), t.to(torch.int16).numpy())
    np.testing.assert_array_equal(cast(tmp_path, wide, "RawInt32", "Float32", np.float32),
                                  t.to(torch.float32).numpy())
    longs = RNG.integers(-2**62, 2**62, size=1 << 16, dtype=np.int64)
    np.testing.assert_array_equal(cast(tmp_path, longs, "RawInt64", "RawInt32", np.int32),
                                  torch.from_numpy(longs).to(torch.int32).numpy())
    np.testing.assert_array_equal(cast(tmp_path, longs, "RawInt64", "Float32", np.float32),
                                  torch.from_numpy(longs).to(torch.float32).numpy())


# --- concatenation, slice, reshape ---------------------------------------------------------------

LAYOUT_TYPES = [("Float32", np.float32), ("RawInt8", np.int8), ("Float64", np.float64), ("RawInt64", np.int64)]


def random_of(dtype, shape):
    return RNG.integers(-100, 100, size=shape).astype(dtype)


def probed(args, out, dtype, shape):
    done = run(args)
    assert done.returncode == 0, done.stderr
    return np.fromfile(out, dtype=dtype).reshape(shape)


@pytest.mark.parametrize("data_type,dtype", LAYOUT_TYPES, ids=[c[0] for c in LAYOUT_TYPES])
def test_concatenation_matches_numpy_concatenate(tmp_path, data_type, dtype):
    for axis in range(3):
        base = list(RNG.integers(1, 5, size=3))
        arrays = []
        for _ in range(RNG.integers(1, 5)):
            shape = list(base)
            shape[axis] = int(RNG.integers(1, 6))
            arrays.append(random_of(dtype, shape))
        expected = np.concatenate(arrays, axis=axis)
        args = ["concat", data_type, axis, sizes(expected.shape), tmp_path / "out"]
        for k, array in enumerate(arrays):
            array.tofile(tmp_path / f"in{k}")
            args += [tmp_path / f"in{k}", sizes(array.shape)]
        np.testing.assert_array_equal(probed(args, tmp_path / "out", dtype, expected.shape), expected)


@pytest.mark.parametrize("data_type,dtype", LAYOUT_TYPES, ids=[c[0] for c in LAYOUT_TYPES])
def test_slice_matches_numpy_basic_slicing(tmp_path, data_type, dtype):
    data = random_of(dtype, (6, 5, 7))
    data.tofile(tmp_path / "data")
    for _ in range(20):
        starts, steps, window = [], [], []
        for length in data.shape:
            start = int(RNG.integers(0, length))
            step = int(RNG.integers(1, 4)) * (-1 if RNG.random() < 0.3 else 1)
            room = (length - 1 - start) // step if step > 0 else start // -step
            count = int(RNG.integers(0, room + 2))
            starts.append(start)
            steps.append(step)
            stop = start + step * count
            window.append(slice(start, None if stop < 0 else stop, step))
        expected = data[tuple(window)]
        args = ["slice", data_type, tmp_path / "data", sizes(data.shape), sizes(starts), sizes(steps),
                sizes(expected.shape), tmp_path / "out"]
        np.testing.assert_array_equal(probed(args, tmp_path / "out", dtype, expected.shape), expected)


@pytest.mark.parametrize("data_type,dtype", LAYOUT_TYPES, ids=[c[0] for c in LAYOUT_TYPES])
def test_reshape_of_a_transposed_view_matches_numpy(tmp_path, data_type, dtype):
    data = random_of(dtype, (3, 4, 5))
    data.tofile(tmp_path / "data")
    for order in [(0, 1, 2), (2, 0, 1), (1, 2, 0), (2, 1, 0)]:
        for shape in [(60,), (5, 12), (2, 3, 10)]:
            expected = data.transpose(order).reshape(shape)
            args = ["reshape", data_type, tmp_path / "data", sizes(data.shape), sizes(order), sizes(shape),
                    tmp_path / "out"]
            np.testing.assert_array_equal(probed(args, tmp_path / "out", dtype, shape), expected)


def test_layout_kernels_refuse_sizes_and_windows_that_do_not_fit(tmp_path):
    for name, shape in (("a", (2, 3)), ("b", (3, 3)), ("data", (4, 3))):
        np.zeros(shape, np.float32).tofile(tmp_path / name)
    cases = [
        (["concat", "Float32", 1, "2,6", tmp_path / "out", tmp_path / "a", "2,3", tmp_path / "b", "3,3"],
         "cannot concatenate sizes [2, 3] and [3, 3] along axis 1"),
        (["slice", "Float32", tmp_path / "data", "4,3", "3,0", "1,1", "2,3", tmp_path / "out"],
         "slice of axis 0 from 3 by step 1 for 2 positions leaves its 4 positions"),
        (["reshape", "Float32", tmp_path / "data", "4,3", "1,0", "5", tmp_path / "out"],
         "Given shape's length should match with self's length"),
    ]
    for args, message in cases:
        done = run(args)
        assert done.returncode == 1, args
        assert message in done.stderr


# --- tensor DMA gather and scatter, strided region copy ------------------------------------------

DMA_TYPES = [("Float32", np.float32), ("RawInt8", np.int8), ("Bfloat16", np.uint16), ("Float64", np.float64)]


def random_bits(dtype, shape):
    raw = RNG.integers(0, 256, size=(*shape, np.dtype(dtype).itemsize), dtype=np.uint8)
    return raw.view(dtype).reshape(shape)


@pytest.mark.parametrize("data_type,dtype", DMA_TYPES, ids=[c[0] for c in DMA_TYPES])
def test_tensor_dma_gather_and_scatter_match_numpy_take_and_put(tmp_path, data_type, dtype):
    rows, width, count = 97, 5, 40
    table = random_bits(dtype, (rows, width))
    row_bytes = width * table.itemsize
    # Distinct rows, some named from the end.
    picked = RNG.permutation(rows)[:count]
    signed = picked - rows * RNG.integers(0, 2, size=count)
    offsets = (signed * row_bytes).astype(np.int64)
    files = {name: tmp_path / name for name in ("table", "offsets", "updates", "out")}
    table.tofile(files["table"])
    offsets.tofile(files["offsets"])
    gathered = probed(["dma-gather", data_type, files["table"], rows, width, files["offsets"], count, files["out"]],
                      files["out"], dtype, (count, width))
    np.testing.assert_array_equal(gathered.view(np.uint8), np.take(table, signed, axis=0).view(np.uint8))

    updates = random_bits(dtype, (count, width))
    updates.tofile(files["updates"])
    scattered = probed(["dma-scatter", data_type, files["table"], rows, width, files["updates"], files["offsets"],
                        count, files["out"]], files["out"], dtype, (rows, width))
    expected = table.copy()
    np.put_along_axis(expected, picked[:, None].repeat(width, axis=1), updates, axis=0)
    np.testing.assert_array_equal(scattered.view(np.uint8), expected.view(np.uint8))


@pytest.mark.parametrize("data_type,dtype", DMA_TYPES, ids=[c[0] for c in DMA_TYPES])
def test_strided_region_copy_of_a_transpose_matches_numpy(tmp_path, data_type, dtype):
    for rows, columns in ((1, 1), (3, 70), (65, 33)):
        data = random_bits(dtype, (rows, columns))
        data.tofile(tmp_path / "data")
        copied = probed(["region-transpose", data_type, tmp_path / "data", rows, columns, tmp_path / "out"],
                        tmp_path / "out", dtype, (columns, rows))
        np.testing.assert_array_equal(copied.view(np.uint8), np.ascontiguousarray(data.T).view(np.uint8))
