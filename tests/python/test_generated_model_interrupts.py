"""A model of the fixture writer, run through the runtime's own loader, interrupted: a
cancelled await gets no result and leaves the runner working, and Ctrl-C ends a loop of
blocking runs at once, after which the runner still runs and closes in time; a request that
completes while a signal handler ends a blocking receive goes to the next receive.

The checks run in a child interpreter: tests of this process install the host test models as
the default loader, and the child is the one that gets the signal."""

import os
import pathlib
import signal
import subprocess
import sys
import textwrap
import threading
import time

from test_npu_devices import Card

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import models  # noqa: E402

CHILD = textwrap.dedent("""
    import asyncio
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    model = sys.argv[1]
    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    x = np.arange(6, dtype=np.float32).reshape(2, 3)

    async def cancelled():
        loop = asyncio.get_running_loop()
        errors = []
        loop.set_exception_handler(lambda _, context: errors.append(context))
        async with nr.create_runner(model) as runner:
            pending = runner.run([x])
            pending.cancel()
            await asyncio.sleep(0.2)
            assert pending.cancelled()
            task = asyncio.ensure_future(runner.run([x]))
            await asyncio.sleep(0)
            task.cancel()
            try:
                await task
                raise AssertionError("a cancelled run gave a result")
            except asyncio.CancelledError:
                pass
            (y,) = await runner.run([x])
            np.testing.assert_array_equal(y, x + weight)
            await asyncio.sleep(0.2)
        assert errors == [], errors

    asyncio.run(cancelled())
    runner = nr.sync.create_runner(model)
    print("running", flush=True)
    try:
        while True:
            runner.run([x])
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    (y,) = runner.run([x])
    np.testing.assert_array_equal(y, x + weight)
    assert runner.close() is True
    print("closed", flush=True)
""")


def readline_within(stream, seconds: float) -> str | None:
    """The next line of `stream`, or None when none comes within `seconds` (a child that
    missed a signal fails the test instead of holding it up)."""
    lines = []
    reader = threading.Thread(target=lambda: lines.append(stream.readline()), daemon=True)
    reader.start()
    reader.join(seconds)
    return lines[0] if lines else None


def test_cancelled_awaits_and_ctrl_c_leave_the_runner_working(tmp_path):
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model)], check=True)
    env = dict(os.environ, VELMORA_LOG_LEVEL="off")
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    # Started from a background job, the tests inherit Ctrl-C ignored; the child starts as from
    # a terminal.
    child = subprocess.Popen([sys.executable, "-c", CHILD, str(model)], env=env, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE, text=True,
                             preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
    try:
        assert readline_within(child.stdout, 60) == "running\n", child.communicate(timeout=60)[1]
        time.sleep(0.3)
        start = time.monotonic()
        child.send_signal(signal.SIGINT)
        assert readline_within(child.stdout, 60) == "interrupted\n", "the child did not answer Ctrl-C"
        elapsed = time.monotonic() - start
        # The rest through the same buffered stream: the line read above may have brought the
        # next one with it, which communicate(), reading the pipe itself, would never see.
        child.wait(timeout=60)
        out, err = child.stdout.read(), child.stderr.read()
    finally:
        child.kill()
    assert child.returncode == 0, err
    assert out == "closed\n"
    assert elapsed < 1.5


# A signal handler that works for a while before it raises, as one that saves the user's state
# does: the request completes on the card meanwhile, after the receive began to wait for it.
RECEIVED_DURING_THE_HANDLER = textwrap.dedent("""
    import signal
    import sys
    import threading
    import time
    import weakref

    import numpy as np

    import velmora.native_runtime as nr

    def interrupt(signum, frame):
        time.sleep(1.5)
        raise KeyboardInterrupt

    signal.signal(signal.SIGINT, interrupt)
    x = np.arange(8, dtype=np.float32)

    class Context:
        pass

    submitter, receiver = nr.sync.create_queue(sys.argv[1])
    for receive in (receiver.recv, lambda: receiver.recv(timeout=30), lambda: next(receiver)):
        context = Context()
        watch = weakref.ref(context)
        submitter.submit([x, x], context)
        del context
        threading.Timer(0.3, signal.raise_signal, (signal.SIGINT,)).start()
        try:
            receive()
            raise AssertionError("the receive was not interrupted")
        except KeyboardInterrupt:
            pass
        got, (y,) = receiver.recv(timeout=10)
        assert got is watch(), got
        np.testing.assert_array_equal(y, x + x)
        del got
        assert watch() is None
    assert (submitter.close(), receiver.close()) == (True, True)
    print("received")
""")


def test_a_request_taken_by_an_interrupted_blocking_receive_goes_to_the_next_one(tmp_path):
    # The card takes 1.5 s per run: the request completes during the handler, which runs at the
    # receive's signal check a second after it began to wait.
    card = Card(tmp_path)
    slow = models.npu_add_model(8, delay_us=1_500_000).write(tmp_path / "slow-add.ir")
    assert card.run(RECEIVED_DURING_THE_HANDLER, slow) == "received\n"
