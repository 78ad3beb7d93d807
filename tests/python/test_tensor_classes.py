"""The description classes: DataType and Axis, TensorDesc and Model, and the tensor
submodule's functions, with their arguments at the edges (keywords, and None where any object
is allowed)."""

import inspect
import re
import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr

D = nr.DataType
NO_NUMPY = "This type has no Numpy equivalent"
DT_WARNING = ("`DataType.numpy_dtype` is misleading (returns a scalar type object) and thus deprecated. "
              "Use `DataType.numpy` instead.")
TD_WARNING = ("`TensorDesc.numpy_dtype` is misleading (returns a scalar type object) and thus deprecated. "
              "Use `TensorDesc.dtype.numpy` instead.")


def tensor(name, shape, dtype, strides=None, axes=None, size=None):
    return (name, list(shape), dtype, strides, axes, size)


def model(inputs, outputs=()):
    return nr._test_support._model(list(inputs), list(outputs))


def test_members_values_and_texts():
    names = ["BFLOAT16", "BOOL", "DOUBLE_INT4", "FLOAT16", "FLOAT32", "FLOAT64", "FLOAT8E4M3", "FLOAT8E5M2", "INT16",
             "INT32", "INT4", "INT4_DECODED", "INT5", "INT64", "INT8", "INT9", "UINT8"]
    for value, name in enumerate(names):
        member = getattr(D, name)
        assert int(member) == value and repr(member) == str(member) == name
    axes = [("WIDTH", 0, "W"), ("HEIGHT", 1, "H"), ("CHANNEL", 2, "C"), ("BATCH", 3, "N"), ("WIDTH_OUTER", 4, "Wo"),
            ("HEIGHT_OUTER", 5, "Ho"), ("CHANNEL_OUTER", 6, "Co"), ("BATCH_OUTER", 7, "No"), ("GROUP", 8, "G"),
            ("GROUP_OUTER", 9, "Go"), ("UNKNOWN", -1, "?")]
    for name, value, text in axes:
        member = getattr(nr.Axis, name)
        assert int(member) == value and repr(member) == str(member) == text
    assert D.FLOAT32 is D.FLOAT32
    assert nr.Axis.__doc__ == "Axis of Tensor." and D.__doc__ == "Tensor data type."
    assert nr.Axis.__module__ == D.__module__ == nr.TensorDesc.__module__ == nr.Model.__module__ == "velmora.runtime"


def test_comparisons():
    assert nr.Axis.UNKNOWN == -1 and nr.Axis.UNKNOWN != 255
    assert D.FLOAT32 == 4 and 4 == D.FLOAT32 and D.FLOAT32 != 4.0
    assert D.BOOL == True  # noqa: E712 (a bool is an integer)
    assert D.FLOAT32 == np.int64(4)
    assert not (nr.Axis.WIDTH == D.BFLOAT16) and nr.Axis.WIDTH != D.BFLOAT16
    assert nr.Axis.WIDTH != "W"
    assert D(D.UINT8) == D.UINT8 and D(D.UINT8) is not D.UINT8
    with pytest.raises(TypeError):
        nr.Axis.WIDTH < nr.Axis.HEIGHT
    with pytest.raises(TypeError):
        {D.INT8: 1}
    with pytest.raises(TypeError, match="^No constructor defined for Axis$"):
        nr.Axis(0)


@pytest.mark.parametrize(
    "value, made",
    [(np.dtype(np.int64), D.INT64), (np.dtype("<i4"), D.INT32), (np.dtype(np.uint8), D.UINT8),
     (np.dtype(np.float64), D.FLOAT64), (np.dtype(np.int8), D.INT8), (np.dtype(np.int16), D.INT16),
     (np.dtype(np.float32), D.FLOAT32)],
)
def test_constructor_from_numpy_dtypes(value, made):
    assert D(value) == made and D(v=value) == made
    assert D(made.numpy) == made


@pytest.mark.parametrize(
    "value, error, text",
    [
        (np.dtype(">i4"), NotImplementedError, "This type is not yet supported by Velmora SDK"),
        (np.dtype(np.float16), NotImplementedError, "This type is not yet supported by Velmora SDK"),
        (np.dtype(np.bool_), NotImplementedError, "This type is not yet supported by Velmora SDK"),
        (np.dtype(np.uint16), NotImplementedError, "This type is not yet supported by Velmora SDK"),
        (np.dtype((np.int32, (2,))), NotImplementedError, "This type is not yet supported by Velmora SDK"),
        (np.float32, TypeError, None),
        ("int8", TypeError, None),
    ],
)
def test_constructor_refusals(value, error, text):
    with pytest.raises(error) as caught:
        D(value)
    if text is not None:
        assert str(caught.value) == text


def test_numpy_forms_and_deprecated_scalar_type():
    assert D.INT8.numpy == np.dtype(np.int8) and isinstance(D.INT64.numpy, np.dtype)
    for member in (D.BOOL, D.FLOAT16):
        with pytest.raises(ValueError, match=f"^{NO_NUMPY}$"):
            member.numpy
    with pytest.warns(FutureWarning) as caught:
        assert D.FLOAT64.numpy_dtype is np.float64
    assert [str(w.message) for w in caught] == [DT_WARNING]
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(FutureWarning):
            D.FLOAT64.numpy_dtype
    assert str(inspect.signature(D)) == "(v)"


def test_tensor_desc_members_and_text():
    m = model([tensor("images", (1, 3, 8, 8), D.UINT8, axes=[3, 2, 1, 0])],
              [tensor(None, (7,), D.FLOAT32), tensor('a"b\\', (), D.INT64)])
    images, seven, scalar = m.input(0), m.output(0), m.output(1)
    assert repr(images) == str(images) == (
        'TensorDesc(name="images", shape=(1, 3, 8, 8), dtype=UINT8, format=NCHW, size=192, len=192)')
    assert repr(seven) == "TensorDesc(shape=(7,), dtype=FLOAT32, format=?, size=28, len=7)"
    assert repr(scalar) == 'TensorDesc(name="a\\"b\\\\", shape=(), dtype=INT64, format=, size=8, len=1)'
    assert (images.name, images.ndim, images.shape, images.size, images.length) == ("images", 4, (1, 3, 8, 8), 192, 192)
    assert images.dim(1) == 3 and images.axis(0) == nr.Axis.BATCH and images.stride(0) == 192
    assert images.dtype == D.UINT8 and images.dtype is not images.dtype
    assert seven.name is None and seven.axis(0) == nr.Axis.UNKNOWN
    assert (scalar.ndim, scalar.shape, scalar.length, scalar.format) == (0, (), 1, "")
    for method in (scalar.dim, scalar.axis, scalar.stride):
        with pytest.raises(IndexError, match="^dimension out of range$"):
            method(0)
    with pytest.raises(OverflowError):
        images.dim(-1)
    with pytest.raises(TypeError, match="^argument 'idx': "):
        images.dim("0")
    with pytest.raises(TypeError, match="^No constructor defined for TensorDesc$"):
        nr.TensorDesc()
    assert str(inspect.signature(nr.TensorDesc.stride)) == "(self, /, idx)"
    assert nr.TensorDesc.stride.__doc__ == "Stride of i-th dimension."
    assert nr.TensorDesc.__doc__ == "Tensor description including dimension, shape, and data type."


def test_each_dimension_reports_its_own_stride_also_when_kinds_repeat():
    desc = model([tensor("x", (2, 3, 4), D.FLOAT32)]).input(0)
    assert desc.format == "???"
    assert [desc.stride(i) for i in range(3)] == [12, 4, 1]
    gapped = model([tensor("x", (2, 3), D.FLOAT32, strides=[4, 1], axes=[1, 0], size=32)]).input(0)
    assert [gapped.stride(i) for i in range(2)] == [4, 1] and gapped.size == 32


@pytest.mark.parametrize("stride, reported",
                         [(-3, 3), (-(2**63) + 1, 2**63 - 1), (-(2**63), 2**63), (2**63 - 1, 2**63 - 1)])
def test_a_stride_is_reported_by_its_magnitude(stride, reported):
    desc = model([tensor("x", (2, 3), D.FLOAT32, strides=[stride, 1], axes=[1, 0], size=24)]).input(0)
    assert desc.stride(0) == reported


def test_tensor_desc_numpy_dtype_warns_twice():
    desc = model([tensor("x", (2,), D.INT32), tensor("h", (2,), D.FLOAT16)])
    with pytest.warns(FutureWarning) as caught:
        assert desc.input(0).numpy_dtype is np.int32
    assert [str(w.message) for w in caught] == [TD_WARNING, DT_WARNING]
    with pytest.warns(FutureWarning), pytest.raises(ValueError, match=f"^{NO_NUMPY}$"):
        desc.input(1).numpy_dtype


def test_model_members_and_summary(capsys):
    m = model([tensor("x", (2,), D.INT8), tensor("y", (1,), D.FLOAT64)],
              [tensor("a", (2,), D.INT8), tensor("b", (), D.UINT8)])
    assert (m.input_num, m.output_num) == (2, 2)
    inputs = m.inputs()
    assert [d.name for d in inputs] == ["x", "y"] and inputs[0] is not m.inputs()[0]
    assert [d.name for d in m.outputs()] == ["a", "b"]
    with pytest.raises(IndexError, match="^list index in of input tensors$"):
        m.input(2)
    with pytest.raises(IndexError, match="^list index out of input tensors$"):
        m.output(2)
    with pytest.raises(OverflowError):
        m.input(-1)
    summary = (
        "Inputs:\n"
        '{0: TensorDesc(name="x", shape=(2,), dtype=INT8, format=?, size=2, len=2), '
        '1: TensorDesc(name="y", shape=(1,), dtype=FLOAT64, format=?, size=8, len=1)}\n'
        "Outputs:\n"
        '{0: TensorDesc(name="a", shape=(2,), dtype=INT8, format=?, size=2, len=2), '
        '1: TensorDesc(name="b", shape=(), dtype=UINT8, format=, size=1, len=1)}')
    assert m.summary() == summary
    assert m.print_summary() is None
    assert capsys.readouterr().out == summary + "\n"
    assert model([]).summary() == "Inputs:\n{}\nOutputs:\n{}"
    assert str(inspect.signature(nr.Model.input)) == "(self, /, idx)"
    assert nr.Model.output.__doc__ == "Returns tensor description of i-th output tensor of Model."
    with pytest.raises(TypeError, match="^No constructor defined for Model$"):
        nr.Model()


def test_tensor_submodule():
    t = nr.tensor
    assert t.__all__ == ["Axis", "DataType", "TensorDesc", "Tensor", "TensorArray", "numpy_dtype", "rand", "zeros"]
    for name in ("Axis", "DataType", "TensorDesc", "Tensor", "TensorArray"):
        assert getattr(t, name) is getattr(nr, name) is getattr(nr.sync, name)
    assert nr.model.Model is nr.Model is nr.sync.Model
    for function in (t.numpy_dtype, t.rand, t.zeros):
        assert str(inspect.signature(function)) == "(value)"
        assert function.__module__ == "tensor"
    namespace = {}
    exec("from velmora.native_runtime.tensor import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(t.__all__)


@pytest.mark.parametrize("shape, dtype, text", [
    ((2**40,), D.FLOAT32, "4 TiB for a tensor of shape [1099511627776] float32"),
    ((3, 2**39), D.INT8, "1.5 TiB for a tensor of shape [3, 549755813888] int8"),
])
def test_arrays_too_large_for_memory_raise_memory_error_naming_their_size(shape, dtype, text):
    (desc,) = model([tensor("x", shape, dtype)]).inputs()
    for function in (nr.tensor.rand, nr.tensor.zeros):
        with pytest.raises(MemoryError, match=f"^cannot allocate {re.escape(text)}$"):
            function(desc)


def test_zeros_and_rand():
    m = model([tensor("x", (1, 3, 224, 224), D.FLOAT32), tensor("i", (4096,), D.INT8), tensor("s", (), D.INT64),
               tensor("g", (2, 3), D.FLOAT32, strides=[4, 1], size=32), tensor("b", (2,), D.BFLOAT16)])
    x, i, s, g, b = m.inputs()
    zeros = nr.tensor.zeros(x)
    assert zeros.dtype == np.float32 and zeros.shape == (1, 3, 224, 224) and zeros.flags.c_contiguous
    assert not zeros.any()
    values = nr.tensor.rand(x)
    assert values.dtype == np.float32 and values.flags.c_contiguous and values.flags.writeable
    assert values.min() >= 0 and values.max() < 1 and len(np.unique(values)) > 1000
    assert not np.array_equal(values, nr.tensor.rand(x))
    spread = nr.tensor.rand(i)
    assert spread.dtype == np.int8 and spread.min() < -100 and spread.max() > 100
    assert nr.tensor.rand(s).shape == () and nr.tensor.zeros(s).shape == ()
    assert nr.tensor.rand(g).shape == (2, 3) and nr.tensor.rand(g).flags.c_contiguous
    for function in (nr.tensor.rand, nr.tensor.zeros):
        with pytest.raises(TypeError, match="^bad array type: got BFLOAT16$"):
            function(b)
        with pytest.raises(TypeError, match="value"):
            function(D.FLOAT32)


def test_zeros_and_rand_of_an_element_count_past_64_bits_are_fatal():
    (huge,) = model([tensor("h", (2**32, 2**31), D.INT8, size=1)]).inputs()
    for function in (nr.tensor.rand, nr.tensor.zeros):
        with pytest.raises(BaseException) as caught:
            function(huge)
        assert type(caught.value).__name__ == "FatalError"
        assert str(caught.value) == "the element count of (4294967296, 2147483648) does not fit in 64 bits"


def test_numpy_dtype_function():
    f = nr.tensor.numpy_dtype
    with pytest.warns(FutureWarning) as caught:
        assert f(D.INT64) is np.int64
    assert len(caught) == 1
    assert f(np.zeros(2, np.float32)) == np.dtype(np.float32)
    assert f(np.float32(1)) == np.dtype(np.float32)
    with pytest.raises(TypeError) as error:
        f(1.0)
    assert str(error.value) == ""
    half = model([tensor("h", (1,), D.FLOAT16)]).input(0)
    with pytest.warns(FutureWarning) as caught, pytest.raises(ValueError, match=f"^{NO_NUMPY}$"):
        f(half)
    assert [str(w.message) for w in caught] == [TD_WARNING, DT_WARNING]


# Arguments at the edges: keywords, and None where any object is allowed.
M = model([tensor("a", (2, 3), D.FLOAT32)], [tensor("out", (2,), D.INT8)])
DESC = M.input(0)
Tensor = nr._test_support._legacy_objects()[0]


@pytest.mark.parametrize(
    "method, answer",
    [(DESC.dim, 3), (DESC.axis, nr.Axis.UNKNOWN), (DESC.stride, 1), (M.input, None), (M.output, None)],
)
def test_index_methods_take_idx_by_keyword_and_refuse_none_as_a_conversion(method, answer):
    by_keyword = method(idx=1 if answer is not None else 0)
    if answer is None:
        assert isinstance(by_keyword, nr.TensorDesc)
    else:
        assert by_keyword == answer and method(idx=1) == method(1)
    with pytest.raises(TypeError, match="^argument 'idx': 'NoneType' object cannot be interpreted as an integer$"):
        method(None)
    with pytest.raises(TypeError, match="^argument 'idx': "):
        method(idx="0")


@pytest.mark.parametrize("member", [nr.Axis.WIDTH, nr.Axis.UNKNOWN, D.BFLOAT16, D.UINT8])
def test_members_compare_with_none_as_with_any_other_object(member):
    assert (member == None) is False  # noqa: E711 (the comparison itself is tested)
    assert (member != None) is True  # noqa: E711
    assert member in [None, member] and None not in [member]


def test_data_type_of_none_is_a_conversion_error_naming_v():
    with pytest.raises(TypeError, match="^argument 'v': 'NoneType' object cannot be converted to 'numpy.dtype'$"):
        D(None)


def test_numpy_dtype_of_a_legacy_tensor_is_its_scalar_type():
    legacy = np.zeros(3, np.int16).view(Tensor)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert nr.tensor.numpy_dtype(legacy) is np.int16
        assert nr.tensor.numpy_dtype(value=np.zeros(3, np.int16)) == np.dtype(np.int16)


def test_tensor_functions_given_none():
    with pytest.raises(TypeError) as caught:
        nr.tensor.numpy_dtype(None)
    assert str(caught.value) == ""
    for function in (nr.tensor.rand, nr.tensor.zeros):
        with pytest.raises(TypeError, match="^argument 'value': expected TensorDesc, got NoneType$"):
            function(value=None)
