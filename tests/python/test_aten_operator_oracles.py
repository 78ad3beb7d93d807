"""The ATen-style operators of a graph against the same torch calls from Python on random data,
byte for byte, through the release build's `aten-probe` (libtorch on one thread on both
sides): views, copies, unary, binary arithmetic, comparison, logical and bitwise operators,
reductions, sorting and softmax, creation; the random kinds by their shapes and ranges."""

import json
import os
import pathlib
import subprocess
from typing import NamedTuple

import numpy as np
import pytest
import torch

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
PROBE = BUILD / "src" / "npu-executor-common" / "aten-probe"

RNG = np.random.default_rng(20261220)
torch.set_num_threads(1)

TYPES = {np.dtype(np.float32): "Float32", np.dtype(np.float64): "Float64", np.dtype(np.int64): "RawInt64",
         np.dtype(np.int32): "RawInt32", np.dtype(np.int8): "RawInt8", np.dtype(np.uint8): "RawUint8",
         np.dtype(np.bool_): "Bool", np.dtype(np.float16): "Float16"}


def I(value):  # noqa: E743 - the stored form of an integer scalar
    return {"Int": {"value": value}}


def F(value):
    return {"Float": {"value": value}}


def B(value):
    return {"Bool": {"value": value}}


CPU = {"kind": "Float", "device": "Cpu"}


class Typed(NamedTuple):
    """An array of the element type `kind` that numpy has no type for, held in its bytes
    (bf16 as uint16, e4m3 as uint8, RawInt9 as int16)."""
    array: np.ndarray
    kind: str


def kind_of(array):
    return (array.array, array.kind) if isinstance(array, Typed) else (array, TYPES[array.dtype])


def run(tmp_path, op, inputs, outputs, fields=()):
    """Runs `op` on the numpy `inputs`, with the tensors `fields` after them that only the
    operator's fields name; `outputs` are numpy arrays of the expected types and shapes (or
    `Typed` ones). Returns the computed outputs."""
    args = [json.dumps(op), f"{len(inputs)}+{len(fields)}"]
    for k, given in enumerate([*inputs, *fields]):
        array, kind = kind_of(given)
        path = tmp_path / f"in{k}"
        np.ascontiguousarray(array).tofile(path)
        args += [kind, str(path), ",".join(map(str, array.shape))]
    for k, given in enumerate(outputs):
        array, kind = kind_of(given)
        args += [kind, ",".join(map(str, array.shape)), str(tmp_path / f"out{k}")]
    done = subprocess.run([str(PROBE), *args], capture_output=True, text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert done.returncode == 0, done.stderr
    return [np.fromfile(tmp_path / f"out{k}", dtype=a.dtype).reshape(a.shape)
            for k, a in enumerate(kind_of(given)[0] for given in outputs)]


def check(tmp_path, op, inputs, torch_call):
    expected = torch_call(*[torch.from_numpy(np.ascontiguousarray(a)) for a in inputs])
    expected = [e.contiguous().numpy() for e in (expected if isinstance(expected, tuple) else (expected,))]
    got = run(tmp_path, op, inputs, expected)
    for g, e in zip(got, expected):
        assert g.dtype == e.dtype and g.shape == e.shape
        assert g.tobytes() == e.tobytes(), (op, g, e)


def floats(*shape, dtype=np.float32):
    return (RNG.standard_normal(shape) * 3).astype(dtype)


def ints(*shape, dtype=np.int32, low=-20, high=20):
    return RNG.integers(low, high, size=shape).astype(dtype)


X = floats(3, 4)
UNARY = ["Abs", "Acos", "Acosh", "Asinh", "Atanh", "Asin", "Atan", "Ceil", "Cos", "Cosh", "Erf", "Exp", "Floor",
         "Isnan", "Log", "Log2", "Reciprocal", "Neg", "Round", "Relu", "Rsqrt", "Sigmoid", "Sin", "Sinh", "Sqrt",
         "Tan", "Tanh", "Sign", "Isinf"]
TORCH_NAMES = {"Log2": "log2", "Isnan": "isnan", "Isinf": "isinf"}


@pytest.mark.parametrize("kind", UNARY)
def test_unary_operators_match_torch(tmp_path, kind):
    name = TORCH_NAMES.get(kind, kind.lower())
    data = np.concatenate([X.ravel(), np.array([0, -0.0, np.inf, -np.inf, np.nan], np.float32)])
    check(tmp_path, kind, [data], getattr(torch, name))


@pytest.mark.parametrize("op, inputs, call", [
    ({"Gelu": {"approximate": "tanh"}}, [X], lambda x: torch.nn.functional.gelu(x, approximate="tanh")),
    ({"Hardtanh": {"min_val": F(-0.5), "max_val": I(2)}}, [X], lambda x: torch.nn.functional.hardtanh(x, -0.5, 2)),
    ({"LeakyRelu": {"negative_slope": F(0.25)}}, [X], lambda x: torch.nn.functional.leaky_relu(x, 0.25)),
    ("BitwiseNot", [ints(5)], torch.bitwise_not),
    ("BitwiseNot", [np.array([True, False])], torch.bitwise_not),
    ({"Clamp": {"min": F(-1.5), "max": I(2)}}, [X], lambda x: torch.clamp(x, -1.5, 2)),
    ({"Clamp": {"min": I(-5), "max": None}}, [ints(12, dtype=np.int8, low=-128, high=127)],
     lambda x: torch.clamp(x, -5, 127)),
    ({"Clamp": {"min": None, "max": None}}, [X], lambda x: torch.clamp(x, -float("inf"), float("inf"))),
])
def test_unary_operators_with_fields_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


A, Bf = floats(3, 4), floats(4)
IA, IB = ints(3, 4), ints(4, low=1, high=9)


@pytest.mark.parametrize("op, inputs, call", [
    ({"AddTensor": {"alpha": I(3)}}, [A, Bf], lambda a, b: torch.add(a, b, alpha=3)),
    ({"AddTensor": {"alpha": F(0.5)}}, [A, Bf], lambda a, b: torch.add(a, b, alpha=0.5)),
    ({"AddScalar": {"other": F(1.25), "alpha": I(2)}}, [IA], lambda a: torch.add(a, 1.25, alpha=2)),
    ({"SubTensor": {"alpha": I(2)}}, [IA, IB], lambda a, b: torch.sub(a, b, alpha=2)),
    ({"SubScalar": {"other": I(4), "alpha": I(1)}}, [A], lambda a: torch.sub(a, 4)),
    ("MulTensor", [A, Bf], torch.mul),
    ({"MulScalar": {"other": B(True)}}, [IA], lambda a: torch.mul(a, 1)),
    ("DivTensor", [IA, IB], torch.div),
    ({"DivScalar": {"other": F(3.0)}}, [A], lambda a: torch.div(a, 3.0)),
    ("FmodTensor", [IA, IB], torch.fmod),
    ({"FmodScalar": {"other": F(1.5)}}, [A], lambda a: torch.fmod(a, 1.5)),
    ("RemainderTensor", [A, Bf], torch.remainder),
    ({"RemainderScalar": {"other": I(3)}}, [IA], lambda a: torch.remainder(a, 3)),
    ("PowTensorTensor", [np.abs(A), Bf], torch.pow),
    ({"PowTensorScalar": {"exponent": I(3)}}, [A], lambda a: torch.pow(a, 3)),
    ("Maximum", [A, Bf], torch.maximum),
    ("Minimum", [IA, IB], torch.minimum),
    ("WhereSelf", [A > 0, A, Bf], torch.where),
])
def test_binary_arithmetic_matches_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


@pytest.mark.parametrize("op, inputs, call", [
    *[(f"{k}Tensor", [IA, IB], getattr(torch, k.lower())) for k in ["Ne", "Eq", "Ge", "Le", "Gt", "Lt"]],
    *[({f"{k}Scalar": {"other": F(0.5)}}, [A], (lambda n: lambda a: getattr(torch, n)(a, 0.5))(k.lower()))
      for k in ["Ne", "Eq", "Ge", "Le", "Gt", "Lt"]],
    *[(f"Logical{k}", [A > 0, Bf > 0], getattr(torch, f"logical_{k.lower()}")) for k in ["Xor", "And", "Or"]],
    ("LogicalNot", [IA], torch.logical_not),
    *[(f"Bitwise{k}Tensor", [IA, IB], getattr(torch, f"bitwise_{k.lower()}")) for k in ["And", "Or", "Xor"]],
    *[({f"Bitwise{k}Scalar": {"other": I(6)}}, [IA], (lambda n: lambda a: getattr(torch, n)(a, 6))(f"bitwise_{k.lower()}"))
      for k in ["And", "Or", "Xor"]],
])
def test_comparison_logical_and_bitwise_operators_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


R = floats(3, 4, 5)


@pytest.mark.parametrize("op, inputs, call", [
    ({"AnyDim": {"dim": 1, "keepdim": True}}, [R > 1], lambda x: torch.any(x, 1, keepdim=True)),
    ({"Argmax": {"dim": None, "keepdim": False}}, [R], torch.argmax),
    ({"Argmin": {"dim": 2, "keepdim": False}}, [R], lambda x: torch.argmin(x, 2)),
    ({"Cumsum": {"dim": 1, "dtype": "Double"}}, [R], lambda x: torch.cumsum(x, 1, dtype=torch.float64)),
    ({"MaxDim": {"dim": 0, "keepdim": False}}, [R], lambda x: tuple(torch.max(x, 0))),
    ({"MinDim": {"dim": -1, "keepdim": True}}, [R], lambda x: tuple(torch.min(x, -1, keepdim=True))),
    ({"Amax": {"dim": [0, 2], "keepdim": False}}, [R], lambda x: torch.amax(x, [0, 2])),
    ({"Amin": {"dim": [], "keepdim": False}}, [R], lambda x: torch.amin(x, [])),
    ({"Mean": {"dtype": None}}, [R], torch.mean),
    ({"MeanDim": {"dim": [1], "keepdim": True, "dtype": None}}, [R], lambda x: torch.mean(x, [1], keepdim=True)),
    ({"SumDimIntList": {"dim": None, "keepdim": False, "dtype": "Double"}}, [R],
     lambda x: torch.sum(x, dtype=torch.float64)),
    ({"Prod": {"dtype": None}}, [ints(6, low=1, high=4)], torch.prod),
    ({"ProdDimInt": {"dim": 1, "keepdim": False, "dtype": None}}, [R], lambda x: torch.prod(x, 1)),
    ({"VarDim": {"dim": [2], "unbiased": False, "keepdim": False}}, [R], lambda x: torch.var(x, [2], unbiased=False)),
    ({"VarCorrection": {"dim": [1], "correction": None, "keepdim": True}}, [R],
     lambda x: torch.var(x, [1], correction=1.0, keepdim=True)),
    ({"VarCorrection": {"dim": None, "correction": I(0), "keepdim": False}}, [R], lambda x: torch.var(x, correction=0)),
    ({"VarMeanCorrection": {"dim": [0, 2], "correction": None, "keepdim": False}}, [R],
     lambda x: tuple(torch.var_mean(x, [0, 2], correction=1.0))),
    ("Min", [R], torch.min),
    ("Max", [IA], torch.max),
    ("Any", [R > 4], torch.any),
])
def test_reductions_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


@pytest.mark.parametrize("op, inputs, call", [
    ({"Sort": {"dim": 1, "descending": True}}, [R], lambda x: tuple(torch.sort(x, 1, descending=True))),
    ({"Topk": {"k": 2, "dim": -1, "largest": False, "sorted": True}}, [R],
     lambda x: tuple(torch.topk(x, 2, largest=False))),
    ({"Softmax": {"dim": 1, "half_to_float": False}}, [R], lambda x: torch._softmax(x, 1, False)),
    ({"LogSoftmax": {"dim": -1, "half_to_float": False}}, [R], lambda x: torch._log_softmax(x, -1, False)),
    ("Nonzero", [ints(3, 4, 2, low=-1, high=2)], torch.nonzero),
    ("Nonzero", [np.zeros((2, 3), np.float32)], torch.nonzero),
])
def test_sorting_and_softmax_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


V = floats(2, 3, 4)


@pytest.mark.parametrize("op, inputs, call", [
    ({"View": {"size": [6, 4]}}, [V], lambda x: x.view(6, 4)),
    ({"Permute": {"dims": [2, 0, 1]}}, [V], lambda x: x.permute(2, 0, 1)),
    ({"Expand": {"size": [5, 2, 3, 4], "implicit": False}}, [V], lambda x: x.expand(5, 2, 3, 4)),
    ({"AsStrided": {"size": [3, 2], "stride": [1, 4], "storage_offset": 2}}, [V],
     lambda x: torch.as_strided(x, [3, 2], [1, 4], 2)),
    ({"SqueezeDim": {"dim": 0}}, [floats(1, 3)], lambda x: x.squeeze(0)),
    ({"SqueezeDims": {"dim": [0, 2]}}, [floats(1, 3, 1)], lambda x: x.squeeze((0, 2))),
    ({"Unsqueeze": {"dim": -1}}, [V], lambda x: x.unsqueeze(-1)),
    ({"Flip": {"dims": [0, 2]}}, [V], lambda x: torch.flip(x, [0, 2])),
    ({"Roll": {"shifts": [1, -2], "dims": [1, 2]}}, [V], lambda x: torch.roll(x, [1, -2], [1, 2])),
    ({"PixelShuffle": {"upscale_factor": 2}}, [floats(1, 8, 2, 3)], lambda x: torch.pixel_shuffle(x, 2)),
    ({"ExpandCopy": {"size": [2, 2, 3, 4], "implicit": False}}, [V], lambda x: x.expand(2, 2, 3, 4)),
    ({"PermuteCopy": {"dims": [1, 0, 2]}}, [V], lambda x: x.permute(1, 0, 2)),
    ({"SqueezeCopyDim": {"dim": 1}}, [floats(3, 1)], lambda x: x.squeeze(1)),
    ("TCopy", [A], lambda x: x.t()),
    ({"TransposeCopyInt": {"dim0": 0, "dim1": 2}}, [V], lambda x: x.transpose(0, 2)),
    ({"UnsqueezeCopy": {"dim": 1}}, [V], lambda x: x.unsqueeze(1)),
    ({"ViewCopy": {"size": [-1]}}, [V], lambda x: x.reshape(-1)),
    ({"SelectInt": {"dim": 1, "index": -1}}, [V], lambda x: x.select(1, -1)),
    ({"SliceTensor": {"dim": 2, "start": 1, "end": None, "step": 2}}, [V], lambda x: x[:, :, 1::2]),
    ({"SliceCopyTensor": {"dim": 0, "start": None, "end": 1, "step": 1}}, [V], lambda x: x[:1]),
    ({"SelectCopyInt": {"dim": 0, "index": 1}}, [V], lambda x: x[1]),
    ({"SliceScatter": {"dim": 1, "start": 0, "end": 3, "step": 2}}, [V, floats(2, 2, 4)],
     lambda x, s: torch.slice_scatter(x, s, 1, 0, 3, 2)),
    ({"SelectScatter": {"dim": 2, "index": 3}}, [V, floats(2, 3)], lambda x, s: torch.select_scatter(x, s, 2, 3)),
])
def test_views_and_slices_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


@pytest.mark.parametrize("op, inputs, call", [
    ({"ToCopy": {"options": {"kind": "Double", "device": "Cpu"}, "non_blocking": False}}, [A],
     lambda x: x.to(torch.float64)),
    ({"ToCopy": {"options": {"kind": "Int", "device": "Cpu"}, "non_blocking": False}}, [A], lambda x: x.to(torch.int32)),
    ("LiftFreshCopy", [A], lambda x: x.clone()),
    ("Alias", [IA], lambda x: x),
    ("DetachCopy", [A], lambda x: x.detach()),
    ({"Copy": {"non_blocking": False}}, [np.zeros((3, 4), np.float16), A], lambda d, s: d.copy_(s)),
    ({"Copy": {"non_blocking": False}}, [np.zeros((3, 4), np.int32), A], lambda d, s: d.copy_(s)),
    ("Clone", [floats(1, 4)], lambda x: x.expand(3, 4)),
])
def test_copies_match_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


@pytest.mark.parametrize("op, inputs, call", [
    ({"Arange": {"end": I(7), "options": {"kind": "Int64", "device": "Cpu"}}}, [], lambda: torch.arange(7)),
    ({"ArangeStart": {"start": F(-1.5), "end": I(3), "options": CPU}}, [], lambda: torch.arange(-1.5, 3)),
    ({"ArangeStartStep": {"start": I(10), "end": I(0), "step": I(-3), "options": {"kind": "Double", "device": "Cpu"}}},
     [], lambda: torch.arange(10, 0, -3, dtype=torch.float64)),
    ({"Full": {"size": [2, 3], "fill_value": F(0.1), "options": CPU}}, [], lambda: torch.full((2, 3), 0.1)),
    ({"FullLike": {"fill_value": I(7), "options": {"kind": "Int", "device": "Cpu"}}}, [A],
     lambda x: torch.full_like(x, 7, dtype=torch.int32)),
    ({"FillScalar": {"value": F(2.5)}}, [IA], lambda x: torch.fill(x, 2.5)),
    ({"ScalarTensor": {"s": F(-3.25), "options": CPU}}, [], lambda: torch.scalar_tensor(-3.25)),
])
def test_creation_matches_torch(tmp_path, op, inputs, call):
    check(tmp_path, op, inputs, call)


def test_empty_kinds_give_their_shapes(tmp_path):
    (empty,) = run(tmp_path, {"EmptyMemoryFormat": {"size": [2, 3], "options": {"kind": "Int64", "device": "Cpu"}}},
                   [], [np.zeros((2, 3), np.int64)])
    assert empty.shape == (2, 3)
    # Column-major strides, laid out row-major for the output.
    (strided,) = run(tmp_path, {"EmptyStrided": {"size": [2, 3], "stride": [1, 2], "options": CPU}}, [],
                     [np.zeros((2, 3), np.float32)])
    assert strided.shape == (2, 3)


def test_random_kinds_give_their_shapes_and_ranges(tmp_path):
    (uniform,) = run(tmp_path, {"Rand": {"size": [64], "options": CPU}}, [], [np.zeros(64, np.float32)])
    assert ((uniform >= 0) & (uniform < 1)).all() and len(set(uniform.tolist())) > 32
    (normal,) = run(tmp_path, {"Randn": {"size": [2, 256], "options": {"kind": "Double", "device": "Cpu"}}}, [],
                    [np.zeros((2, 256), np.float64)])
    assert abs(normal.mean()) < 0.3 and 0.7 < normal.std() < 1.3
    (permutation,) = run(tmp_path, {"Randperm": {"n": 50, "options": {"kind": "Int64", "device": "Cpu"}}}, [],
                         [np.zeros(50, np.int64)])
    assert sorted(permutation.tolist()) == list(range(50))
    data = floats(1000)
    dropped, mask = run(tmp_path, {"NativeDropout": {"p": 0.25, "train": True}}, [data],
                        [np.zeros(1000, np.float32), np.zeros(1000, np.bool_)])
    assert (dropped[~mask] == 0).all()
    np.testing.assert_allclose(dropped[mask], data[mask] / 0.75, rtol=1e-6)
    assert 0.6 < mask.mean() < 0.9
    # Without `train` the dropout does not train: the input and an all-true mask.
    kept, all_true = run(tmp_path, {"NativeDropout": {"p": 0.25, "train": None}}, [data],
                         [np.zeros(1000, np.float32), np.zeros(1000, np.bool_)])
    assert kept.tobytes() == data.tobytes() and all_true.all()


def test_outputs_left_without_a_buffer_fail_the_probe(tmp_path):
    # A Gather with 32-bit indices computes its first output only.
    data, index = floats(3, 4), ints(3, 2, low=0, high=4)
    args = [json.dumps({"Gather": {"dim": 1, "sparse_grad": False}}), "2"]
    for k, array in enumerate([data, index]):
        np.ascontiguousarray(array).tofile(tmp_path / f"in{k}")
        args += [TYPES[array.dtype], str(tmp_path / f"in{k}"), "3,4" if k == 0 else "3,2"]
    args += ["Float32", "3,2", str(tmp_path / "out0"), "Float32", "3,2", str(tmp_path / "out1")]
    done = subprocess.run([str(PROBE), *args], capture_output=True, text=True, env={**os.environ, "OMP_NUM_THREADS": "1"})
    assert (done.returncode, done.stderr) == (1, "the operator gave 1 buffers for 2 outputs\n")
