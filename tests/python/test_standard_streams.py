"""The process's standard descriptors in unusual states: closed at start, a pipe nobody reads or
whose reader has gone. Each case runs in a child interpreter whose descriptors the shell sets."""

import fcntl
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import termios
import textwrap
import time

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from emulated_card import library_path  # noqa: E402
from ir_fixtures import host_add_model  # noqa: E402

# Runs the model of argv[1] and, while its runner is open, a creation whose compilation fails
# (its report goes to standard error); writes the run's output to argv[2].
RUN_AND_FAIL = textwrap.dedent("""
    import pathlib
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    with nr.sync.Runtime() as runtime:
        with runtime.create_runner(sys.argv[1]) as runner:
            desc = runner.model.inputs()[0]
            (y,) = runner.run([np.ones(desc.shape, desc.numpy_dtype)])
            try:
                runtime.create_runner(b"no such model")
            except nr.VelmoraRuntimeError:
                pass
    pathlib.Path(sys.argv[2]).write_text(repr(y.tolist()))
""")


def child_env(**changes):
    return dict(os.environ, NO_COLOR="1", PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]),
                PATH=f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}", **changes)


@pytest.mark.parametrize("closed", [">&-", "2>&-"])
def test_descriptors_closed_at_start_take_no_log_lines_into_the_process_files(tmp_path, closed):
    # A closed descriptor would be handed to the next file opened, here the profile being
    # written: the text log (standard output) or the failure report (standard error) then
    # landed in it.
    model = host_add_model().write(tmp_path / "host-add.ir")
    trace, done = tmp_path / "trace.json", tmp_path / "done"
    env = child_env(VELMORA_LOG_LEVEL="debug", VELMORA_PROFILER_OUTPUT_PATH=str(trace), HOME=str(tmp_path))
    script = f'exec "$0" -c "$1" "$2" "$3" {closed}'
    child = subprocess.run(["/bin/sh", "-c", script, sys.executable, RUN_AND_FAIL, str(model), str(done)], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    assert done.read_text() == "[[0.0, 0.5, 1.0], [1.5, 2.0, 2.5]]"
    events = json.loads(trace.read_text())
    assert any(event.get("name") == "Inference" for event in events)


# The Python preamble of a writer's child: `write()` calls one of the functions that write at
# descriptor 1 with a text past what a pipe holds (its first line names it).
WRITERS = {
    "print_torch_gm": textwrap.dedent("""
        import torch_gm_rs

        class Graph:
            def __init__(self, nodes):
                self.nodes = nodes

        class GraphModule:
            def __init__(self, nodes):
                self._parameters, self._buffers, self.graph = {}, {}, Graph(nodes)

        class Node:
            def __init__(self, name):
                self.name, self.op, self.target, self.args, self.kwargs = name, "placeholder", name, (), {}
                self.stack_trace, self.users = None, {}

        gm = GraphModule([Node(f"node{i}") for i in range(2000)])

        def write():
            torch_gm_rs.test.print_torch_gm(gm)
    """),
    "print_npu_operators": textwrap.dedent("""
        from velmora.native_runtime import telemetry
        from velmora.native_runtime.profiler import RecordFormat, Resource, profile

        recorded = profile(Resource.Npu, RecordFormat.PandasDataFrame)
        with recorded:
            for i in range(2000):
                with telemetry.record(f"operator{i:04}", category="npu"):
                    pass

        def write():
            recorded.print_npu_operators()
    """),
}
WRITTEN = {"print_torch_gm": ("gm: ", "} }\n"), "print_npu_operators": ("┌", "┘\n")}


def start_writer(name, stdout):
    # Ctrl-C raises KeyboardInterrupt also where the test runner's process ignores SIGINT.
    code = WRITERS[name] + textwrap.dedent("""
        import os, signal
        signal.signal(signal.SIGINT, signal.default_int_handler)
        try:
            write()
            outcome = "written"
        except BaseException as error:
            outcome = type(error).__name__
        os.write(2, outcome.encode())
    """)
    return subprocess.Popen([sys.executable, "-c", code], env=child_env(), stdout=stdout, stderr=subprocess.PIPE,
                            text=True)


def read_slowly(descriptor, pause=0.5):
    """Everything the pipe gives until its writers are gone, the first read after `pause` seconds."""
    chunks = []
    time.sleep(pause)
    while chunk := os.read(descriptor, 4096):
        chunks.append(chunk)
    os.close(descriptor)
    return b"".join(chunks).decode()


@pytest.mark.parametrize("name", WRITERS)
def test_a_full_non_blocking_stdout_is_waited_on_and_gets_the_whole_text(name):
    # Another program set the shared pipe non-blocking: a full pipe refused the rest of the
    # text, which was cut short (the report unseen, the line raised as a failed print).
    read, write = os.pipe()
    os.set_blocking(write, False)
    child = start_writer(name, write)
    os.close(write)
    text = read_slowly(read)
    assert child.wait(timeout=60) == 0 and child.stderr.read() == "written"
    first, last = WRITTEN[name]
    assert len(text) > 65536 and text.startswith(first) and text.endswith(last), text[-200:]


def test_a_report_at_a_pipe_without_reader_raises_the_broken_pipe():
    # The failed write was let pass: the report was lost and the call returned as if printed.
    read, write = os.pipe()
    os.close(read)
    child = start_writer("print_npu_operators", write)
    os.close(write)
    assert child.wait(timeout=60) == 0 and child.stderr.read() == "BrokenPipeError"


@pytest.mark.parametrize("name", WRITERS)
def test_ctrl_c_ends_a_write_that_a_full_pipe_holds_up(name):
    # The write was begun again after the signal, so the call hung until someone read the pipe.
    read, write = os.pipe()
    child = start_writer(name, write)
    os.close(write)
    wait_until_full(read)
    child.send_signal(signal.SIGINT)
    try:
        assert child.wait(timeout=10) == 0 and child.stderr.read() == "KeyboardInterrupt"
    finally:
        child.kill()
        os.close(read)


def pipe_holds(descriptor):
    return struct.unpack("i", fcntl.ioctl(descriptor, termios.FIONREAD, b"\0\0\0\0"))[0]


def wait_until_full(descriptor, seconds=60):
    """Until what the pipe holds has stopped growing for half a second (its writer waits)."""
    deadline, held = time.monotonic() + seconds, -1
    while time.monotonic() < deadline:
        time.sleep(0.5)
        now = pipe_holds(descriptor)
        if now == held and now > 0:
            return
        held = now
    raise AssertionError("the pipe did not fill")


@pytest.mark.parametrize("stand_in", [None, "without_flush"])
def test_reports_go_to_fd_1_whatever_sys_stdout_is(capfd, monkeypatch, stand_in):
    # The report flushed sys.stdout first, and raised AttributeError where it was None (a
    # process started without standard output) or an object without `flush`.
    from velmora.native_runtime import telemetry
    from velmora.native_runtime.profiler import RecordFormat, Resource, profile

    recorded = profile(Resource.Npu, RecordFormat.PandasDataFrame)
    with recorded:
        with telemetry.record("conv", category="npu"):
            pass
    monkeypatch.setattr(sys, "stdout", None if stand_in is None else type(stand_in, (), {"write": len})())
    recorded.print_npu_operators()
    assert "│ conv " in capfd.readouterr().out


def test_a_benchmark_report_that_cannot_be_written_fails_the_run(tmp_path):
    # The failed write was let pass: the run ended well with its report lost.
    model = host_add_model().write(tmp_path / "host-add.ir")
    code = textwrap.dedent("""
        import asyncio, os, sys
        import velmora.native_runtime as nr

        async def run():
            await nr.bench.BenchRunner(nr.bench.BenchConfig(sys.argv[1]), "latency").run(None)

        try:
            asyncio.run(run())
            outcome = "written"
        except OSError as error:
            outcome = str(error)
        os.write(2, outcome.encode())
    """)
    # The latency run takes the first device of an emulated card of its own.
    emulator = BUILD / "platform" / "npu-emulator"
    devices = tmp_path / "devices"
    subprocess.run([str(emulator / "velmora-emu-mkdev"), "--root", str(devices), "--chips", "1"], check=True,
                   capture_output=True)
    env = child_env(VELMORA_LOG_LEVEL="off", VELMORA_DEVICE_ROOT=str(devices), NPU_ARCH="morvanth",
                    VELMORA_DEVICES="npu0pe0", LD_LIBRARY_PATH=library_path(emulator / "lib"))
    with open("/dev/full", "w") as full:
        child = subprocess.run([sys.executable, "-c", code, str(model)], env=env, stdout=full,
                               stderr=subprocess.PIPE, text=True, timeout=120)
    assert child.stderr.splitlines()[-1] == "No space left on device (os error 28)", child.stderr


@pytest.mark.parametrize("ending", [
    "os.kill(os.getpid(), signal.SIGKILL)",
    "raise SystemExit(0) if os.fork() == 0 else os.wait()",
])
def test_each_log_line_reaches_a_file_at_stdout_once_however_the_process_ends(tmp_path, ending):
    # The lines stayed in the native stream's buffer: a killed process lost them, and a forked
    # child that exited normally wrote its parent's lines a second time.
    code = f"import os, signal\nimport velmora.native_runtime as nr\nruntime = nr.sync.Runtime()\n{ending}\n"
    env = child_env(VELMORA_LOG_LEVEL="info")
    env.pop("PYTHONUNBUFFERED", None)  # which would make the native stream unbuffered too
    log = tmp_path / "log"
    with open(log, "w") as out:
        subprocess.run([sys.executable, "-c", code], env=env, stdout=out, stderr=subprocess.DEVNULL, timeout=60)
    assert log.read_text().count(" bootstrapping ...\n") == 1, log.read_text()


def test_a_log_line_waiting_at_a_full_pipe_leaves_the_other_python_threads_running(tmp_path):
    # A small host model computes on the calling thread with the interpreter lock held; its
    # debug lines waited at the full pipe with the lock, and every Python thread waited too.
    model = host_add_model().write(tmp_path / "host-add.ir")
    ticks = tmp_path / "ticks"
    code = textwrap.dedent("""
        import sys, threading, time
        import numpy as np
        import velmora.native_runtime as nr

        def tick():
            with open(sys.argv[2], "a") as ticks:
                while True:
                    ticks.write("."); ticks.flush()
                    time.sleep(0.01)

        with nr.sync.create_runner(sys.argv[1]) as runner:
            inputs = [np.ones(runner.model.inputs()[0].shape, np.float32)]
            threading.Thread(target=tick, daemon=True).start()
            while True:
                runner.run(inputs)
    """)
    read, write = os.pipe()
    child = subprocess.Popen([sys.executable, "-c", code, str(model), str(ticks)], stdout=write,
                             stderr=subprocess.DEVNULL, env=child_env(VELMORA_LOG_LEVEL="debug"))
    os.close(write)
    try:
        wait_until_full(read)
        before = len(ticks.read_text())
        time.sleep(1)
        assert len(ticks.read_text()) > before + 10
    finally:
        child.kill()
        child.wait()
        os.close(read)
