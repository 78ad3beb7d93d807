"""The blocking Runner over the runtime core's host test models: runs, errors, close, and the
Runtime's create_runner that makes it."""

import inspect
import os
import pathlib
import sys
import threading
import warnings

import numpy as np
import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))


@pytest.fixture
def runtime(monkeypatch):
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    nr._test_support._use_host_models()
    with nr.sync.Runtime() as made:
        yield made


def test_signatures_and_traits():
    assert str(inspect.signature(nr.sync.Runtime.create_runner)) == (
        "(self, /, model, *, worker_num=None, batch_size=None, compiler_config=None)")
    assert str(inspect.signature(nr.sync.Runner.run)) == "(self, /, inputs)"
    assert str(inspect.signature(nr.sync.Runner.run_with)) == "(self, /, output_names, inputs)"
    assert nr.sync.Runner.__module__ == "velmora.runtime.sync"
    type("Derived", (nr.sync.Runner,), {})


@pytest.mark.parametrize("model", [b"add_one", list(b"add_one"), bytearray(b"add_one")])
def test_run_gives_numpy_arrays_owning_the_outputs(runtime, model):
    runner = runtime.create_runner(model)
    x = np.array([1, 2, 3, 255], np.uint8)
    y, z = runner.run([x])
    np.testing.assert_array_equal(y, [2, 3, 4, 0])
    np.testing.assert_array_equal(z, [3, 4, 5, 1])
    assert y.dtype == np.uint8 and y.shape == (4,)
    assert not np.shares_memory(y, x)
    # The array's memory is the runtime's own aligned output buffer, not a copy of it.
    assert y.__array_interface__["data"][0] % 4096 == 0 and y.flags.writeable
    (y2, _) = runner.run(x)  # one array stands for a list of one
    (y3, _) = runner.run([np.arange(8, dtype=np.uint8)[::2]])  # any non-negative strides
    np.testing.assert_array_equal(y3, [1, 3, 5, 7])
    # Every input's buffer view (which holds a reference) is let go by the time the call returns.
    held = np.array([1, 2, 3, 4], np.uint8)
    before = sys.getrefcount(held)
    runner.run([held])
    assert sys.getrefcount(held) == before
    del runner
    np.testing.assert_array_equal(y2, y)


def test_runs_from_many_threads_at_once(runtime):
    runner = runtime.create_runner(b"add_one", worker_num=2)
    results = {}

    def call(n):
        results[n] = runner.run([np.full(4, n, np.uint8)])[0]

    threads = [threading.Thread(target=call, args=(n,)) for n in range(8)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    for n in range(8):
        np.testing.assert_array_equal(results[n], np.full(4, n + 1, np.uint8))


def test_every_form_of_a_run_call_reaches_the_same_method(runtime):
    runner = runtime.create_runner(b"add_one")
    x = np.array([1, 2, 3, 4], np.uint8)
    for call in (lambda: runner.run([x]), lambda: runner.run(inputs=[x]), lambda: nr.sync.Runner.run(runner, x)):
        np.testing.assert_array_equal(call()[0], [2, 3, 4, 5])
    with pytest.raises(TypeError, match="^expected UINT8 or its array, got <class 'NoneType'>$"):
        runner.run(None)
    for call in (lambda: runner.run(), lambda: runner.run([x], [x]), lambda: runner.run([x], inputs=[x])):
        with pytest.raises(TypeError, match=r"^run\(\): incompatible function arguments"):
            call()


def test_output_memory_lives_as_long_as_its_arrays(runtime):
    runner = runtime.create_runner(b"add_one")
    views = [runner.run([np.full(4, n, np.uint8)])[0][1:] for n in range(64)]
    runner.close()
    for n, view in enumerate(views):
        np.testing.assert_array_equal(view, np.full(3, n + 1, np.uint8))
    # The object that owns an output's memory is made by the runtime alone.
    owner = type(views[0].base.base)
    with pytest.raises(TypeError):
        owner()


@pytest.mark.parametrize(
    "inputs, error, text",
    [
        ([np.zeros(3, np.uint8)], ValueError, "mismatching dimension: expected (4,)) got (3,)"),
        ([], ValueError, "0 input tensor(s) are given, expected 1"),
        ([object()], TypeError, "expected UINT8 or its array, got <class 'object'>"),
        (np.zeros(4, np.float32), ValueError, "4 input tensor(s) are given, expected 1"),
        # A bare array's own error wins over that of its one row.
        (np.zeros((1, 4), np.float32), TypeError, "expected UINT8 or its array, got <class 'numpy.ndarray'> of float32"),
    ],
)
def test_bad_inputs_are_refused_at_the_call(runtime, inputs, error, text):
    runner = runtime.create_runner(b"add_one")
    with pytest.raises(error) as caught:
        runner.run(inputs)
    assert str(caught.value) == text


def test_creation_errors(runtime):
    with pytest.raises(nr.VelmoraRuntimeError, match="^runtime error: Compilation error: unknown model nope$"):
        runtime.create_runner(b"nope")
    with pytest.raises(TypeError, match="^model: expected a path or a sequence of byte values, got float$"):
        runtime.create_runner(1.5)
    with pytest.raises(TypeError, match="worker_num"):
        runtime.create_runner(b"add_one", worker_num=-1)
    with pytest.raises(nr.VelmoraRuntimeError, match="^fail to open missing.model"):
        runtime.create_runner("missing.model")


def test_model_paths_that_cannot_be_read(runtime, tmp_path):
    fifo = tmp_path / "fifo"
    os.mkfifo(fifo)
    (tmp_path / "dir").mkdir()
    (tmp_path / "file").write_bytes(b"add_one")
    cases = [
        (tmp_path / "dir", "Is a directory (os error 21)"),
        (tmp_path / "file" / "model", "Not a directory (os error 20)"),
        (tmp_path / "absent", "No such file or directory (os error 2)"),
        # Nobody writes to these: reading them would wait for a writer or never end.
        (fifo, "not a regular file"),
        (pathlib.Path("/dev/zero"), "not a regular file"),
    ]
    # A writer that comes after a minute ends an open of the FIFO that waits for one.
    waited = threading.Event()
    release = threading.Timer(60, lambda: (waited.set(), os.close(os.open(fifo, os.O_WRONLY | os.O_NONBLOCK))))
    release.start()
    try:
        for path, error in cases:
            with pytest.raises(nr.VelmoraRuntimeError) as caught:
                runtime.create_runner(str(path))
            assert str(caught.value) == f"fail to open {path}: {error}"
    finally:
        release.cancel()
    assert not waited.is_set()
    runtime.create_runner(str(tmp_path / "file")).close()


def test_a_failing_request_leaves_the_runner_usable(runtime):
    runner = runtime.create_runner(b"fail")
    for _ in range(2):
        with pytest.raises(nr.VelmoraRuntimeError, match="^runtime error: All NPU device is busy: npu0pe0$"):
            runner.run([np.zeros(4, np.uint8)])


def test_run_with_gives_the_named_outputs_in_the_order_asked(runtime):
    runner = runtime.create_runner(b"add_one")
    x = np.array([0, 1, 2, 3], np.uint8)
    z, y, z2 = runner.run_with(["z", "y", "z"], {"x": x})
    np.testing.assert_array_equal(y, x + 1)
    np.testing.assert_array_equal(z, x + 2)
    np.testing.assert_array_equal(z2, z)
    assert runner.run_with([], {"x": x}) == []


@pytest.mark.parametrize(
    "names, inputs, error, text",
    [
        (["w"], {"x": np.zeros(4, np.uint8)}, ValueError, "tensor name not found: w is not part of this model"),
        (["y"], {"v": np.zeros(4, np.uint8)}, ValueError, "tensor name not found: v is not part of this model"),
        # A bad input is reported before a bad output name.
        (["w"], {"x": np.zeros(2, np.uint8)}, ValueError, "mismatching dimension: expected (4,)) got (2,)"),
        ([1], {"x": np.zeros(4, np.uint8)}, TypeError, "tensor names must be str, got int"),
        # The arguments' types are checked first, the names before the inputs.
        (("y",), [np.zeros(4, np.uint8)], TypeError,
         "argument 'output_names': 'tuple' object cannot be converted to 'PyList'"),
        (None, {"x": np.zeros(4, np.uint8)}, TypeError,
         "argument 'output_names': 'NoneType' object cannot be converted to 'PyList'"),
        (["w"], [np.zeros(4, np.uint8)], TypeError, "argument 'inputs': 'list' object cannot be converted to 'PyDict'"),
    ],
)
def test_run_with_errors_at_the_call(runtime, names, inputs, error, text):
    runner = runtime.create_runner(b"add_one")
    with pytest.raises(error) as caught:
        runner.run_with(names, inputs)
    if text is not None:
        assert str(caught.value) == text


def test_close_then_run_reaches_the_core(runtime):
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with runtime.create_runner(b"add_one") as runner:
            assert isinstance(runner, nr.sync.Runner)
    assert runner.close() is True
    with pytest.raises(nr.VelmoraRuntimeError, match="^session has been already terminated$"):
        runner.run([np.zeros(4, np.uint8)])


def test_model_and_allocate_of_runners_and_queues(runtime):
    runner = runtime.create_runner(b"add_one")
    first = runner.model
    assert first is not runner.model and isinstance(first, nr.Model)
    assert [d.name for d in first.inputs()] == ["x"] and [d.name for d in first.outputs()] == ["y", "z"]
    (x,) = runner.allocate()
    assert x.dtype == np.uint8 and x.shape == (4,) and x.flags.c_contiguous and not x.any()
    x[:] = [1, 2, 3, 4]
    np.testing.assert_array_equal(runner.run([x])[0], [2, 3, 4, 5])
    assert runner.close() is True
    assert first.input(0).shape == (4,) and runner.model.input_num == 1 and len(runner.allocate()) == 1
    with runtime.create_queue(b"add_one") as (submitter, receiver):
        assert submitter.model.output_num == 2 and receiver.model.input_num == 1
        assert [a.shape for a in submitter.allocate()] == [(4,)]
    assert submitter.model.input(0).name == "x" and len(submitter.allocate()) == 1
    for cls in (nr.Runner, nr.sync.Runner, nr.Submitter, nr.sync.Submitter):
        assert str(inspect.signature(cls.allocate)) == "(self, /)"
