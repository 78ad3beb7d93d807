"""Arguments at the edges of the description classes and of the input conversion: keywords and
None where any object is allowed, the array's own strides, and dicts of named inputs that
change while they are read."""

import os
import pathlib
import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr

D = nr.DataType
ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
Tensor = nr._test_support._legacy_objects()[0]


def tensor(name, shape, dtype):
    return (name, list(shape), dtype, None, None, None)


def model(*inputs):
    return nr._test_support._model(list(inputs), [tensor("out", (2,), D.INT8)])


def through(m, values):
    return nr._test_support.pass_through_inputs(m, values, False)


@pytest.fixture
def runner(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()
    with nr.sync.Runtime() as runtime:
        with runtime.create_runner(b"add_one") as made:
            yield made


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


ONE = model(tensor("x", (1,), D.FLOAT32))


@pytest.mark.parametrize(
    "array, error, text",
    [
        # numpy's buffer view shows a length-1 axis with a stride of its own choosing: the
        # array's own strides decide.
        (np.zeros(1, np.float32)[::-1], ValueError, "negative strides are not yet supported"),
        (np.zeros(1, dtype=[("a", np.uint16), ("b", np.float32)])["b"], ValueError,
         "non-aligned strides are not yet supported"),
        # The axes are tested before the view is taken.
        (np.zeros(2, np.float32)[::-1], ValueError, "mismatching dimension: expected (1,)) got (2,)"),
    ],
)
def test_the_arrays_own_strides_are_tested(array, error, text):
    with pytest.raises(error) as caught:
        through(ONE, [array])
    assert str(caught.value) == text


def test_none_is_a_value_like_any_other():
    with pytest.raises(TypeError, match="^expected FLOAT32 or its array, got <class 'NoneType'>$"):
        through(ONE, None)


def test_none_given_to_a_runner(runner):
    with pytest.raises(TypeError, match="^expected UINT8 or its array, got <class 'NoneType'>$"):
        runner.run(None)


def test_names_that_are_no_utf8_are_refused_with_the_encoding_error(runner):
    with pytest.raises(UnicodeEncodeError):
        runner.run_with(["y"], {"\ud800": np.zeros(4, np.uint8)})
    with pytest.raises(UnicodeEncodeError):
        runner.run_with(["\ud800"], {"x": np.zeros(4, np.uint8)})


def test_a_dict_changed_by_a_value_while_it_is_read(runner):
    inputs = {}

    class Emptying:
        def __array__(self, dtype=None, copy=None):
            inputs.clear()
            return np.zeros(4, np.float64)

    class Growing:
        def __array__(self, dtype=None, copy=None):
            inputs["w"] = 1
            return np.zeros(4, np.uint8)

    # The value stays alive while its error is written, although the dict let go of it.
    inputs["x"] = Emptying()
    with pytest.raises(TypeError, match="^expected UINT8 or its array, got <class '.*Emptying'>$"):
        runner.run_with(["y"], inputs)
    inputs["x"] = Growing()
    with pytest.raises(BaseException, match="^dictionary changed size during iteration$") as caught:
        runner.run_with(["y"], inputs)
    assert type(caught.value).__name__ == "FatalError"
