"""The legacy output classes: named `Tensor` views of output arrays, the `TensorArray` list that
holds them, and the decorator of positional arguments."""

import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr

D = nr.DataType
Tensor, TensorArray, wrap_deprecated_positional_args = nr._test_support._legacy_objects()


def model(*inputs):
    return nr._test_support._model([(name, list(shape), dtype, None, None, None) for name, shape, dtype in inputs],
                                   [])


def compat(m, values):
    return nr._test_support.pass_through_inputs(m, values, True)


def test_compat_results_are_a_tensor_array_of_named_tensors():
    x = np.arange(6, dtype=np.float32).reshape(2, 3)
    y = np.array([1, 2], np.int32)
    results = compat(model(("x", (2, 3), D.FLOAT32), (None, (2,), D.INT32)), [x, y])
    assert type(results) is TensorArray and len(results) == 2
    named, unnamed = results
    assert type(named) is Tensor and type(unnamed) is Tensor
    assert named._tensor_name == "x" and not hasattr(unnamed, "_tensor_name")
    assert repr(named) == 'Tensor(name="x", shape=(2, 3), dtype=FLOAT32)'
    assert repr(unnamed) == "Tensor(shape=(2,), dtype=INT32)"
    assert named.dtype == D.FLOAT32 and named.numpy_dtype is np.float32
    assert named == x and not (named == x[:1])
    assert (named == x.T) is False  # one answer, not an element-wise array


def test_views_copies_and_slices_of_a_tensor():
    (t,) = compat(model(("t", (4,), D.FLOAT32)), [np.arange(4, dtype=np.float32)])
    assert t[1:]._tensor_name == "t"
    view, copy = t.view(), t.numpy()
    assert type(view) is np.ndarray and type(copy) is np.ndarray
    assert np.shares_memory(view, t) and not np.shares_memory(copy, t)
    t.copy_from(7)
    assert view.tolist() == [7, 7, 7, 7] and copy.tolist() == [0, 1, 2, 3]
    t.copy_from(np.array([1, 2, 3, 4], np.int64))
    assert t.view().tolist() == [1, 2, 3, 4]


def test_a_tensor_array_converts_what_it_is_given():
    a, b = np.zeros(2), np.ones(2)
    kept = TensorArray([a, b])
    assert kept[0] is a and kept[1] is b and not kept.is_empty() and TensorArray().is_empty()
    array = TensorArray()
    same = array
    array.append(a)
    array.extend([b])
    array += [a]
    array.insert(0, b)
    array[1] = b
    array[2:3] = [a, a]
    assert same is array and len(array) == 5
    assert all(type(item) is Tensor for item in array)
    assert [item.tolist() for item in array] == [[1, 1], [1, 1], [0, 0], [0, 0], [0, 0]]
    plain, copies = array.view(), array.numpy()
    assert type(plain) is list and all(type(item) is np.ndarray for item in plain + copies)
    assert np.shares_memory(plain[2], a) and not np.shares_memory(copies[2], a)
    tensor = array[0]
    array.append(tensor)  # already a legacy tensor: kept as it is
    assert array[-1] is tensor


def test_a_tensor_array_takes_every_element_before_it_grows():
    array = TensorArray()
    sizes = []

    def watched(items):
        for item in items:
            sizes.append(len(array))
            yield item

    for grow in (array.extend, array.__iadd__):
        grow(watched([np.zeros(1), np.ones(1)]))
    assert sizes == [0, 0, 2, 2]
    # So an array extended with itself doubles (it grew for ever).
    for grow in (lambda a: a.extend(a), lambda a: a.__iadd__(a), lambda a: a.__setitem__(slice(1, 1), a)):
        array = TensorArray()
        array.extend([np.zeros(1), np.ones(1)])
        grow(array)
        assert len(array) == 4 and all(type(item) is Tensor for item in array)


def create(model, device=None, worker_num=None):
    """The creating call."""
    if model == "bad":
        raise ValueError("refused")
    return (model, device, worker_num)


@pytest.mark.parametrize("args, kwargs, warned", [
    (("m",), {}, False),
    (("m",), {"device": "npu0"}, False),
    (("m", "npu0"), {}, True),
    (("m", "npu0", 2), {}, True),
])
def test_the_wrapper_warns_of_positional_arguments_after_the_call(args, kwargs, warned):
    wrapped = wrap_deprecated_positional_args(create)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert wrapped(*args, **kwargs) == create(*args, **kwargs)
    assert [(w.category, str(w.message)) for w in caught] == (
        [(FutureWarning, "Positional arguments except for `model` are deprecated.")] if warned else [])


def test_the_wrapper_keeps_the_wrapped_names_and_adds_no_warning_to_an_error():
    wrapped = wrap_deprecated_positional_args(create)
    assert (wrapped.__name__, wrapped.__qualname__, wrapped.__module__, wrapped.__doc__) == (
        "create", "create", __name__, "The creating call.")
    assert wrap_deprecated_positional_args(nr.create_runner).__text_signature__ == nr.create_runner.__text_signature__
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(ValueError, match="refused"):
            wrapped("bad", "npu0")
    assert caught == []


E = nr.errors
BUSY = "runtime error: All NPU device is busy: "


@pytest.mark.parametrize("error, cls, message", [
    (nr.VelmoraRuntimeError("session has been already terminated"), E.SessionTerminated,
     "session has been already terminated"),
    (nr.VelmoraRuntimeError("runtime has been already terminated"), E.SessionTerminated,
     "runtime has been already terminated"),
    (nr.VelmoraRuntimeError(BUSY + "npu0pe0"), E.DeviceBusy, "npu0pe0"),
    (nr.VelmoraRuntimeError(BUSY), E.DeviceBusy, ""),
    (E.InvalidInput(BUSY + "x"), E.DeviceBusy, "x"),
    (ValueError("tensor name not found: y is not part of this model"), E.TensorNameNotFound,
     "y is not part of this model"),
    (E.TensorNameNotFound("tensor name not found: "), E.TensorNameNotFound, ""),
])
def test_legacy_rewriting_of_errors(error, cls, message):
    rewritten = nr._test_support._map_legacy_exception(error)
    assert type(rewritten) is cls and rewritten.args == (message,) and rewritten.__cause__ is None


@pytest.mark.parametrize("name, cls, message", [
    ("SessionTerminated", E.SessionTerminated, "session has been already terminated"),
    ("RuntimeTerminated", E.SessionTerminated, "runtime has been already terminated"),
    ("DeviceBusy", E.DeviceBusy, "npu0pe0-1"),
])
def test_the_runtime_cores_own_errors_get_their_legacy_classes(name, cls, message):
    # The texts rendered by the runtime core, as a call raises them, are those the rewriting
    # looks for.
    with pytest.raises(nr.VelmoraRuntimeError) as raised:
        nr._test_support._raise_core_error(name, "npu0pe0-1")
    rewritten = nr._test_support._map_legacy_exception(raised.value)
    assert type(rewritten) is cls and rewritten.args == (message,)


@pytest.mark.parametrize("error", [
    nr.VelmoraRuntimeError("x " + BUSY),
    nr.VelmoraRuntimeError(BUSY.upper()),
    nr.VelmoraRuntimeError("runtime has been already terminated", 2),
    nr.VelmoraRuntimeError(),
    nr.VelmoraRuntimeError(b"session has been already terminated"),
    nr.VelmoraRuntimeError("session has been already terminated\ud800"),
    ValueError("tensor name not found:"),
    TypeError("tensor name not found: y"),
    RuntimeError(BUSY),
])
def test_other_errors_pass_the_legacy_rewriting_unchanged(error):
    assert nr._test_support._map_legacy_exception(error) is error
