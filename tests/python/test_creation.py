"""Creating runners and queues: the arguments of the creating calls (sizes through their index,
model paths), the pair a queue's creation gives, the compiler options, the compile log of every
attempt, the retry while the device is missing, the failure report of a failed compilation,
and the process-wide logging and trace that the first runtime sets up."""

import asyncio
import decimal
import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap
import time

import numpy as np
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


class Two:
    def __index__(self):
        return 2


@pytest.mark.parametrize("keyword, value, reason", [
    ("worker_num", -1, "can't convert negative int to unsigned"),
    ("worker_num", "1", "'str' object cannot be interpreted as an integer"),
    ("batch_size", 2.0, "'float' object cannot be interpreted as an integer"),
    ("batch_size", np.float32(2), "'numpy.float32' object cannot be interpreted as an integer"),
    ("input_queue_size", decimal.Decimal("1.5"), "'decimal.Decimal' object cannot be interpreted as an integer"),
    ("output_queue_size", 2**32, "int too big to convert"),
])
def test_a_size_keyword_is_an_integer_through_its_index_or_an_argument_error(monkeypatch, keyword, value, reason):
    queue_only = keyword.endswith("queue_size")
    blocking = nr.sync.Runtime()
    runtimes = [blocking, nr.Runtime()]
    # Without a compiler no runtime can be made: the module's functions check first.
    monkeypatch.setenv("PATH", "")
    calls = [runtime.create_queue for runtime in runtimes] + [nr.create_queue, nr.sync.create_queue]
    if not queue_only:
        calls += [runtime.create_runner for runtime in runtimes] + [nr.create_runner, nr.sync.create_runner]
    for call in calls:
        with pytest.raises(TypeError) as caught:
            call(b"add_one", **{keyword: value})
        assert str(caught.value) == f"argument '{keyword}': {reason}"
    monkeypatch.undo()
    assert blocking.close() is True


CREATE_FUNCTIONS = [nr.create_runner, nr.sync.create_runner, nr.create_queue, nr.sync.create_queue]


def not_a_str(kind):
    return f"argument 'device': '{kind}' object cannot be converted to 'PyString'"


@pytest.mark.parametrize("make", [nr.Runtime, nr.sync.Runtime, *CREATE_FUNCTIONS[:2]],
                         ids=lambda make: f"{make.__module__}.{make.__name__}")
@pytest.mark.parametrize("device, kind", [(3, "int"), (b"npu0pe0", "bytes"), (["npu0pe0"], "list")])
def test_a_device_not_a_str_is_the_argument_error_naming_it(monkeypatch, make, device, kind):
    # Without a compiler no runtime can be made: the device is checked first.
    monkeypatch.setenv("PATH", "")
    with pytest.raises(TypeError) as caught:
        make(device=device) if make.__name__ == "Runtime" else make(b"add_one", device=device)
    assert str(caught.value) == not_a_str(kind)


@pytest.mark.parametrize("create", CREATE_FUNCTIONS, ids=lambda create: f"{create.__module__}.{create.__name__}")
def test_the_module_functions_check_the_keywords_then_make_the_runtime_then_convert_the_model(create):
    for model, keywords, error, text in [
        (None, {"device": 0, "worker_num": -1}, TypeError, re.escape(not_a_str("int"))),
        (None, {"worker_num": -1, "compiler_config": []}, TypeError, "^argument 'worker_num': "),
        (None, {"device": "gpu0"}, nr.VelmoraRuntimeError, "^invalid device configuration: gpu0$"),
        (None, {}, TypeError, "^model: expected a path or a sequence of byte values, got NoneType$"),
        (b"add_one", {"devices": "npu0pe0"}, TypeError, f"^{create.__name__}\\(\\): incompatible function arguments"),
    ]:
        with pytest.raises(error, match=text):
            create(model, **keywords)


def test_the_runtime_methods_take_any_model_and_convert_it_after_the_keywords():
    blocking = nr.sync.Runtime()
    for runtime in (blocking, nr.Runtime()):
        for create in (runtime.create_runner, runtime.create_queue):
            with pytest.raises(TypeError, match="^argument 'worker_num': "):
                create(None, worker_num=-1)
            with pytest.raises(TypeError, match="^model: expected a path or a sequence of byte values, got NoneType$"):
                create(None)
    assert blocking.close() is True


def test_index_objects_and_numpy_integers_are_sizes():
    runner = nr.sync.create_runner(b"add_one", worker_num=Two(), batch_size=np.int64(1))
    assert runner.close() is True
    submitter, receiver = nr.sync.Runtime().create_queue(b"add_one", input_queue_size=Two(), output_queue_size=np.uint8(3))
    submitter.close()
    assert receiver.close() is True


def test_a_model_path_is_the_file_systems_name_and_a_nul_inside_is_refused(tmp_path):
    # A file name that is not UTF-8 reaches Python with lone surrogates; they stand for its bytes.
    model = os.path.join(os.fsencode(tmp_path), b"model\xff")
    with open(model, "wb") as file:
        file.write(b"add_one")
    assert nr.sync.create_runner(os.fsdecode(model)).close() is True
    runtime = nr.sync.Runtime()
    named = tmp_path / "add_one"
    named.write_bytes(b"add_one")
    # The text before the NUL names a model that exists: it must not be the one opened.
    for call in (runtime.create_runner, nr.Runtime().create_queue, nr.sync.create_queue, nr.create_runner):
        with pytest.raises(ValueError, match="^embedded null byte$"):
            call(f"{named}\0.other")
    assert runtime.close() is True


def test_a_model_list_emptied_by_its_own_byte_values_is_read_as_it_was_given():
    # Each value's `__index__` empties the list while its bytes are read: the reader once went
    # on over the freed items and the process died.
    result = run_child("""
        values = []
        class Byte:
            def __init__(self, value):
                self.value = value
            def __index__(self):
                values.clear()
                return self.value
        values.extend(Byte(b) for b in b"add_one")
        runner = nr.sync.create_runner(values)
        print(runner.model.input(0).name, runner.close())
        values.extend(Byte(b) for b in b"add_one")
        try:
            nr.sync.create_runner(values + [Byte(256)])
        except TypeError as error:
            print(error)
    """)
    assert (result.returncode, result.stdout) == (
        0, "x True\nmodel: expected a path or a sequence of byte values, got list\n"), result.stderr


def test_an_error_whose_text_is_not_utf8_is_raised_with_replacement_characters():
    # The model's bytes come back in the error's text. They once made the blocking call raise
    # the binding library's own RuntimeError, and left an awaited creation waiting for ever.
    expected = "^runtime error: Compilation error: unknown model a\ufffd\ufffdb$"
    with pytest.raises(nr.VelmoraRuntimeError, match=expected):
        nr.sync.create_runner(b"a\xff\xfeb")

    async def create():
        return await asyncio.wait_for(awaited(nr.create_queue(b"a\xff\xfeb")), 20)
    with pytest.raises(nr.VelmoraRuntimeError, match=expected):
        asyncio.run(create())


class Half:
    """Records the context-manager calls that a queue pair's tuple makes on its elements."""

    def __init__(self, name, calls):
        self.name, self.calls = name, calls

    def __enter__(self):
        self.calls.append(("enter", self.name))

    def __exit__(self, *exc):
        self.calls.append(("exit", self.name, exc[0]))

    async def __aenter__(self):
        self.calls.append(("aenter", self.name))
        return self.name

    async def __aexit__(self, *exc):
        self.calls.append(("aexit", self.name, exc[0]))


def test_the_pair_tuples_enter_and_leave_their_halves_in_order():
    pair = nr.sync.create_queue(b"add_one")
    assert isinstance(pair, tuple) and [type(half) for half in pair] == [nr.sync.Submitter, nr.sync.Receiver]
    with pair as entered:
        assert entered is pair
    calls = []
    with pytest.raises(KeyError):
        with type(pair)((Half("s", calls), Half("r", calls))):
            raise KeyError
    # The halves are not entered; both are left, the submitter first, and the error goes on.
    assert calls == [("exit", "s", KeyError), ("exit", "r", KeyError)]

    async def main():
        pair = await nr.create_queue(b"add_one")
        async with pair as entered:
            assert entered == list(pair)
        calls.clear()
        with pytest.raises(KeyError):
            async with type(pair)((Half("s", calls), Half("r", calls))) as names:
                assert names == ["s", "r"]
                raise KeyError
        assert calls == [("aenter", "s"), ("aenter", "r"), ("aexit", "s", KeyError), ("aexit", "r", KeyError)]

    asyncio.run(main())


# The tuple class of a queue's pair comes from Python source that the first queue's creation
# runs, after importing asyncio: the import lets other threads in, which once waited for that
# first creation holding the interpreter lock it needed back, and every thread hung.
def test_threads_making_the_first_queues_at_once_all_get_them():
    child = run_child("""
        import os, sys, threading
        print("asyncio" in sys.modules, flush=True)
        start = threading.Barrier(4)
        def make():
            start.wait()
            nr.sync.create_queue(b"add_one")
        threads = [threading.Thread(target=make) for _ in range(4)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        print(sum(thread.is_alive() for thread in threads), "hanging", flush=True)
        os._exit(0)
    """)
    assert (child.stdout, child.stderr) == ("False\n0 hanging\n", "")


# The class of the objects that own output arrays is made on the first output: making it may
# start a collection whose finalisers let the interpreter lock go, and a thread then waiting to
# make it too, holding the lock, once hung every thread.
def test_threads_taking_the_first_outputs_at_once_while_finalisers_let_the_lock_go():
    child = run_child("""
        import gc, os, sys, threading, time
        import numpy as np
        runners = [nr.sync.create_runner(b"add_one") for _ in range(4)]

        class Litter:
            def __del__(self):
                time.sleep(0)
                litter()

        def litter():
            cycle = Litter()
            cycle.self = cycle

        start = threading.Barrier(4)
        def run(runner):
            start.wait()
            runner.run([np.full(4, 1, np.uint8)])
        threads = [threading.Thread(target=run, args=(runner,), daemon=True) for runner in runners]
        litter()
        sys.setswitchinterval(1e-6)
        gc.set_threshold(1)
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(20)
        gc.set_threshold(700)
        print(sum(thread.is_alive() for thread in threads), "hanging", flush=True)
        os._exit(0)
    """)
    assert (child.stdout, child.stderr) == ("0 hanging\n", "")


def test_a_finaliser_that_runs_a_model_while_the_first_output_is_set_up_gets_an_error_not_a_hang():
    # Collections at every allocation, each finalising a cycle whose finaliser runs a model and
    # leaves the next cycle: one of them runs while the first output's type is being made, on
    # the thread that makes it, whose lock that nested run waited for itself.
    child = run_child("""
        import gc
        import numpy as np
        runner = nr.sync.create_runner(b"add_one")
        x = np.array([1, 2, 3, 255], np.uint8)
        seen = []

        class Litter:
            def __del__(self):
                if len(seen) < 50:
                    litter()
                try:
                    seen.append(runner.run([x])[0].tolist())
                except RuntimeError as error:
                    seen.append(str(error))

        def litter():
            cycle = Litter()
            cycle.self = cycle

        litter()
        gc.set_threshold(1)
        first = runner.run([x])[0].tolist()
        gc.set_threshold(700)
        gc.collect()
        print(first, runner.run([x])[0].tolist(), flush=True)
        print(*sorted(set(map(str, seen))), sep="\\n")
    """)
    reentered = ("velmora.native_runtime was called again by a finaliser or callback that ran while this thread was "
                 "still setting up for the call that started it; make the call again once that one has returned")
    assert child.stderr == ""
    first, *seen = child.stdout.splitlines()
    assert first == "[2, 3, 4, 0] [2, 3, 4, 0]"
    assert reentered in seen and set(seen) <= {"[2, 3, 4, 0]", reentered}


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
    assert (f"ERROR velmora::runtime: fail to create a compiler log directory at {tmp_path}/state/velmora/logs: "
            "Not a directory (os error 20)\n") in out


def compile_logs(state):
    return sorted((state / "velmora" / "logs").glob("compiler-*.log"))


def test_each_attempt_gets_an_empty_compile_log_and_a_failure_names_it(tmp_path, capfd):
    state = tmp_path / "state"
    with nr.sync.Runtime() as runtime:
        runtime.create_runner(b"add_one").close()
        runtime.create_runner(b"add_one").close()
        capfd.readouterr()
        earlier = set(compile_logs(state))
        with pytest.raises(nr.VelmoraRuntimeError, match="Compilation error"):
            runtime.create_runner(b"not a model")
    logs = compile_logs(state)
    # Names of one second differ only in their random part: the failed attempt's log is the new one.
    (failed_log,) = set(logs) - earlier
    assert len(logs) == 3 and all(log.stat().st_size == 0 for log in logs)
    for log in logs:
        assert re.fullmatch(r"compiler-\d{14}-[A-Za-z0-9]{6}\.log", log.name)
    report = capfd.readouterr().err
    rule = "=" * 80
    start = report.index(rule)
    lines = report[start:].splitlines()
    assert lines[:3] == [rule, "Compilation Failure Report", rule]
    assert lines[3] == "- velmora-runtime version: 2025.2.0 (rev: f6be11cbc built at 2025-04-22T07:55:05Z)"
    for line, product in zip(lines[4:6], ("velmora-compiler", "tarnex")):
        assert line.startswith(f"- {product} version: ") and " (rev: " in line and " built at " in line
        assert line.endswith(")")
    assert lines[6:8] == ["", f"The compiler log can be found at {failed_log}"]
    assert lines[8:10] == ["", "If you have a problem, please follow the bug reporting guide at"]
    assert lines[11] == rule and len(lines) == 12


def test_without_a_log_directory_creations_go_on_and_the_report_names_no_log(tmp_path, capfd):
    state = tmp_path / "state"
    state.mkdir()
    (state / "velmora").write_text("a file where the directory would go")
    with nr.sync.Runtime() as runtime:
        assert runtime.create_runner(b"add_one").close() is True
        with pytest.raises(nr.VelmoraRuntimeError, match="Compilation error"):
            runtime.create_runner(b"not a model")
    captured = capfd.readouterr()
    log = captured.out + captured.err
    assert log.count(f"fail to create a compiler log directory at {state / 'velmora' / 'logs'}: ") == 2
    report = captured.err[captured.err.index("=" * 80):]
    assert "The compiler log can be found at" not in report
    assert "- tarnex version: " in report


def test_a_relative_state_directory_is_ignored(tmp_path, monkeypatch):
    monkeypatch.setenv("XDG_STATE_HOME", "state")
    monkeypatch.setenv("HOME", str(tmp_path / "home"))
    monkeypatch.chdir(tmp_path)
    with nr.sync.Runtime() as runtime:
        runtime.create_runner(b"add_one").close()
    assert len(compile_logs(tmp_path / "home" / ".local" / "state")) == 1
    assert not (tmp_path / "state").exists()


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


def test_a_process_trace_into_a_pipe_waits_for_its_reader_through_signals(tmp_path):
    # Opening a pipe waits for its reader, another process here; signals of handlers without
    # SA_RESTART (Python's) interrupt that wait again and again, and it goes on.
    trace = tmp_path / "trace"
    os.mkfifo(trace)
    child = run_child(f"""
        import json, signal, subprocess
        signal.signal(signal.SIGALRM, lambda *_: None)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        reader = subprocess.Popen(["sh", "-c", 'sleep 0.3; exec cat "$0"', {str(trace)!r}], stdout=subprocess.PIPE)
        with nr.sync.Runtime() as runtime:
            runtime.create_runner(b"add_one").close()
        signal.setitimer(signal.ITIMER_REAL, 0)
        print(type(json.loads(reader.communicate(timeout=20)[0])).__name__)
    """, VELMORA_PROFILER_OUTPUT_PATH=str(trace))
    assert (child.returncode, child.stdout, child.stderr) == (0, "list\n", "")
