"""The import contract of the module: attributes in registration order, submodules, the
exception classes and the functions that are not there yet."""

import importlib
import inspect
import pathlib
import sys

import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]

VERSION_ATTRIBUTES = [
    "__version__", "__git_short_hash__", "__build_timestamp__", "__full_version__",
    "__ir_version__", "__ir_git_short_hash__", "__ir_build_timestamp__",
]
CORE_TYPES = [
    "VelmoraRuntimeError", "VelmoraRuntimeWarning", "ModelSource", "Tensor", "TensorArray", "Axis", "DataType",
    "TensorDesc", "Model",
]
CLASSES = ["Runtime", "Runner", "Submitter", "Receiver", "create_runner", "create_queue"]
SUBMODULES = [
    "sync", "bench", "compiler", "consts", "envs", "errors", "model", "session", "tensor", "llm", "profiler",
    "telemetry", "torch", "_test_support",
]


def test_all_lists_the_registrations_in_order():
    assert nr.__all__ == VERSION_ATTRIBUTES + ["full_version"] + CORE_TYPES + CLASSES + SUBMODULES
    namespace = {}
    exec("from velmora.native_runtime import *", namespace)
    assert set(namespace) - {"__builtins__"} == set(nr.__all__)


def test_version_texts():
    # The runtime's build and the IR component it carries, fixed when the module is built.
    assert [getattr(nr, name) for name in VERSION_ATTRIBUTES] == [
        "2025.2.0", "f6be11cbc", "2025-04-22T07:55:05Z",
        "Velmora Runtime 2025.2.0 (rev: f6be11cbc, built_at: 2025-04-22T07:55:05Z)",
        "0.11.0-dev", "c5be5877b", "2025-04-22T07:52:49Z",
    ]
    assert all(type(getattr(nr, name)) is str for name in VERSION_ATTRIBUTES)
    assert nr.full_version() == nr.__full_version__
    assert str(inspect.signature(nr.full_version)) == "()"


def test_submodules_are_entered_in_sys_modules_under_their_full_name():
    for name in SUBMODULES:
        submodule = getattr(nr, name)
        assert submodule.__name__ == name
        assert sys.modules[f"velmora.native_runtime.{name}"] is submodule
        assert importlib.import_module(f"velmora.native_runtime.{name}") is submodule
    assert not hasattr(nr.compiler, "__all__") and not hasattr(nr.consts, "__all__")
    assert nr.profiler.__all__ == ["profile", "RecordFormat", "Resource"]
    assert nr.telemetry.__all__ == ["Profiler", "record"]


def test_type_aliases():
    import numpy
    import typing
    assert nr.Tensor == typing.Union[numpy.ndarray, numpy.generic]
    assert nr.TensorArray == list[nr.Tensor]
    assert set(typing.get_args(nr.ModelSource)) == {str, __import__("os").PathLike, bytes, typing.SupportsBytes}


@pytest.mark.parametrize(
    "name, base, doc",
    [
        ("SessionClosed", nr.VelmoraRuntimeError,
         "Session or AsyncSession is already closed. Please create a new session."),
        ("SessionTerminated", nr.VelmoraRuntimeError, "Session or AsyncSession terminated"),
        ("DeviceBusy", nr.VelmoraRuntimeError, "NPU device busy"),
        ("InvalidInput", nr.VelmoraRuntimeError, "Invalid input tensors"),
        ("QueueWaitTimeout", nr.VelmoraRuntimeError, "queue waiting timed out"),
        ("TensorNameNotFound", ValueError, "Tensor name not found"),
    ],
)
def test_error_classes(name, base, doc):
    cls = getattr(nr.errors, name)
    assert cls.__module__ == "runtime" and cls.__name__ == name
    assert cls.__bases__ == (base,)
    assert cls.__doc__ == doc


def test_runtime_error_and_warning_classes():
    assert nr.errors.NativeException is nr.VelmoraRuntimeError
    assert nr.errors.__all__[0] == "NativeException"
    assert not issubclass(nr.errors.TensorNameNotFound, nr.VelmoraRuntimeError)
    assert nr.VelmoraRuntimeError.__module__ == "runtime"
    assert nr.VelmoraRuntimeError.__doc__ == "Errors from inference runtime."
    assert issubclass(nr.VelmoraRuntimeWarning, RuntimeWarning)
    assert nr.VelmoraRuntimeWarning.__doc__ == "Warnings from inference runtime."


def test_module_functions_are_built_in_functions_of_their_module():
    functions = [(module, name) for module in (nr, nr.sync, nr.envs, nr.tensor, nr.telemetry, nr._test_support)
                 for name in module.__all__ if type(getattr(module, name)).__name__ == "builtin_function_or_method"]
    assert len(functions) == 1 + 2 + 2 + 3 + 3 + 1 + 7
    for module, name in functions:
        function = getattr(module, name)
        assert (function.__self__, function.__name__, function.__qualname__) == (module, name, name)
        assert function.__module__ == module.__name__
        assert repr(function) == f"<built-in function {name}>"
    # The legacy wrappers copy the name: their errors name the function alone.
    assert nr.session.create.__qualname__ == "create" and nr.session.create_async.__qualname__ == "create_async"
    with pytest.raises(TypeError, match=r"^create\(\) missing 1 required positional argument: 'model'$"):
        nr.session.create()
    # The binding layer's own argument errors name the function too.
    for call, name in [(lambda: nr._test_support.sleep_then_return(1), "sleep_then_return"),
                       (lambda: nr.session.create(b"add_one", bogus=1), "create"),
                       (lambda: nr.session.create_async(b"add_one", bogus=1), "create_async")]:
        with pytest.raises(TypeError, match=rf"^{name}\(\): incompatible function arguments"):
            call()


@pytest.mark.parametrize("name", ["current_npu_device", "is_compile_log_enabled", "log_dir"])
def test_envs_functions_are_not_there_yet(name):
    function = getattr(nr.envs, name)
    assert str(inspect.signature(function)) == "()"
    with pytest.raises(BaseException, match="^not yet implemented$") as raised:
        try:
            function()
        except Exception:  # the fatal error is no Exception
            pytest.fail("caught as an Exception")
    assert not isinstance(raised.value, Exception)


def test_a_fresh_import_gives_the_same_module(monkeypatch):
    monkeypatch.delitem(sys.modules, "velmora.native_runtime")
    assert importlib.import_module("velmora.native_runtime") is nr
    assert importlib.reload(nr) is nr and nr.__all__.count("profiler") == 1


def test_an_import_after_every_velmora_entry_left_finds_the_submodules(monkeypatch):
    for name in [name for name in sys.modules if name.startswith("velmora")]:
        monkeypatch.delitem(sys.modules, name)
    assert importlib.import_module("velmora.native_runtime") is nr
    for name in SUBMODULES:
        assert importlib.import_module(f"velmora.native_runtime.{name}") is getattr(nr, name)
    from velmora.native_runtime.sync import Runtime
    assert Runtime is nr.sync.Runtime


def test_sub_interpreters_are_refused_even_when_they_come_first():
    # A sub-interpreter that got the module would hang at its first run; one that made
    # native_llm_common would leave the main interpreter that module with its function cleared.
    import os
    import subprocess
    import textwrap
    script = textwrap.dedent("""
        import importlib.machinery, importlib.util
        import _xxsubinterpreters as interpreters
        origin = importlib.util.find_spec("velmora.native_runtime").origin
        interpreter = interpreters.create()
        loaded = "import importlib.machinery, importlib.util\\n" + (
            f"loader = importlib.machinery.ExtensionFileLoader('native_llm_common', {origin!r})\\n"
            f"spec = importlib.util.spec_from_file_location('native_llm_common', {origin!r}, loader=loader)\\n"
            "importlib.util.module_from_spec(spec)\\n")
        for code in ["import velmora.native_runtime", loaded]:
            try:
                interpreters.run_string(interpreter, code)
            except interpreters.RunFailedError as error:
                print(error)
        interpreters.destroy(interpreter)
        import numpy as np
        import native_llm_common
        import velmora.native_runtime as nr
        nr._test_support._use_host_models()
        with nr.sync.create_runner(b"add_one") as runner:
            print(runner.run([np.zeros(4, np.uint8)])[0].tolist())
        print(callable(native_llm_common.get_artifact_deser_data))
        interpreter = interpreters.create()
        try:
            interpreters.run_string(interpreter, "import velmora.native_runtime")
        except interpreters.RunFailedError as error:
            print(error)
    """)
    bridge = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release")) / "platform" / "compiler-bridge"
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path), "VELMORA_LOG_LEVEL": "off",
                              "PATH": f"{bridge / 'bin'}:{os.environ.get('PATH', '')}"})
    refused = "<class 'ImportError'>: velmora.native_runtime does not support sub-interpreters"
    assert run.stdout.splitlines() == [
        refused, "<class 'ImportError'>: native_llm_common does not support sub-interpreters", "[1, 1, 1, 1]", "True",
        refused], run.stderr


def test_without_numpy_the_import_fails_before_any_submodule():
    import os
    import subprocess
    script = (
        "import sys\n"
        "sys.modules['numpy'] = None\n"
        "try:\n"
        "    import velmora.native_runtime\n"
        "except ImportError as error:\n"
        "    print(error.name, sorted(m for m in sys.modules if m.startswith('velmora.native_runtime.')))\n"
    )
    run = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, check=True,
                         env={**os.environ, "PYTHONPATH": os.pathsep.join(sys.path)})
    assert run.stdout == "numpy []\n"
