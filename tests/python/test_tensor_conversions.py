"""Python values into host buffers by a model's input descriptions and back into numpy
arrays: what is accepted, the errors with their exact texts, and the layouts in between; at the
edges, the array's own strides, None as a value, and dicts of named inputs that change while
they are read."""

import ctypes
import inspect
import os
import pathlib

import numpy as np
import pytest

import velmora.native_runtime as nr

D = nr.DataType
ARRAY = "<class 'numpy.ndarray'>"
ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))


def tensor(name, shape, dtype, strides=None, axes=None, size=None):
    return (name, list(shape), dtype, strides, axes, size)


def model(*inputs):
    return nr._test_support._model(list(inputs), [])


def through(m, values):
    return nr._test_support.pass_through_inputs(m, values, False)


def buffer_of(array, count):
    """The `count` elements of the host buffer behind an output array, from its first one."""
    address = array.__array_interface__["data"][0]
    return np.ctypeslib.as_array((ctypes.c_float * count).from_address(address)).copy()


ONE = model(tensor("x", (224,), D.FLOAT32))
TWO = model(tensor("a", (2,), D.FLOAT32), tensor("b", (2,), D.FLOAT32))
SCALARS = model(tensor("f", (), D.FLOAT32))


def generator_of_three():
    for _ in range(3):
        yield np.zeros(2, np.float32)


@pytest.mark.parametrize(
    "m, values, given",
    [
        (ONE, np.arange(224, dtype=np.float32), "bare array"),
        (ONE, [np.arange(224, dtype=np.float32)], "list of one"),
        (ONE, np.arange(224, dtype=np.float32).reshape(1, 224), "one row of a bare array"),
        (TWO, (np.ones(2, np.float32), np.zeros(2, np.float32)), "tuple"),
        (SCALARS, 3.5, "Python float"),
        (SCALARS, np.array(3, np.int64), "0-d array of another dtype, read as a scalar"),
        (SCALARS, np.array(2.5, np.float32), "0-d array"),
    ],
)
def test_accepted_values(m, values, given):
    outputs = through(m, values)
    expected = values if isinstance(values, (list, tuple)) else [values]
    assert len(outputs) == len(expected), given
    for output, value, desc in zip(outputs, expected, m.inputs()):
        assert output.shape == desc.shape and output.dtype == desc.dtype.numpy
        np.testing.assert_array_equal(output, np.asarray(value, output.dtype).reshape(desc.shape))


def test_scalars_of_integer_inputs():
    m = model(tensor("i", (), D.INT32), tensor("u", (), D.UINT8), tensor("l", (), D.INT64))
    assert [int(v) for v in through(m, [-7, np.uint8(255), 2**62])] == [-7, 255, 2**62]


@pytest.mark.parametrize(
    "m, values, error, text",
    [
        (ONE, np.zeros((1, 224), np.int64), TypeError, f"expected FLOAT32 or its array, got {ARRAY} of int64"),
        (ONE, np.zeros((3, 224), np.float32), ValueError, "3 input tensor(s) are given, expected 1"),
        (TWO, [np.zeros(2, np.float32)] * 3, ValueError, "3 input tensor(s) are given, expected 2"),
        (TWO, generator_of_three(), ValueError, "more than 2 input tensor(s) are given"),
        (TWO, np.zeros((1, 2), np.float32), ValueError, "1 input tensor(s) are given, expected 2"),
        (TWO, 1.5, TypeError, "'float' object is not iterable"),
        # Iterating a bare array of the wrong shape counts its rows: the count error wins.
        (ONE, np.zeros(223, np.float32), ValueError, "223 input tensor(s) are given, expected 1"),
        (ONE, [np.zeros(223, np.float32)], ValueError, "mismatching dimension: expected (224,)) got (223,)"),
        (ONE, [np.zeros((2, 112), np.float32)], ValueError, "bad number of dimensions: expected 1, got 2"),
        (ONE, [np.arange(224, dtype=np.float32)[::-1]], ValueError, "negative strides are not yet supported"),
        (model(tensor("u", (), D.UINT8)), 300, TypeError, "expected UINT8 or its array, got <class 'int'>"),
        (model(tensor("i", (), D.INT32)), 3.0, TypeError, "expected INT32 or its array, got <class 'float'>"),
        (model(tensor("l", (2,), D.INT64)), 1, TypeError, "expected INT64 or its array, got <class 'int'>"),
        (model(tensor("f", (2,), D.FLOAT32)), np.array(1, np.int64), TypeError,
         f"expected FLOAT32 or its array, got {ARRAY} of int64"),
        (model(tensor("f", (2,), D.FLOAT32)), [[1.0, 2.0]], TypeError,
         "expected FLOAT32 or its array, got <class 'list'>"),
        (model(tensor("h", (2,), D.FLOAT16)), [np.zeros(2, np.float16)], TypeError, "bad array type: got FLOAT16"),
        (model(tensor("b", (2,), D.BOOL)), [[1, 0]], TypeError, "bad array type: got BOOL"),
    ],
)
def test_refused_values(m, values, error, text):
    with pytest.raises(error) as caught:
        through(m, values)
    assert str(caught.value) == text


def test_views_that_cannot_serve():
    raw = np.zeros(4 * 3 + 1, np.uint8)
    odd = raw[1:].view(np.float32)
    with pytest.raises(BufferError, match="^buffer contents are insufficiently aligned for f32$"):
        through(model(tensor("x", (3,), D.FLOAT32)), [odd])
    records = np.zeros(3, dtype=[("a", np.float32), ("b", np.int16)])
    with pytest.raises(ValueError, match="^non-aligned strides are not yet supported$"):
        through(model(tensor("x", (3,), D.FLOAT32)), [records["a"]])
    big_endian = np.zeros(3, ">f4")
    with pytest.raises(TypeError, match=f"^expected FLOAT32 or its array, got {ARRAY} of >f4$"):
        through(model(tensor("x", (3,), D.FLOAT32)), [big_endian])


def test_torch_tensors_pass_through_numpy():
    torch = pytest.importorskip("torch")
    m = model(tensor("x", (2, 3), D.FLOAT32))
    np.testing.assert_array_equal(through(m, torch.ones(2, 3))[0], np.ones((2, 3), np.float32))
    with pytest.raises(TypeError, match="^expected FLOAT32 or its array, got <class 'torch.Tensor'>$"):
        through(m, [torch.ones(2, 3, dtype=torch.float64)])


def test_layouts_on_the_way_through():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    # Any non-negative strides in: a transposed copy comes back in the described layout.
    transposed = np.ascontiguousarray(x.T).T
    (out,) = through(model(tensor("x", (2, 3), D.FLOAT32)), transposed)
    np.testing.assert_array_equal(out, x)
    assert out.strides == (12, 4)
    # Rows four elements apart: the gaps are zeros, not what the allocation held.
    (gapped,) = through(model(tensor("x", (2, 3), D.FLOAT32, strides=[4, 1], size=36)), x[:, :])
    np.testing.assert_array_equal(gapped, x)
    assert gapped.strides == (16, 4)
    np.testing.assert_array_equal(buffer_of(gapped, 9), [0, 1, 2, 0, 3, 4, 5, 0, 0])
    # A buffer longer than its elements: the tail is zeros too.
    (tailed,) = through(model(tensor("x", (3,), D.FLOAT32, size=20)), np.array([1, 2, 3], np.float32))
    np.testing.assert_array_equal(buffer_of(tailed, 5), [1, 2, 3, 0, 0])
    # A backward axis: the buffer holds the elements in reverse.
    (backward,) = through(model(tensor("x", (3,), D.FLOAT32, strides=[-1], size=12)), np.array([1, 2, 3], np.float32))
    np.testing.assert_array_equal(backward, [1, 2, 3])
    # A sliced input with a step.
    stepped = np.arange(12, dtype=np.int16)[::3]
    np.testing.assert_array_equal(through(model(tensor("x", (4,), D.INT16)), stepped)[0], stepped)


@pytest.mark.parametrize(
    "shape, strides, size, fits",
    [
        # Row-major strides (0, 1) reach no further than the first element.
        ((3, 0), None, 0, True),
        # Row-major strides (3, 1): the axis of length 3 reaches element 2, so a buffer of two
        # elements holds it, and one of none does not.
        ((0, 3), None, 8, True),
        ((0, 3), None, 0, False),
        ((0, 3), [1, 100], 800, True),
        ((0, 3), [1, 100], 4, False),
    ],
)
def test_layouts_with_an_empty_axis_still_lie_in_the_buffer(shape, strides, size, fits):
    m = model(tensor("x", shape, D.FLOAT32, strides=strides, size=size))
    if fits:
        (empty,) = through(m, np.zeros(shape, np.float32))
        assert empty.shape == shape
        return
    with pytest.raises(BaseException) as caught:
        through(m, np.zeros(shape, np.float32))
    assert type(caught.value).__name__ == "FatalError"
    assert str(caught.value) == "bad shape and/or strides: the layout reaches past the buffer"


def test_layouts_of_models_called_in_turn_stay_their_own():
    # Each model keeps the placement of its layout: calls that alternate between layouts, with a
    # refused call between them, each get their own.
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    gapped = model(tensor("x", (2, 3), D.FLOAT32, strides=[4, 1], size=36))
    backward = model(tensor("x", (3,), D.FLOAT32, strides=[-1], size=12))
    tailed = model(tensor("x", (3,), D.FLOAT32, size=20))
    for _ in range(3):
        (out,) = through(gapped, x)
        np.testing.assert_array_equal(buffer_of(out, 9), [0, 1, 2, 0, 3, 4, 5, 0, 0])
        with pytest.raises(ValueError) as refused:
            through(backward, [x.ravel()])
        assert str(refused.value) == "mismatching dimension: expected (3,)) got (6,)"
        (out,) = through(backward, x[0])
        np.testing.assert_array_equal(out, x[0])
        np.testing.assert_array_equal(buffer_of(out[::-1], 3), [2, 1, 0])
        (out,) = through(tailed, x[1])
        np.testing.assert_array_equal(buffer_of(out, 5), [3, 4, 5, 0, 0])


class DerivedArray(np.ndarray):
    """An array of a derived class, which may export a view of its own: read through numpy's
    buffer protocol, where a plain array is read from its own fields."""


def test_plain_and_derived_arrays_arrive_alike():
    x = np.arange(6, dtype=np.float32).reshape(2, 1, 3)
    # Laid out column by column, so that the copy walks the array's strides.
    m = model(tensor("x", (2, 1, 3), D.FLOAT32, strides=[1, 1, 2]))
    for given, array in [
        ("plain", x),
        ("derived", x.view(DerivedArray)),
        ("an equal dtype that is not numpy's shared one", x.view(np.dtype(np.float32, metadata={"unit": "m"}))),
        ("a length-one axis with a stride of its own", np.lib.stride_tricks.as_strided(x, x.shape, (12, 1000, 4))),
        ("transposed", np.ascontiguousarray(x.T).T),
    ]:
        (out,) = through(m, array)
        np.testing.assert_array_equal(out, x, err_msg=given)
        assert out.strides == (4, 4, 8), given


@pytest.mark.parametrize(
    "shape, strides, size, meet",
    [
        # Interleaved axes that keep apart: (3, 2) over (2, 3) lies at 0 2 4 and 3 5 7.
        ((3, 2), [2, 3], 32, False),
        ((4, 2), [2, 3], 40, False),
        ((3, 2), [-2, 3], 32, False),
        # (3, 0) and (0, 2) both lie at 6; equal strides and a zero stride meet at once.
        ((4, 3), [2, 3], 52, True),
        ((2, 2), [1, 1], 12, True),
        ((2,), [0], 4, True),
    ],
)
def test_layouts_are_refused_only_where_two_indices_meet(shape, strides, size, meet):
    x = np.arange(np.prod(shape), dtype=np.float32).reshape(shape)
    m = model(tensor("x", shape, D.FLOAT32, strides=strides, size=size))
    if meet:
        with pytest.raises(BaseException) as caught:
            through(m, x)
        assert type(caught.value).__name__ == "FatalError"
        assert str(caught.value) == "bad shape and/or strides: two indices address one element"
    else:
        (out,) = through(m, x)
        np.testing.assert_array_equal(out, x)
        assert out.strides == tuple(4 * stride for stride in strides)


def test_int8_and_uint8_are_byte_copies_and_outputs_are_writable_arrays():
    m = model(tensor("i", (3,), D.INT8), tensor("u", (3,), D.UINT8))
    signed, unsigned = through(m, [np.array([-1, 0, 1], np.int8), np.array([255, 0, 1], np.uint8)])
    assert signed.tobytes() == unsigned.tobytes()
    assert signed.flags.writeable and not signed.flags.owndata
    signed[0] = 5
    assert signed[0] == 5


def test_pass_through_arguments():
    with pytest.raises(TypeError, match="^argument 'model': "):
        nr._test_support.pass_through_inputs(object(), [], False)
    assert str(inspect.signature(nr._test_support.pass_through_inputs)) == "(model, values, compat)"
    assert nr._test_support.__all__ == ["ERROR_MSG", "WARNING_MSG", "warn", "warn_async", "error", "error_async",
                                        "next_close_should_fail", "pass_through_inputs", "sleep_then_return"]


def test_views_are_released_whether_copied_or_dropped():
    a = np.zeros(2, np.float32)
    with pytest.raises(TypeError):
        through(TWO, [a, np.zeros(2, np.int8)])  # a's producer is dropped
    a.resize(4)
    b = np.zeros(2, np.float32)
    through(TWO, [b, b])  # b's producers are copied
    b.resize(4)



def test_large_arrays_arrive_whole():
    x = np.random.default_rng(7).random((1100, 1000), dtype=np.float32)  # past the size copied in blocks
    for size in (None, x.nbytes + 100):
        (out,) = through(model(tensor("x", x.shape, D.FLOAT32, size=size)), x)
        np.testing.assert_array_equal(out, x)


@pytest.fixture
def runner(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()
    with nr.sync.Runtime() as runtime:
        with runtime.create_runner(b"add_one") as made:
            yield made


ONE_ELEMENT = nr._test_support._model([tensor("x", (1,), D.FLOAT32)], [tensor("out", (2,), D.INT8)])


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
        through(ONE_ELEMENT, [array])
    assert str(caught.value) == text


class ClaimsToBeAnArray:
    """Answers the instance test for numpy's array class through `__class__`, with no array's
    fields behind it."""

    @property
    def __class__(self):
        return np.ndarray


class ClaimsWithADtype(ClaimsToBeAnArray):
    dtype = np.dtype(np.float32)


@pytest.mark.parametrize(
    "value, error, text",
    [
        (ClaimsToBeAnArray(), AttributeError, "'ClaimsToBeAnArray' object has no attribute 'dtype'"),
        (ClaimsWithADtype(), TypeError, f"expected FLOAT32 or its array, got {ClaimsWithADtype!r} of float32"),
    ],
)
def test_a_value_that_only_claims_the_array_class_is_no_array(value, error, text):
    assert isinstance(value, np.ndarray)
    with pytest.raises(error) as caught:
        through(ONE_ELEMENT, value)
    assert str(caught.value) == text


def test_none_is_a_value_like_any_other():
    with pytest.raises(TypeError, match="^expected FLOAT32 or its array, got <class 'NoneType'>$"):
        through(ONE_ELEMENT, None)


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
