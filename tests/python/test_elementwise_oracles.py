"""The element-wise kernels of the host executor against independent oracles, through the
release build's `elementwise-probe`: every pair of 8-bit operands of the integer and quantized
kernels against numpy (the quantized ones reimplemented here in 64-bit integers), f32 arithmetic
bit for bit against numpy, bf16 and 8-bit float codes against ml_dtypes, and the f64 functions
against Python's math module (the C math library)."""

import math
import os
import pathlib
import struct
import subprocess

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD / "src" / "npu-executor-common" / "elementwise-probe"

U8 = np.repeat(np.arange(256, dtype=np.uint8), 256)
U8_RIGHT = np.tile(np.arange(256, dtype=np.uint8), 256)


def binary(tmp_path, op, lhs_type, rhs_type, out_type, lhs, rhs, out_dtype):
    lhs_file, rhs_file, out_file = tmp_path / "lhs", tmp_path / "rhs", tmp_path / "out"
    np.ascontiguousarray(lhs).tofile(lhs_file)
    np.ascontiguousarray(rhs).tofile(rhs_file)
    subprocess.run([str(PROBE), "binary", op, lhs_type, rhs_type, out_type, str(lhs_file), str(rhs_file),
                    str(out_file)], check=True)
    return np.fromfile(out_file, dtype=out_dtype)


def unary(tmp_path, kernel, values, out_dtype):
    in_file, out_file = tmp_path / "in", tmp_path / "out"
    np.ascontiguousarray(values).tofile(in_file)
    subprocess.run([str(PROBE), "unary", kernel, str(in_file), str(out_file)], check=True)
    return np.fromfile(out_file, dtype=out_dtype)


# --- 8-bit integer kernels over all 65,536 operand pairs --------------------------------------

def pairs(signed):
    return (U8.view(np.int8), U8_RIGHT.view(np.int8)) if signed else (U8, U8_RIGHT)


PLAIN_CASES = [
    # op, kind, output kind, output dtype, oracle
    ("Add", "RawInt8", "RawInt8", np.int8, lambda l, r: l + r),
    ("Sub", "RawInt8", "RawInt8", np.int8, lambda l, r: l - r),
    ("Mul", "RawInt8", "RawInt8", np.int8, lambda l, r: l * r),
    ("Add", "RawUint8", "RawUint8", np.uint8, lambda l, r: l + r),
    ("Sub", "RawUint8", "RawUint8", np.uint8, lambda l, r: l - r),
    ("Mul", "RawUint8", "RawUint8", np.uint8, lambda l, r: l * r),
    ("Mul", "RawInt8", "RawInt32", np.int32, lambda l, r: l.astype(np.int32) * r.astype(np.int32)),
    ("Sub", "RawInt8", "RawInt9", np.int16, lambda l, r: l.astype(np.int16) - r.astype(np.int16)),
    ("Max", "RawInt8", "RawInt8", np.int8, np.maximum),
    ("Min", "Int8:-1:1", "Int8:-1:1", np.int8, np.minimum),
    ("BitAnd", "RawInt8", "RawInt8", np.int8, np.bitwise_and),
    ("BitOr", "RawUint8", "RawUint8", np.uint8, np.bitwise_or),
    ("LessThanOrEqual", "RawInt8", "Bool", np.uint8, lambda l, r: (l <= r).astype(np.uint8)),
    ("Equal", "RawInt8", "Bool", np.uint8, lambda l, r: (l == r).astype(np.uint8)),
    ("LessThanOrEqual", "RawUint8", "Bool", np.uint8, lambda l, r: (l <= r).astype(np.uint8)),
    ("Equal", "RawUint8", "Bool", np.uint8, lambda l, r: (l == r).astype(np.uint8)),
]


@pytest.mark.parametrize("op,kind,out_kind,out_dtype,oracle", PLAIN_CASES,
                         ids=[f"{c[0]}-{c[1]}-{c[2]}" for c in PLAIN_CASES])
def test_8bit_integer_kernels_on_every_pair(tmp_path, op, kind, out_kind, out_dtype, oracle):
    lhs, rhs = pairs(signed="Uint" not in kind)
    with np.errstate(over="ignore"):
        expected = oracle(lhs, rhs).astype(out_dtype)
    np.testing.assert_array_equal(binary(tmp_path, op, kind, kind, out_kind, lhs, rhs, out_dtype), expected)


# The quantization rules, written again from their definitions on Python numbers and numpy's
# 64-bit integers.

LEVELS = {"Uint8": 255, "Int8": 255, "Int32": 4294967295}
OFFSETS = {"Uint8": 0, "Int8": -128, "Int32": -(2 ** 31)}


def round_half_away(value):
    magnitude = abs(value)
    whole = math.floor(magnitude)
    rounded = whole + (1 if magnitude - whole >= 0.5 else 0)
    return int(math.copysign(rounded, value))


def wrap32(values):
    return ((np.asarray(values, dtype=np.int64) + 2 ** 31) & 0xFFFFFFFF) - 2 ** 31


def scale_and_zero_point(kind, low, high):
    if low == high:
        return 2.0 ** -52, 0
    scale = (high - low) / LEVELS[kind]
    rounded = max(-(2 ** 31), min(2 ** 31 - 1, round_half_away(low / ((high - low) / LEVELS[kind]))))
    return scale, int(wrap32(OFFSETS[kind] - rounded))


def quantize_multiplier(real):
    if real == 0:
        return 0, 0
    mantissa, exponent = math.frexp(real)
    q = round_half_away(mantissa * 2.0 ** 31)
    if q == 2 ** 31:
        q, exponent = 2 ** 30, exponent + 1
    if exponent < -31:
        return 0, 0
    return q, exponent


def multiply_by_quantized_multiplier(x, multiplier, shift):
    left, right = max(shift, 0), max(-shift, 0)
    assert left < 32
    a = np.clip(np.asarray(x, dtype=np.int64) << left, -(2 ** 31), 2 ** 31 - 1)
    product = a * multiplier
    nudged = product + np.where(product >= 0, 2 ** 30, 1 - 2 ** 30)
    high = np.where(nudged >= 0, nudged >> 31, -((-nudged) >> 31))
    high = np.where((a == -(2 ** 31)) & (multiplier == -(2 ** 31)), 2 ** 31 - 1, high)
    mask = (1 << right) - 1
    threshold = (mask >> 1) + (high < 0)
    return (high >> right) + ((high & mask) > threshold)


def clamp_to(kind, values):
    if kind == "Int32":
        return values
    low, high = (0, 255) if kind == "Uint8" else (-128, 127)
    return np.clip(values, low, high)


def requantized_sum_oracle(op, lhs, rhs, lhs_q, rhs_q, out_q, out_kind):
    (ls, lz), (rs, rz), (os_, oz) = lhs_q, rhs_q, out_q
    exchanged = rs > ls
    (fs, fz, first), (ss, sz, second) = ((rs, rz, rhs), (ls, lz, lhs)) if exchanged else ((ls, lz, lhs), (rs, rz, rhs))
    if op == "Add":
        first_scale, second_scale = fs, ss
    else:
        first_scale, second_scale = (-fs, ss) if exchanged else (fs, -ss)
    twice = 2.0 * first_scale
    rm, rsh = quantize_multiplier(second_scale / twice)
    om, osh = quantize_multiplier(twice / (os_ * 1048576.0))
    first = first.astype(np.int64)
    second = second.astype(np.int64)
    t = multiply_by_quantized_multiplier(wrap32(wrap32(second - sz) << 20), rm, rsh)
    s = wrap32(wrap32(wrap32(first - fz) << 19) + t)
    return clamp_to(out_kind, wrap32(multiply_by_quantized_multiplier(s, om, osh) + oz))


def quantized_mul_oracle(lhs, rhs, lhs_q, rhs_q, out_q, out_kind):
    (ls, lz), (rs, rz), (os_, oz) = lhs_q, rhs_q, out_q
    multiplier = np.float32((rs * ls) / os_)
    product = wrap32((lhs.astype(np.int64) - lz) * (rhs.astype(np.int64) - rz))
    scaled = (product.astype(np.float32) * multiplier).astype(np.float64)
    rounded = np.clip(np.sign(scaled) * np.floor(np.abs(scaled) + 0.5), -(2 ** 31), 2 ** 31 - 1).astype(np.int64)
    return clamp_to(out_kind, wrap32(rounded + oz))


QUANTIZED_CASES = [
    # op, (kind, min, max) of lhs, rhs and output
    ("Add", ("Uint8", 0.0, 2.55), ("Uint8", 0.0, 2.55), ("Uint8", 0.0, 5.1)),
    ("Add", ("Uint8", -1.0, 2.0), ("Uint8", -0.5, 3.5), ("Uint8", -2.0, 4.0)),
    ("Sub", ("Uint8", -1.0, 2.0), ("Uint8", -0.5, 3.5), ("Uint8", -2.0, 4.0)),
    ("Sub", ("Uint8", -0.5, 3.5), ("Uint8", -1.0, 2.0), ("Uint8", -1.0, 1.5)),
    ("Add", ("Int8", -1.0, 1.0), ("Int8", -0.25, 0.75), ("Int8", -1.5, 1.5)),
    ("Sub", ("Int8", -0.3, 0.7), ("Int8", -2.0, 1.0), ("Int8", -3.0, 3.0)),
    ("Sub", ("Int8", -1.0, 1.0), ("Int8", -1.0, 1.0), ("Int32", -0.5, 0.5)),
    ("Mul", ("Uint8", -1.0, 2.0), ("Uint8", -0.5, 3.5), ("Uint8", -2.0, 4.0)),
    ("Mul", ("Int8", -1.0, 1.0), ("Int8", -0.25, 0.75), ("Int8", -0.5, 0.5)),
    ("Mul", ("Int8", -1.0, 1.0), ("Int8", -0.25, 0.75), ("Int32", -0.001, 0.001)),
]
DTYPES = {"Uint8": np.uint8, "Int8": np.int8, "Int32": np.int32}


@pytest.mark.parametrize("repeats", [1, 8], ids=["direct", "tabulated"])
@pytest.mark.parametrize("op,lhs_t,rhs_t,out_t", QUANTIZED_CASES,
                         ids=[f"{c[0]}-{c[1][0]}-{c[3][0]}-{i}" for i, c in enumerate(QUANTIZED_CASES)])
def test_quantized_kernels_on_every_pair(tmp_path, op, lhs_t, rhs_t, out_t, repeats):
    lhs, rhs = pairs(signed=lhs_t[0] == "Int8")
    lhs, rhs = np.tile(lhs, repeats), np.tile(rhs, repeats)
    qs = [scale_and_zero_point(*t) for t in (lhs_t, rhs_t, out_t)]
    if op == "Mul":
        expected = quantized_mul_oracle(lhs, rhs, *qs, out_t[0])
    else:
        expected = requantized_sum_oracle(op, lhs, rhs, *qs, out_t[0])
    type_text = [f"{k}:{lo!r}:{hi!r}" for k, lo, hi in (lhs_t, rhs_t, out_t)]
    got = binary(tmp_path, op, *type_text, lhs, rhs, DTYPES[out_t[0]])
    np.testing.assert_array_equal(got, expected.astype(DTYPES[out_t[0]]))


def test_int8_zero_points_and_scales(tmp_path):
    """Against the rules above over ranges on either side of zero, at zero and of one point. A
    range of one point other than zero stops the kernel with its message, which the probe reports
    with exit code 1: the stop must not end the process."""
    rng = np.random.default_rng(17)
    ends = rng.uniform(-50, 50, (20_000, 2)) * 10.0 ** rng.integers(-3, 4, (20_000, 1))
    ranges = np.concatenate([np.sort(ends, axis=1), [[-1.0, 1.0], [0.0, 255.0], [0.0, 0.0], [-0.0, 0.0],
                                                      [-1e10, -1e10 + 1e-3]]])
    expected = [scale_and_zero_point("Int8", low, high) for low, high in ranges.tolist()]
    # A NaN end makes the scale NaN and the rounded offset 0.
    ranges = np.concatenate([ranges, [[0.0, np.nan]]])
    expected.append((np.nan, -128))
    zero_points = unary(tmp_path, "int8_zero_points", ranges, np.int32)
    np.testing.assert_array_equal(zero_points, [z for _, z in expected])
    scales = unary(tmp_path, "int8_scales", ranges, np.float64)
    np.testing.assert_array_equal(scales, [s for s, _ in expected])

    np.array([[-1.0, 1.0], [3.0, 3.0]]).tofile(tmp_path / "in")
    stopped = subprocess.run([str(PROBE), "unary", "int8_zero_points", str(tmp_path / "in"), str(tmp_path / "out")],
                             capture_output=True, text=True)
    assert (stopped.returncode, stopped.stderr) == (1, "zero point is infinite when max == min != 0\n")


# --- f32 arithmetic ---------------------------------------------------------------------------

SPECIAL_F32 = np.array([0.0, -0.0, 1.0, -1.0, 0.5, 3.0, 16777216.0, np.inf, -np.inf, 1e-45, -1e-45, 1.17549435e-38,
                        3.4028235e38, -3.4028235e38], dtype=np.float32)


def f32_operands():
    rng = np.random.default_rng(2024)
    words = rng.integers(0, 2 ** 32, size=200_000, dtype=np.uint64).astype(np.uint32)
    # Exponents near each other, so that sums round, and a few NaNs with payloads.
    near = (rng.standard_normal(100_000) * 1000).astype(np.float32).view(np.uint32)
    nans = np.array([0x7FC00001, 0xFFC12345, 0x7F800001, 0xFF800ABC], dtype=np.uint32)
    special = SPECIAL_F32.view(np.uint32)
    lhs = np.concatenate([words[:100_000], near[:50_000], np.repeat(special, len(special)), nans, special[:4]])
    rhs = np.concatenate([words[100_000:], near[50_000:], np.tile(special, len(special)), special[:4], nans])
    return lhs.view(np.float32), rhs.view(np.float32)


@pytest.mark.parametrize("op,oracle", [("Add", np.add), ("Sub", np.subtract), ("Mul", np.multiply),
                                       ("Div", np.divide)])
def test_f32_arithmetic_matches_numpy_bit_for_bit(tmp_path, op, oracle):
    lhs, rhs = f32_operands()
    with np.errstate(all="ignore"):
        expected = oracle(lhs, rhs)
    got = binary(tmp_path, op, "Float32", "Float32", "Float32", lhs, rhs, np.float32)
    # Which of two NaN operands survives is the platform's choice.
    both_nan = np.isnan(lhs) & np.isnan(rhs)
    np.testing.assert_array_equal(got.view(np.uint32)[~both_nan], expected.view(np.uint32)[~both_nan])
    assert np.isnan(got[both_nan]).all()


# --- bf16 and 8-bit floats against ml_dtypes --------------------------------------------------

def bf16_codes():
    return np.arange(65536, dtype=np.uint32).astype(np.uint16)


def test_bf16_widening_against_ml_dtypes(tmp_path):
    ml_dtypes = pytest.importorskip("ml_dtypes")
    codes = bf16_codes()
    exact = codes.view(ml_dtypes.bfloat16).astype(np.float32)
    got = unary(tmp_path, "bf16_to_f32", codes, np.float32)
    nan = np.isnan(exact)
    subnormal = (codes & 0x7F80) == 0
    assert (got.view(np.uint32)[nan] == 0x7FC00000).all()
    np.testing.assert_array_equal(got.view(np.uint32)[subnormal], (codes[subnormal].astype(np.uint32) & 0x8000) << 16)
    kept = ~nan & ~subnormal
    np.testing.assert_array_equal(got.view(np.uint32)[kept], exact.view(np.uint32)[kept])


@pytest.mark.parametrize("op,oracle", [("Add", np.add), ("Sub", np.subtract), ("Mul", np.multiply),
                                       ("Div", np.divide)])
def test_bf16_arithmetic_against_ml_dtypes(tmp_path, op, oracle):
    ml_dtypes = pytest.importorskip("ml_dtypes")
    rng = np.random.default_rng(7)
    lhs = rng.integers(0, 65536, size=300_000).astype(np.uint16)
    rhs = rng.integers(0, 65536, size=300_000).astype(np.uint16)
    with np.errstate(all="ignore"):
        exact = oracle(lhs.view(ml_dtypes.bfloat16).astype(np.float32), rhs.view(ml_dtypes.bfloat16).astype(np.float32))
    expected = exact.astype(ml_dtypes.bfloat16).view(np.uint16)
    got = binary(tmp_path, op, "Bfloat16", "Bfloat16", "Bfloat16", lhs, rhs, np.uint16)
    nan = np.isnan(exact)
    assert ((got[nan] & 0x7FFF) > 0x7F80).all()
    np.testing.assert_array_equal(got[~nan], expected[~nan])


@pytest.mark.parametrize("kernel,dtype_name", [("f8_e4m3_to_f32", "float8_e4m3fn"), ("f8_e5m2_to_f32", "float8_e5m2")])
def test_fp8_decoding_against_ml_dtypes(tmp_path, kernel, dtype_name):
    ml_dtypes = pytest.importorskip("ml_dtypes")
    codes = np.arange(256, dtype=np.uint16).astype(np.uint8)
    exact = codes.view(getattr(ml_dtypes, dtype_name)).astype(np.float32)
    got = unary(tmp_path, kernel, codes, np.float32)
    nan = np.isnan(exact)
    assert (got.view(np.uint32)[nan] == 0x7FC00000).all()
    np.testing.assert_array_equal(got.view(np.uint32)[~nan], exact.view(np.uint32)[~nan])


@pytest.mark.parametrize("kernel,dtype_name,limit", [("f32_to_f8_e4m3", "float8_e4m3fn", 464.0),
                                                     ("f32_to_f8_e5m2", "float8_e5m2", np.inf),
                                                     ("f32_to_bf16", "bfloat16", np.inf)])
def test_float_narrowings_against_ml_dtypes(tmp_path, kernel, dtype_name, limit):
    """E4M3 saturates where ml_dtypes gives NaN, so only values below the saturation are compared;
    the bf16 narrowing flushes f32 subnormals, which ml_dtypes rounds."""
    ml_dtypes = pytest.importorskip("ml_dtypes")
    rng = np.random.default_rng(11)
    values = np.concatenate([rng.integers(0, 2 ** 32, size=100_000, dtype=np.uint64).astype(np.uint32).view(np.float32),
                             (rng.standard_normal(100_000) * 100).astype(np.float32)])
    target = getattr(ml_dtypes, dtype_name)
    expected = values.astype(target).view(np.uint16 if dtype_name == "bfloat16" else np.uint8)
    got = unary(tmp_path, kernel, values, expected.dtype)
    compared = ~np.isnan(values) & (np.abs(values) < limit) & ((np.abs(values) >= 2.0 ** -126) | (values == 0))
    np.testing.assert_array_equal(got[compared], expected[compared])


# --- f64 functions against the math module ----------------------------------------------------

def c_exp(x):
    try:
        return math.exp(x)
    except OverflowError:
        return math.inf


def sigmoid(x):
    return 1.0 / (c_exp(-x) + 1.0)


def tanh(x):
    if x > 0:
        e = c_exp(-2.0 * x)
        return (1.0 - e) / (e + 1.0)
    e = c_exp(2.0 * x)
    return (e - 1.0) / (e + 1.0)


F64_ORACLES = {"sin": math.sin, "cos": math.cos, "exp": math.exp, "log": math.log, "sqrt": math.sqrt,
               "erf": math.erf, "sigmoid": sigmoid, "tanh": tanh}


@pytest.mark.parametrize("kernel", list(F64_ORACLES))
def test_f64_functions_against_math(tmp_path, kernel):
    rng = np.random.default_rng(5)
    # 100 000 values over the magnitudes that matter, and the edges of the functions' ranges.
    values = np.concatenate([rng.standard_normal(80_000) * 10.0 ** rng.uniform(-6, 3, 80_000),
                             rng.uniform(0, 800, 19_994), [0.0, -0.0, 1e-310, 710.0, -745.5, math.pi]])
    expected, kept = [], []
    for i, x in enumerate(values.tolist()):
        try:
            expected.append(F64_ORACLES[kernel](x))
            kept.append(i)
        except (ValueError, OverflowError):  # domain errors: their results are tested in C++
            continue
    got = unary(tmp_path, kernel, values, np.float64)[kept]
    assert got.tobytes() == struct.pack(f"<{len(expected)}d", *expected)
