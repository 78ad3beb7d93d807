"""The blocking Runtime: creation with its device text, close, and the context manager with
its warnings."""

import inspect
import os
import pathlib
import warnings

import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
support = nr._test_support
CLOSE_LATE_ON_PURPOSE = "Intentionally raised warning: Runtime couldn't be closed in time, skipping..."


@pytest.fixture(autouse=True)
def compiler_on_path(monkeypatch):
    # Runtime creation asks the compiler executable for its version.
    monkeypatch.setenv("PATH", f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")


def test_class_traits_and_signatures():
    runtime = nr.sync.Runtime
    assert runtime.__module__ == "velmora.runtime.sync" and runtime.__name__ == "Runtime"
    assert nr.sync.__all__[-6:] == ["Runtime", "Runner", "Submitter", "Receiver", "create_runner", "create_queue"]
    assert str(inspect.signature(runtime)) == "(device=None)"
    for name, signature in [("close", "(self, /)"), ("__enter__", "(self, /)"),
                            ("__exit__", "(self, /, exc_type, exc_value, traceback)")]:
        assert str(inspect.signature(getattr(runtime, name))) == signature
    with pytest.raises(TypeError):
        type("Derived", (runtime,), {})


# Device configuration texts: a whole chip, the "npu:" form, PE ranges without the fusion rule
# and chip numbers past 9 name devices; a PE number past 255, text left over, an item chosen by
# chip kind (which the runtime keeps no device for) and a reversed range do not.
@pytest.mark.parametrize("device", [None, "npu0pe0", "npu0pe0-1", "npu0pe0,npu1pe2", "npu0", "npu3", "npu:0:0-1",
                                    "npu:1:2", "npu:0", "npu0pe0-2", "npu12pe0", "npu0,npu:1:2"])
def test_created_runtimes_close_in_time_every_time(device):
    runtime = nr.sync.Runtime(device)
    assert runtime.close() is True
    assert runtime.close() is True


@pytest.mark.parametrize("device", ["gpu0", "npu0pe0,", "npu0pe0,gpu1", "", "npu0pe0xyz", "npu0pe256", "npu256",
                                    "npu0pe1-1", "npu0, npu1", "tolvek(2)*4", "npu0,tolvek*1"])
def test_a_device_text_that_does_not_parse_is_named_whole(device):
    with pytest.raises(nr.VelmoraRuntimeError) as caught:
        nr.sync.Runtime(device=device)
    assert str(caught.value) == f"invalid device configuration: {device}"


def test_a_device_of_another_type_is_an_argument_error():
    with pytest.raises(TypeError, match="device"):
        nr.sync.Runtime(0)


def test_a_close_made_to_fail_closes_nothing_and_only_once():
    runtime = nr.sync.Runtime()
    support.next_close_should_fail(runtime)
    support.next_close_should_fail(runtime)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert runtime.close() is False
    assert runtime.close() is True


def test_the_context_manager_binds_the_runtime_and_closes_it():
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with nr.sync.Runtime() as runtime:
            assert isinstance(runtime, nr.sync.Runtime)
    with pytest.raises(ZeroDivisionError):
        with nr.sync.Runtime():
            1 / 0


def test_leaving_the_block_of_a_failing_close_warns_at_the_with_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        line = inspect.currentframe().f_lineno + 1
        with nr.sync.Runtime() as runtime:
            support.next_close_should_fail(runtime)
    (warning,) = caught
    assert warning.category is nr.VelmoraRuntimeWarning
    assert str(warning.message) == CLOSE_LATE_ON_PURPOSE
    assert (warning.filename, warning.lineno) == (__file__, line)


def test_a_filter_that_raises_turns_the_exit_warning_into_the_exception():
    with warnings.catch_warnings():
        warnings.simplefilter("error", nr.VelmoraRuntimeWarning)
        with pytest.raises(nr.VelmoraRuntimeWarning, match="^Intentionally raised warning: Runtime couldn't"):
            with nr.sync.Runtime() as runtime:
                support.next_close_should_fail(runtime)


@pytest.mark.parametrize("arg", [object(), None, nr.sync.Runtime])
def test_next_close_should_fail_takes_only_runtimes(arg):
    with pytest.raises(NotImplementedError) as caught:
        support.next_close_should_fail(arg)
    assert caught.value.args == ()
