"""Arguments at the edges of the description classes and the tensor functions: keywords and
None where any object is allowed."""

import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr

D = nr.DataType
Tensor = nr._test_support._legacy_objects()[0]


def tensor(name, shape, dtype):
    return (name, list(shape), dtype, None, None, None)


def model(*inputs):
    return nr._test_support._model(list(inputs), [tensor("out", (2,), D.INT8)])


M = model(tensor("a", (2, 3), D.FLOAT32))
DESC = M.input(0)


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
