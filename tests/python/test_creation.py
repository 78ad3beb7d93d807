"""Creating runners and queues: the compiler options, the compile log of every attempt, the
retry while the device is missing, the failure report of a failed compilation, and the
process-wide logging and trace that the first runtime sets up."""

import asyncio
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
BRIDGE = BUILD / "platform" / "compiler-bridge" / "bin"
RULE = "=" * 80
NOT_A_DICT = "argument 'compiler_config': 'list' object cannot be converted to 'PyDict'"


@pytest.fixture(autouse=True)
def host_models(monkeypatch, tmp_path):
    monkeypatch.setenv("PATH", f"{BRIDGE}:{os.environ.get('PATH', '')}")
    monkeypatch.setenv("XDG_STATE_HOME", str(tmp_path / "state"))
    nr._test_support._use_host_models()


def logs(tmp_path):
    folder = tmp_path / "state" / "velmora" / "logs"
    return sorted(folder.iterdir()) if folder.is_dir() else []


def text_log(captured):
    """The text log without its colours."""
    return re.sub(r"\x1b\[[0-9;]*m", "", captured)


async def awaited(awaitable):
    return await awaitable


def run_child(script, **env):
    """Runs `script` in a new interpreter (process-wide set-ups start afresh there)."""
    environment = dict(os.environ, PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]),
                       PATH=f"{BRIDGE}:{os.environ.get('PATH', '')}", VELMORA_LOG_LEVEL="off")
    environment.update(env)
    prelude = "import velmora.native_runtime as nr\nnr._test_support._use_host_models()\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], env=environment,
                          capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("create", [
    lambda: nr.sync.create_runner(b"add_one", compiler_config=[]),
    lambda: nr.sync.create_queue(b"add_one", compiler_config=[]),
    lambda: nr.create_runner(b"add_one", compiler_config=[]),
    lambda: nr.sync.Runtime().create_runner(b"add_one", compiler_config=[]),
    lambda: nr.Runtime().create_queue(b"add_one", compiler_config=[]),
])
def test_compiler_config_must_be_a_dict(create):
    with pytest.raises(TypeError) as caught:
        create()
    assert str(caught.value) == NOT_A_DICT


def test_compiler_config_goes_through_yaml_dump_and_is_read_as_yaml():
    # A stand-in `yaml` module shows what the binding hands to `dump` and how it takes the result.
    child = run_child("""
        import sys, types
        calls = []
        def dump(*args, **kwargs):
            calls.append((args, kwargs))
            return answers.pop(0)
        sys.modules["yaml"] = types.SimpleNamespace(dump=dump, dump_all=None, safe_load=None)
        class Options(dict):
            pass
        answers = ["{}\\n", "a: [1, 2\\n", b"a: 1", "a: \\udcff"]
        nr.sync.create_runner(b"add_one", compiler_config=Options(b=1)).close()
        print(calls == [((Options(b=1),), {})])
        try:
            nr.sync.create_runner(b"add_one", compiler_config={})
        except nr.VelmoraRuntimeError as error:
            print(error)
        try:
            nr.sync.create_runner(b"add_one", compiler_config={})
        except TypeError as error:
            print(error)
        try:
            nr.sync.create_runner(b"add_one", compiler_config={})
        except UnicodeEncodeError as error:
            print(error.reason)
    """)
    lines = child.stdout.splitlines()
    assert child.returncode == 0, child.stderr
    assert lines[0] == "True"
    assert lines[1].startswith("runtime error: Compilation error: Failed to parse a compiler option, ")
    assert lines[2] == "'bytes' object cannot be converted to 'PyString'"
    assert lines[3] == "surrogates not allowed"


def test_compiler_config_with_the_yaml_module():
    pytest.importorskip("yaml")
    for config in (None, {}, {"b": 1, "a": [True, None]}):
        assert nr.sync.create_runner(b"add_one", compiler_config=config).close() is True

    async def main():
        runner = await nr.create_runner(b"add_one", compiler_config={"x": "y"})
        assert await runner.close() is True
    asyncio.run(main())

    class Unrepresentable:
        def __reduce_ex__(self, protocol):
            raise ValueError("not for YAML")
    # The dump function's own error, unchanged, at the call.
    with pytest.raises(ValueError, match="^not for YAML$"):
        nr.Runtime().create_runner(b"add_one", compiler_config={"x": Unrepresentable()})


def test_every_attempt_gets_a_new_compile_log(tmp_path, capfd):
    nr.sync.create_runner(b"add_one").close()
    nr.sync.create_runner(b"add_one").close()
    made = logs(tmp_path)
    assert len(made) == 2 and all(path.stat().st_size == 0 for path in made)
    out = text_log(capfd.readouterr().out)
    for path in made:
        assert f"velmora::runtime: Saving the compilation log into {path}" in out


@pytest.mark.parametrize("flavour", ["blocking", "asynchronous"])
def test_a_missing_device_is_retried_for_three_seconds(tmp_path, flavour):
    start = time.monotonic()
    with pytest.raises(nr.VelmoraRuntimeError) as caught:
        if flavour == "blocking":
            nr.sync.Runtime().create_queue(b"no_device")
        else:
            asyncio.run(awaited(nr.create_runner(b"no_device")))
    elapsed = time.monotonic() - start
    assert str(caught.value) == "runtime error: Fail to find device: no device for the host model"
    assert 2.9 <= elapsed < 10
    # Attempts at 0, 1 and 2 seconds, each with its own log; the tick at 3 s loses to the deadline.
    assert len(logs(tmp_path)) == 3


def test_a_failed_compilation_prints_the_report_once(tmp_path, capfd):
    runtime = nr.sync.Runtime()
    with pytest.raises(nr.VelmoraRuntimeError) as caught:
        runtime.create_runner(b"no such model")
    assert str(caught.value) == "runtime error: Compilation error: unknown model no such model"
    [log] = logs(tmp_path)
    err = capfd.readouterr().err
    assert err.count("Compilation Failure Report") == 1
    report = err[err.index(RULE):].splitlines()
    assert report[:3] == [RULE, "Compilation Failure Report", RULE]
    assert report[3] == "- velmora-runtime version: 2025.2.0 (rev: f6be11cbc built at 2025-04-22T07:55:05Z)"
    assert report[4].startswith("- velmora-compiler version: 0.11.0-dev (rev: ")
    assert report[5].startswith("- tarnex version: ")
    assert report[6:9] == ["", f"The compiler log can be found at {log}", ""]
    assert report[9] == "If you have a problem, please follow the bug reporting guide at"
    assert report[11] == RULE
    runtime.close()


def test_the_report_goes_on_without_a_compiler(tmp_path, monkeypatch, capfd):
    runtime = nr.sync.Runtime()
    monkeypatch.setenv("PATH", str(tmp_path))
    with pytest.raises(nr.VelmoraRuntimeError, match="^runtime error: Compilation error: "):
        runtime.create_runner(b"no such model")
    err = capfd.readouterr().err
    assert "- velmora-compiler version: not available (velmora-compiler is not installed: " in err
    assert err.rstrip("\n").endswith(RULE)
    runtime.close()


def test_an_unwritable_log_folder_leaves_the_runner_without_a_log(tmp_path, capfd):
    (tmp_path / "state").mkdir()
    (tmp_path / "state" / "velmora").write_text("")
    assert nr.sync.create_runner(b"add_one").close() is True
    out = text_log(capfd.readouterr().out)
    assert f"ERROR velmora::runtime: fail to create a compiler log directory at {tmp_path}/state/velmora/logs: " in out


def test_the_log_level_is_checked_by_every_runtime():
    child = run_child("""
        for _ in range(2):
            try:
                nr.sync.Runtime()
            except BaseException as error:
                print(type(error).__name__, error)
    """, VELMORA_LOG_LEVEL="trace")
    assert child.stdout.splitlines() == [
        'FatalError invalid log level "TRACE" in the environment variable `VELMORA_LOG_LEVEL`'] * 2


def test_the_first_close_ends_the_process_trace(tmp_path):
    trace = tmp_path / "trace"
    child = run_child(f"""
        import pathlib
        first = nr.sync.Runtime()
        second = nr.sync.Runtime()
        runner = first.create_runner(b"add_one")
        runner.close()
        size = pathlib.Path({str(trace)!r}).stat().st_size
        second.create_runner(b"add_one").close()
        print(size == pathlib.Path({str(trace)!r}).stat().st_size)
        first.close()
        second.close()
    """, VELMORA_PROFILER_OUTPUT_PATH=str(trace))
    assert child.returncode == 0, child.stderr
    # Exactly the name given; complete when the runner's close returned, and untouched after.
    assert child.stdout.splitlines() == ["True"]
    assert isinstance(json.loads(trace.read_text()), list)
    assert not trace.with_suffix(".json").exists()
