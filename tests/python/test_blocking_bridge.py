"""Blocking calls: the interpreter lock is free while they wait, a signal handler's exception
ends the wait within about a second, and native warnings carry the caller's line."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time
import warnings

import pytest

import velmora.native_runtime as nr

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
support = nr._test_support


def test_the_wait_releases_the_interpreter_lock_and_returns_the_same_object():
    ticks = 0
    stop = threading.Event()

    def count():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.001)

    counter = threading.Thread(target=count)
    counter.start()
    value = object()
    try:
        assert support.sleep_then_return(0.3, value) is value
    finally:
        stop.set()
        counter.join()
    assert ticks > 20


@pytest.mark.parametrize(
    "secs, text",
    [
        (-1.0, "cannot convert float seconds to Duration: value is negative"),
        (float("nan"), "cannot convert float seconds to Duration: value is either too big or NaN"),
        (float("inf"), "cannot convert float seconds to Duration: value is either too big or NaN"),
        (2.0**64, "cannot convert float seconds to Duration: value is either too big or NaN"),
        (0.0, "Intentionally raised panic"),
    ],
)
def test_fatal_errors_inside_the_wait_reach_python_as_base_exceptions(secs, text):
    with pytest.raises(BaseException) as caught:
        support.sleep_then_return(secs, ...)
    assert not isinstance(caught.value, Exception)
    assert str(caught.value) == text


def test_a_stop_inside_a_vector_built_loop_reaches_its_caller():
    """The loops built for AVX2 and for other processors let a stop through to the frame that
    catches it, from whichever copy the processor runs, and the process goes on."""
    assert support._stop_in_vector_loop(100, 37) == "Intentionally raised panic"
    assert support._stop_in_vector_loop(100, -1) == "100"


def test_negative_zero_is_no_wait():
    assert support.sleep_then_return(-0.0, 5) == 5


def test_any_object_returns_and_a_bad_secs_is_named():
    assert support.sleep_then_return(returns=None, secs=0) is None
    for secs, reason in [("1", "must be real number, not str"), (None, "must be real number, not NoneType")]:
        with pytest.raises(TypeError, match=f"^argument 'secs': {reason}$"):
            support.sleep_then_return(secs, 1)


WAITS = {
    "sleep": "ready()\nnr._test_support.sleep_then_return(30.0, 1)",
    # The gate of the host test models never opens in this process.
    "run": """
nr._test_support._use_host_models()
runner = nr.sync.Runtime().create_runner(b"gate")
ready()
runner.run([np.zeros(4, np.uint8)])
""",
}


@pytest.mark.parametrize("wait", WAITS)
def test_ctrl_c_ends_a_blocking_wait_within_about_a_second(wait):
    script = textwrap.dedent(
        """
        import time
        import numpy as np
        import velmora.native_runtime as nr
        def ready():
            global start
            print("waiting", flush=True)
            start = time.monotonic()
        try:
        {body}
        except KeyboardInterrupt:
            print(f"interrupted {{time.monotonic() - start:.2f}}", flush=True)
        """
    ).format(body=textwrap.indent(WAITS[wait].strip(), "    "))
    bridge = BUILD / "platform" / "compiler-bridge" / "bin"
    # The runtime's text log goes to standard output too: kept quiet here.
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{bridge}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off")
    # Started from a background job, the tests inherit Ctrl-C ignored; the child starts as from
    # a terminal.
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=env,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert child.stdout.readline() == "waiting\n"
        time.sleep(0.3)
        child.send_signal(signal.SIGINT)
        out, _ = child.communicate(timeout=10)
    finally:
        child.kill()
    assert child.returncode == 0
    elapsed = float(out.split()[1])
    assert 0.3 <= elapsed < 2.5


def test_a_native_warning_carries_the_callers_file_and_line():
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        support.warn(); line = sys._getframe().f_lineno  # noqa: E702
    (warning,) = caught
    assert warning.category is nr.VelmoraRuntimeWarning
    assert str(warning.message) == support.WARNING_MSG == "Intentionally raised warning"
    assert (warning.filename, warning.lineno) == (__file__, line)


def test_a_warning_filter_that_raises_makes_the_call_raise():
    with warnings.catch_warnings():
        warnings.simplefilter("error", nr.VelmoraRuntimeWarning)
        with pytest.raises(nr.VelmoraRuntimeWarning, match="^Intentionally raised warning$"):
            support.warn()


def test_error_raises_the_runtime_error():
    with pytest.raises(nr.VelmoraRuntimeError, match="^Intentionally raised error$"):
        support.error()


# Daemon threads still in blocking calls when the interpreter exits: each one that comes back
# for the interpreter lock after the exit hooks stays parked, and the process ends normally.
def test_the_interpreter_exits_while_daemon_threads_wait():
    script = textwrap.dedent(
        """
        import threading
        import time
        import numpy as np
        import velmora.native_runtime as nr

        nr._test_support._use_host_models()
        x = np.zeros(4, np.uint8)
        runner = nr.sync.create_runner(b"add_one")
        submitter, receiver = nr.sync.create_queue(b"add_one")
        idle_submitter, idle_receiver = nr.sync.create_queue(b"add_one")

        def run_forever():
            while True:
                runner.run(x)

        def submit_and_receive_forever():
            while True:
                submitter.submit(x, context=0)
                receiver.recv()

        for wait in (run_forever, submit_and_receive_forever, idle_receiver.recv,
                     lambda: nr._test_support.sleep_then_return(30.0, 1)):
            threading.Thread(target=wait, daemon=True).start()
        time.sleep(0.5)
        print("exiting", flush=True)
        """
    )
    bridge = BUILD / "platform" / "compiler-bridge" / "bin"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{bridge}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off")
    for _ in range(3):
        done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stdout, done.stderr) == (0, "exiting\n", "")


# The runtimes start a thread per processor the process may use: with two or more, a limit of
# one thread more than the process has lets the first start and refuses the next.
ROOT_ONLY = pytest.mark.skipif(os.geteuid() != 0, reason="limits the threads of another user, which takes root")
TWO_PROCESSORS = pytest.mark.skipif(len(os.sched_getaffinity(0)) < 2, reason="needs two processors")


@ROOT_ONLY
@TWO_PROCESSORS
def test_a_runtime_refused_its_threads_raises_instead_of_ending_the_process():
    # The process gives up root, so that the limit on its user's threads binds, before the
    # shared runtime starts its workers. Once threads can be had again, the next call starts it.
    script = textwrap.dedent(
        """
        import os, resource
        import velmora.native_runtime as nr
        os.setuid(65534)
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + 1, hard))
        try:
            nr._test_support.sleep_then_return(0.0, 1)
        except BaseException as error:
            print(type(error).__name__, error)
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
        print(nr._test_support.sleep_then_return(0.0, 1))
        """
    )
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), VELMORA_LOG_LEVEL="off")
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout, done.stderr) == (0, "FatalError failed to spawn thread\n1\n", "")


@ROOT_ONLY
@TWO_PROCESSORS
def test_a_model_refused_its_threads_fails_its_creation_and_the_next_one_runs(tmp_path):
    # The runtime is up, with a runner open, before the limit binds: the model's own sprint
    # threads are refused, and the waits of that failed creation end instead of hanging in a
    # thread pool of their own.
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model), "--count", "8"],
                   check=True)
    script = textwrap.dedent(
        """
        import os, resource, sys
        import velmora.native_runtime as nr
        model = open(sys.argv[1], "rb").read()
        first = nr.sync.create_runner(model)
        os.setuid(65534)
        soft, hard = resource.getrlimit(resource.RLIMIT_NPROC)
        for _ in range(2):
            resource.setrlimit(resource.RLIMIT_NPROC, (len(os.listdir("/proc/self/task")) + 1, hard))
            try:
                nr.sync.create_runner(model)
            except nr.VelmoraRuntimeError as error:
                print(error, flush=True)
        resource.setrlimit(resource.RLIMIT_NPROC, (soft, hard))
        nr.sync.create_runner(model).close()
        print("created")
        """
    )
    bridge = BUILD / "platform" / "compiler-bridge" / "bin"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{bridge}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off")
    done = subprocess.run([sys.executable, "-c", script, str(model)], env=env, capture_output=True, text=True,
                          timeout=60)
    refused = "runtime error: Fatal error: failed to spawn thread\n"
    assert (done.returncode, done.stdout) == (0, refused * 2 + "created\n"), done.stderr


def test_a_forked_child_is_refused_the_parents_runtime_instead_of_waiting_forever(tmp_path):
    # The child has none of the runtime's threads: what waits for them fails at once, what the
    # calling thread finishes alone (a host model's run) still runs, and the parent goes on.
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model), "--count", "6"],
                   check=True)
    script = textwrap.dedent(
        """
        import asyncio, os, signal, sys
        import numpy as np
        import velmora.native_runtime as nr
        x = np.ones((2, 3), np.float32)
        runner = nr.sync.create_runner(sys.argv[1])
        expected = runner.run([x])[0]

        async def create():
            return await nr.create_runner(sys.argv[1])

        async_runner = asyncio.run(create())

        async def run_async():
            return await async_runner.run([x])

        child = os.fork()
        if child == 0:
            signal.alarm(20)
            np.testing.assert_array_equal(runner.run([x])[0], expected)
            for call in (lambda: nr.sync.create_runner(sys.argv[1]), runner.close, lambda: asyncio.run(run_async())):
                try:
                    call()
                except BaseException as error:
                    print(type(error).__name__, error, flush=True)
            os._exit(0)
        _, status = os.waitpid(child, 0)
        np.testing.assert_array_equal(runner.run([x])[0], expected)
        runner.close()
        print("child ended", status)
        """
    )
    bridge = BUILD / "platform" / "compiler-bridge" / "bin"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{bridge}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off")
    done = subprocess.run([sys.executable, "-c", script, str(model)], env=env, capture_output=True, text=True,
                          timeout=60)
    refused = ("FatalError {} on a task runtime started before this process was forked: its threads are in "
               "the parent process\n")
    assert (done.returncode, done.stdout) == (
        0, refused.format("block_on") * 2 + refused.format("spawn_blocking") + "child ended 0\n"), done.stderr
