"""The legacy `session` API over the runtime core's host test models: `create` and
`create_async`, the Session, AsyncSession and CompletionQueue subclasses of the blocking
classes, their deprecation warnings, closed marks, legacy results and exceptions."""

import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time
import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr
from velmora.native_runtime import errors, session

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
X = np.array([1, 2, 3, 4], np.uint8)
TENSOR, TENSOR_ARRAY, _ = nr._test_support._legacy_objects()


@pytest.fixture(autouse=True)
def host_models(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()


def future_warnings(caught):
    return [str(w.message) for w in caught if issubclass(w.category, FutureWarning)]


def test_classes_and_signatures():
    assert session.__all__ == ["Session", "AsyncSession", "CompletionQueue", "create", "create_async"]
    assert issubclass(session.Session, nr.sync.Runner)
    assert issubclass(session.AsyncSession, nr.sync.Submitter)
    assert issubclass(session.CompletionQueue, nr.sync.Receiver)
    assert session.create.__text_signature__ == (
        "(model, device=None, worker_num=None, batch_size=None, compiler_config=None, compiler_hints=None)")
    assert session.create.__name__ == "create"
    assert session.Session.input.__doc__ == "Return tensor description of i-th input tensor of Model."
    with pytest.raises(TypeError):
        session.Session()
    for cls in (session.Session, session.AsyncSession, session.CompletionQueue):
        with pytest.raises(TypeError, match="prohibits subclassing"):
            type("Derived", (cls,), {})


def test_members_refuse_an_object_of_the_base_class_before_warning():
    runner = nr.sync.create_runner(b"add_one")
    submitter, receiver = nr.sync.create_queue(b"add_one")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        for cls, foreign in [(session.Session, runner), (session.AsyncSession, submitter),
                             (session.CompletionQueue, receiver)]:
            for call in (lambda: cls.input_num.__get__(foreign), lambda: cls.output_num.__get__(foreign),
                         lambda: cls.inputs(foreign), lambda: cls.input(foreign, 0)):
                with pytest.raises(TypeError):
                    call()
        for foreign in (receiver, None):
            with pytest.raises(TypeError):
                session.CompletionQueue.__next__(foreign)
    assert caught == []
    assert runner.close() and submitter.close() and receiver.close()


@pytest.mark.parametrize("args, kwargs, expected", [
    ((), {}, []),
    ((None,), {}, ["Positional arguments except for `model` are deprecated."]),
    ((), {"device": None}, []),
    ((), {"compiler_hints": {}}, ["`compiler_hints` option is deprecated and will be ignored."]),
    ((), {"compiler_hints": None}, []),
])
def test_create_warns_of_positional_arguments_and_compiler_hints(args, kwargs, expected):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        made = session.create(b"add_one", *args, **kwargs)
    assert isinstance(made, session.Session)
    assert future_warnings(caught) == expected
    made.close()


@pytest.mark.parametrize("create, arguments, message", [
    (session.create, {"device": 1, "worker_num": -1}, "argument 'device': 'int' object cannot be converted to 'PyString'"),
    (session.create, {"device": "npu0", "worker_num": -1}, "argument 'worker_num': "),
    (session.create_async, {"device": b"npu0", "input_queue_size": -1},
     "argument 'device': 'bytes' object cannot be converted to 'PyString'"),
    (session.create_async, {"input_queue_size": -1, "compiler_config": []}, "argument 'input_queue_size': "),
    (session.create_async, {"compiler_config": []},
     "argument 'compiler_config': 'list' object cannot be converted to 'PyDict'"),
])
def test_create_refuses_bad_arguments_in_order_before_warning(create, arguments, message):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(TypeError) as refused:
            create(b"add_one", compiler_hints={}, **arguments)
    assert str(refused.value).startswith(message)
    assert caught == []


def test_create_failures_past_the_argument_checks():
    with pytest.raises(TypeError, match="^model: expected a path or a sequence of byte values, got NoneType$"):
        session.create(None)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(FutureWarning):
            session.create(b"add_one", compiler_hints={})
    with pytest.raises(nr.VelmoraRuntimeError) as refused:
        session.create(b"unknown model")
    assert type(refused.value) is nr.VelmoraRuntimeError


def test_session_runs_into_named_legacy_tensors_and_maps_bad_inputs():
    with session.create(b"add_one") as made:
        result = made.run([X])
        assert type(result) is TENSOR_ARRAY and all(type(t) is TENSOR for t in result)
        assert [t._tensor_name for t in result] == ["y", "z"]
        np.testing.assert_array_equal(result.view()[0], X + 1)
        with pytest.raises(errors.InvalidInput, match="^Invalid input tensors$") as bad:
            made.run([np.zeros(3, np.float32)])
        assert bad.value.__cause__ is None and bad.value.__context__ is None
        named = made.run_with(["z"], {"x": X})
        assert [t._tensor_name for t in named] == ["z"]
        np.testing.assert_array_equal(named.view()[0], X + 2)
        with pytest.raises(errors.TensorNameNotFound, match="w is not part of this model"):
            made.run_with(["w"], {"x": X})
        for names, inputs, message in [
                (("z",), [X], "argument 'output_names': 'tuple' object cannot be converted to 'PyList'"),
                (["z"], None, "argument 'inputs': 'NoneType' object cannot be converted to 'PyDict'")]:
            with pytest.raises(TypeError, match=f"^{re.escape(message)}$"):
                made.run_with(names, inputs)
        with pytest.warns(FutureWarning, match="^`Session.allocate_inputs` is deprecated, use `Session.allocate` instead.$"):
            inputs = made.allocate_inputs()
        assert type(inputs) is TENSOR_ARRAY and inputs[0]._tensor_name == "x"


@pytest.mark.parametrize("idx, error, message", [
    (np.float32(1.5), TypeError, "argument 'idx': 'numpy.float32' object cannot be interpreted as an integer"),
    (None, TypeError, "argument 'idx': 'NoneType' object cannot be interpreted as an integer"),
    (-1, OverflowError, "can't convert negative int to unsigned"),
    (2**64, OverflowError, "int too big to convert"),
])
def test_an_accessors_index_is_read_as_the_models_own_accessor_reads_it_before_the_warning(idx, error, message):
    # The legacy accessors converted the index themselves: a numpy float was cut down to an
    # index (1.5 gave output 1), where the model's accessor refuses it. A bad index is refused
    # before the deprecation warning, which warnings made errors would raise in its place.
    made = session.create(b"add_one")
    for name in ("input", "output"):
        for call in (getattr(made.model, name), getattr(made, name)):
            with warnings.catch_warnings():
                warnings.simplefilter("error")
                with pytest.raises(error, match=f"^{re.escape(message)}$"):
                    call(idx)
    assert made.close() is True


def test_accessors_warn_then_answer_or_raise_once_closed():
    made = session.create(b"add_one")
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        assert made.input_num == 1
        assert [d.name for d in made.outputs()] == ["y", "z"]
    assert future_warnings(caught) == [
        "`Session.input_num` is deprecated, use `Session.model.input_num` instead.",
        "`Session.outputs` is deprecated, use `Session.model.outputs` instead.",
    ]
    with pytest.raises(IndexError), pytest.warns(FutureWarning):
        made.input(1)
    assert made.close() is True
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        with pytest.raises(errors.SessionClosed, match="^Session has been closed$"):
            made.inputs()
        assert len(future_warnings(caught)) == 1
        with pytest.raises(errors.SessionClosed):
            made.allocate_inputs()
        assert len(future_warnings(caught)) == 1
        with pytest.raises(errors.SessionClosed):
            made.run([X])
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(FutureWarning):
            made.summary()


def test_the_count_getters_read_a_model_that_still_lives():
    # Under the interpreter's debugging allocator a freed object's memory is overwritten at
    # once: a count read from the model made for the getter after it was freed crashes there.
    script = textwrap.dedent("""
        import warnings
        import velmora.native_runtime as nr
        from velmora.native_runtime import session
        nr._test_support._use_host_models()
        made = session.create(b"add_one")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore")
            counts = [(made.input_num, made.output_num) for _ in range(3)]
        print(counts, made.close())
    """)
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONMALLOC": "debug", "PYTHONPATH": os.pathsep.join(sys.path),
                              "VELMORA_LOG_LEVEL": "off"})
    assert (run.returncode, run.stdout) == (0, "[(1, 2), (1, 2), (1, 2)] True\n"), run.stderr


def test_leaving_a_with_block_closes_the_base_but_sets_no_mark():
    with session.create(b"add_one") as made:
        pass
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        assert len(made.outputs()) == 2


def test_queue_pair_times_out_in_milliseconds_and_maps_its_errors():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        submitter, queue = session.create_async(b"add_one", context_ty=int, compiler_hints={})
    assert future_warnings(caught) == ["`compiler_hints` option is deprecated and will be ignored.",
                                       "`context_ty` option is deprecated and will be ignored."]
    assert type(submitter) is session.AsyncSession and type(queue) is session.CompletionQueue
    submitter.submit([X], context="first")
    context, outputs = queue.recv()
    assert context == "first" and [t._tensor_name for t in outputs] == ["y", "z"]
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        started = time.monotonic()
        with pytest.raises(errors.QueueWaitTimeout, match="^queue waiting timed out$"):
            queue.recv(1500)
        waited = time.monotonic() - started
        assert future_warnings(caught) == [
            "`CompletionQueue.recv` receives a timeout in milliseconds, but this will change to seconds soon."]
        with pytest.raises(ValueError, match="should not be negative"):
            queue.recv(-1)
        assert len(future_warnings(caught)) == 2
    assert 1.4 < waited < 3
    submitter.close()
    assert isinstance(queue.close(), bool)
    with pytest.raises(errors.SessionClosed, match="^CompletionQueue has been closed$"):
        queue.recv()


def test_a_queue_left_by_a_with_block_is_terminated_and_iteration_ends():
    submitter, queue = session.create_async(b"add_one")
    with submitter:
        submitter.submit([X], context=1)
    with queue:
        assert [context for context, _ in queue] == [1]
    with pytest.raises(errors.SessionTerminated, match="^Session or AsyncSession terminated$"):
        queue.recv()
