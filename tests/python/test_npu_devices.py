"""NPU models on an emulated card of two chips, from Python: a runtime's devices are those its
models are built for (the environment's only when it names none), and devices that share a
processing element are never open at once, in one process or in two.

Each check runs in a child interpreter started with the emulator's libraries on its library
path (the loader reads the path once, when the process starts), beside a device tree of its
own; an NPU stays open until its process ends."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

from emulated_card import dram_written, library_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
EMULATOR = BUILD / "platform" / "npu-emulator"

# Runs the model of argv[1] on the device of argv[2] ("" for the runtime's default) and checks
# the sum. "--after=DEVICE" first runs it on DEVICE and closes that runner; "--beside=DEVICE"
# first runs it on DEVICE and keeps that runner open; "--hold" waits for a line on stdin before
# the runner closes.
RUN = textwrap.dedent("""
    import sys
    import numpy as np
    import velmora.native_runtime as nr

    model, device, options = sys.argv[1], sys.argv[2] or None, sys.argv[3:]
    a = np.arange(8, dtype=np.float32)
    b = np.full(8, 0.5, dtype=np.float32)

    def run(device, hold=False):
        with nr.sync.Runtime(device=device).create_runner(model) as runner:
            (y,) = runner.run([a, b])
            np.testing.assert_array_equal(y, a + b)
            if hold:
                print("holding", flush=True)
                sys.stdin.readline()

    held = []
    try:
        for option in options:
            if option.startswith("--after="):
                run(option.removeprefix("--after="))
            if option.startswith("--beside="):
                held.append(nr.sync.Runtime(device=option.removeprefix("--beside=")).create_runner(model))
                held[-1].run([a, b])
        run(device, "--hold" in options)
    except nr.VelmoraRuntimeError as error:
        print(f"refused: {error}")
        sys.exit(0)
    print("ran")
""")


class Card:
    def __init__(self, tmp_path: pathlib.Path):
        self.root = tmp_path / "devices"
        subprocess.run([str(EMULATOR / "velmora-emu-mkdev"), "--root", str(self.root), "--chips", "2"], check=True,
                       capture_output=True)
        self.model = tmp_path / "npu-add.ir"
        subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "npu-add", str(self.model), "--count", "8"],
                       check=True)
        self.env = {**os.environ, "VELMORA_DEVICE_ROOT": str(self.root), "NPU_ARCH": "morvanth",
                    "VELMORA_DEVICES": "npu0pe0", "VELMORA_LOG_LEVEL": "off",
                    "PATH": f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}",
                    "LD_LIBRARY_PATH": library_path(EMULATOR / "lib")}

    def python(self, code: str, *args: str, **popen) -> subprocess.Popen:
        return subprocess.Popen([sys.executable, "-c", code, *map(str, args)], env=self.env, text=True,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, **popen)

    def run(self, code: str, *args: str) -> str:
        child = self.python(code, *args)
        out, err = child.communicate(timeout=120)
        assert child.returncode == 0, err
        return out

    def run_on(self, device: str) -> str:
        return self.run(RUN, self.model, device).splitlines()[-1]

    def written(self, chip: int) -> bool:
        return dram_written(self.root, chip)


@pytest.fixture
def card(tmp_path):
    return Card(tmp_path)


def test_the_executor_runs_an_npu_models_sprint_through_its_asynchronous_form(card):
    # An NPU step never finishes at once: the sprint runs in a task, through its unit's
    # asynchronous form (a host model's sprint: test_run_path).
    card.env.update(VELMORA_LOG_LEVEL="debug", NO_COLOR="1")
    target = "velmora_sprinter::run::executor: "
    log = card.run(RUN, card.model, "")
    (line,) = [line.split(target, 1)[1] for line in log.splitlines() if target + "Supertask" in line]
    assert re.match(r'Supertask #\d+:2 \(also known as "sequential_sprint"\): Asynchronously running '
                    r"SequentialSprint \{ num_inputs: 2, ", line), line


def test_a_sequential_step_shows_its_program_run_in_the_pretty_layout(card):
    # One field a line, indented by four blanks, and the step's labelled operands behind it.
    card.env.update(VELMORA_LOG_LEVEL="debug", NO_COLOR="1")
    log = card.run(RUN, card.model, "")
    step = "velmora_sprinter::run::sequential: [1/1] Running "
    (start,) = [k for k, line in enumerate(log.splitlines()) if step in line]
    lines = log.splitlines()[start:]
    assert lines[0].split(step, 1)[1] == "RunProgram {", lines[:3]
    assert lines[1].startswith("    inputs: I0=0x20@cpu|~npu:0:0 I1=0x20@cpu|~npu:0:0,"), lines[:3]
    end = next(line for line in lines if line.startswith("}"))
    assert re.fullmatch(r'\} \(i0=r0=T#\d+:0"t0@N" i1=r1=T#\d+:1"t1@N" -> o0=r0=T#\d+:2\)', end), end


@pytest.mark.parametrize("device, chip", [("npu1pe0", 1), ("npu:1:0", 1), ("npu1", 1), ("", 0)])
def test_a_model_runs_on_the_runtimes_device_and_else_on_the_environments(card, device, chip):
    assert card.run_on(device) == "ran"
    assert (card.written(0), card.written(1)) == (chip == 0, chip == 1)


def test_a_run_refused_a_notification_value_leaves_nothing_waiting_on_the_card(card):
    # With no notification value to take, the run fails before any plan starts: no output plan
    # awaits on the card a launch that never comes, which held the run's buffers for good (the
    # failure was answered after a wait of 5 s, with a warning).
    card.env.update(NOTIFIER_CAPACITY="0", VELMORA_LOG_LEVEL="warn", NO_COLOR="1")
    log = card.run(RUN, card.model, "")
    assert log.splitlines()[-1].startswith("refused: runtime error: Fatal error: Error in supertask "), log
    assert log.splitlines()[-1].endswith('(also known as "npu0"): out of memory, requested: 1, capacity: 0'), log
    assert "still hold its buffers" not in log


def test_a_device_sharing_a_pe_with_one_open_in_the_process_is_busy(card):
    # Busy while a runner holds the other range; free once that runner has closed.
    assert card.run(RUN, card.model, "npu0pe0", "--beside=npu0pe0-1").splitlines()[-1] == (
        "refused: runtime error: Fail to find device: One or more cores in `npu:0:0` are already in use, "
        "possibly fused")
    assert card.run(RUN, card.model, "npu0pe0", "--after=npu0pe0-1").splitlines()[-1] == "ran"
    assert card.run(RUN, card.model, "npu0pe2", "--beside=npu0pe0-1").splitlines()[-1] == "ran"


def test_another_process_is_refused_the_pes_of_an_open_device(card):
    holder = card.python(RUN, card.model, "npu0pe0-1", "--hold", stdin=subprocess.PIPE)
    try:
        assert holder.stdout.readline() == "holding\n", holder.stderr.read()
        assert card.run_on("npu0pe0") == "refused: runtime error: Fail to find device: EBUSY: Device or resource busy"
        assert card.run_on("npu0pe2") == "ran"
    finally:
        out, err = holder.communicate("\n", timeout=120)
    assert holder.returncode == 0 and out.splitlines()[-1] == "ran", err
    assert card.run_on("npu0pe0") == "ran", "the PEs are free once their holder has ended"


BUSY = "refused: runtime error: Fail to find device: "


@pytest.mark.parametrize("holder, other, refusal", [
    ("ziv", "ziv", "Device busy"),
    ("ziv", "morvanth", "EBUSY: Device or resource busy"),
    # Without NPU_ARCH the library is tried after the driver has refused the device.
    ("morvanth", None, "failed to open any NPU: \n- Morvanth: EBUSY: Device or resource busy\n"
                       "- Ziv (internal): You can ignore this if you are not in VelmoraAI"),
])
def test_the_pes_of_a_device_open_through_either_path_are_refused_to_another_process(card, holder, other, refusal):
    # The native library once claimed no PEs: another process opened a device held through it,
    # or through the library once the driver had refused it, and the two processes' runs then
    # wrote over each other's buffers in the same DRAM.
    card.env["NPU_ARCH"] = holder
    held = card.python(RUN, card.model, "npu0pe0-1", "--hold", stdin=subprocess.PIPE)
    try:
        assert held.stdout.readline() == "holding\n", held.stderr.read()
        card.env.pop("NPU_ARCH")
        if other:
            card.env["NPU_ARCH"] = other
        assert card.run(RUN, card.model, "npu0pe1").rstrip("\n") == BUSY + refusal
        assert card.run_on("npu0pe2") == "ran"
    finally:
        out, err = held.communicate("\n", timeout=120)
    assert held.returncode == 0 and out.splitlines()[-1] == "ran", err
    assert card.run_on("npu0pe1") == "ran", "the PEs are free once their holder has ended"


INHERITED = textwrap.dedent("""
    import fcntl, os, sys
    import numpy as np
    import velmora.native_runtime as nr
    a = np.arange(8, dtype=np.float32)
    with nr.sync.Runtime().create_runner(sys.argv[1]) as runner:
        runner.run([a, a])
        # What a program started now (the compiler's, a subprocess keeping descriptors) inherits.
        for fd in map(int, os.listdir("/proc/self/fd")):
            if fd > 2 and os.path.exists(f"/proc/self/fd/{fd}") and not fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC:
                print("inherited", os.readlink(f"/proc/self/fd/{fd}"))
    print("ran")
""")


def test_a_program_started_beside_an_open_device_inherits_none_of_its_descriptors(card):
    # The watch on the device ring's completions was once a plain duplicate, open across exec.
    assert card.run(INHERITED, card.model) == "ran\n"


AFTER_A_FULL_ADDRESS_SPACE = textwrap.dedent("""
    import resource, sys
    import numpy as np
    import velmora.native_runtime as nr
    a = np.arange(8, dtype=np.float32)
    with nr.sync.Runtime().create_runner(sys.argv[1]) as runner:
        # Room for the run's host buffers and its threads' stacks and thread-local data, none
        # for the card's gigabyte of instruction memory.
        size = int(open("/proc/self/status").read().split("VmSize:")[1].split()[0]) << 10
        resource.setrlimit(resource.RLIMIT_AS, (size + (640 << 20), resource.RLIM_INFINITY))
        try:
            runner.run([a, a])
            print("ran under the limit")
        except nr.VelmoraRuntimeError:
            print("refused")
        resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
        (y,) = runner.run([a, a])
        print(np.array_equal(y, a + a))
""")


def test_a_run_refused_memory_runs_once_memory_is_back(card):
    # The card's instruction memory is reserved at its first use; a reservation refused once
    # used to leave the card without it until the process ended. One malloc arena: a thread's
    # own arena reserves 64 MiB of address space, and the loader ends the process when a
    # thread's first thread-local data finds no room.
    card.env["MALLOC_ARENA_MAX"] = "1"
    assert card.run(AFTER_A_FULL_ADDRESS_SPACE, card.model) == "refused\nTrue\n"


SHORT_OF_DESCRIPTORS = textwrap.dedent("""
    import os, resource, sys
    import numpy as np
    import velmora.native_runtime as nr
    a = np.arange(8, dtype=np.float32)
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    outcomes = set()
    # From none spare, each step running out at a later descriptor, to enough for the whole
    # open: the runtime's ring and the device worker's come first (with more spare the emulated
    # card's own files run out, each refusal after the open's 3 s of retries).
    for spare in [*range(6), 64]:
        resource.setrlimit(resource.RLIMIT_NOFILE, (len(os.listdir("/proc/self/fd")) - 1 + spare, hard))
        try:
            with nr.sync.Runtime().create_runner(sys.argv[1]) as runner:
                (y,) = runner.run([a, a])
            outcomes.add("ran" if np.array_equal(y, a + a) else "wrong")
        except nr.VelmoraRuntimeError:
            outcomes.add("refused")
        resource.setrlimit(resource.RLIMIT_NOFILE, (soft, hard))
    print(sorted(outcomes))
""")


def test_a_device_opened_short_of_descriptors_is_refused_and_opens_once_they_are_back(card):
    # The device worker's ring once ran out of descriptors in its detached completion watch,
    # which nobody awaited: the open waited for the worker's start for ever.
    assert card.run(SHORT_OF_DESCRIPTORS, card.model) == "['ran', 'refused']\n"


# Runs the model of argv[1] argv[2] times and prints the wall-clock window of the runs; the
# card's profile is read after each run by a task of its own, given time to finish before the
# process (and with it the trace) ends.
PROFILED = textwrap.dedent("""
    import sys
    import time
    import numpy as np
    import velmora.native_runtime as nr

    a = np.arange(8, dtype=np.float32)
    b = np.full(8, 0.5, dtype=np.float32)
    with nr.sync.Runtime().create_runner(sys.argv[1]) as runner:
        start = time.time_ns()
        for _ in range(int(sys.argv[2])):
            (y,) = runner.run([a, b])
            np.testing.assert_array_equal(y, a + b)
        end = time.time_ns()
        time.sleep(2)
    print("window", start, end)
""")


@pytest.mark.parametrize("level, spans", [("trace", 2), ("warn", 0), ("error", 0)])
def test_a_profiled_run_traces_the_task_the_card_ran(card, tmp_path, level, spans):
    # The fixture's one profile record is an info-level one: at the warn level the task has no
    # profile region, at the error level the card is not profiled. Each traced run reads back
    # the stamps the card wrote for the task (they were refused as garbage, and no span came).
    trace = tmp_path / "trace"
    card.env.update(TUC_PROFILE_LEVEL=level, VELMORA_PROFILER_OUTPUT_PATH=str(trace), VELMORA_LOG_LEVEL="warn",
                    NO_COLOR="1")
    out = card.run(PROFILED, card.model, 2)
    assert " WARN " not in out, out
    start, end = map(int, out.splitlines()[-1].split()[1:])
    events = json.loads(trace.read_text())
    # The "NPU Task" spans, named in the trace by their region's label, the task's alias.
    tasks = [event for event in events if event.get("cat") == "NPU"]
    assert [(task["name"], task["ph"], task["pid"], task["tid"]) for task in tasks] == (
        [("Task", "X", 100000000, 0)] * spans)
    names = {(event["name"], event["args"].get("name")) for event in events
             if event["name"].endswith("_name") and event.get("pid") == 100000000}
    assert names == ({("process_name", "npu0pe0"), ("thread_name", "TensorUnit")} if spans else set())
    for task in tasks:
        args = task["args"]
        assert start <= int(args["start_ts"]) < int(args["end_ts"]) <= end, (start, end, args)
        assert int(args["cycle_actual"]) == int(args["cycle_end"]) - int(args["cycle_begin"]) > 0, args


FINALISED_ON_TASK_THREADS = textwrap.dedent("""
    import asyncio, gc, sys, threading
    import numpy as np
    import velmora.native_runtime as nr

    a = np.arange(8, dtype=np.float32)
    runner = nr.sync.create_runner(sys.argv[1])
    outcomes = set()

    class Buffer(bytearray):
        def __del__(self):
            where = "main" if threading.current_thread() is threading.main_thread() else "task thread"
            try:
                outcomes.add((where, runner.run([a, a])[0].tolist() == (a + a).tolist()))
            except RuntimeError as error:
                outcomes.add((where, str(error)))

    def lent():
        return np.frombuffer(Buffer(a.tobytes()), np.float32)

    async def main():
        submitter, receiver = await nr.create_queue(sys.argv[1])
        for n in range(4):
            await submitter.submit([lent(), lent()], n)
        print(sorted([(await receiver.recv())[0] for _ in range(4)]))
        assert (await submitter.close(), await receiver.close()) == (True, True)
    asyncio.run(main())
    gc.collect()
    print(*sorted(map(repr, outcomes)), sep="\\n")
    print(runner.run([a, a])[0].tolist() == (a + a).tolist())
""")


def test_a_blocking_call_from_a_finaliser_on_a_task_thread_is_refused(card):
    # An asyncio queue's device run lets its inputs go on a thread of the task runtime: their
    # finalisers run there, where a blocking call could only block a thread that runs tasks.
    first, *outcomes, last = card.run(FINALISED_ON_TASK_THREADS, card.model).splitlines()
    assert (first, last) == ("[0, 1, 2, 3]", "True")
    refusal = repr(("task thread", "velmora.native_runtime cannot make a blocking call on one of its own task "
                    "threads, where this finaliser or callback runs; make the call from another thread"))
    assert refusal in outcomes and set(outcomes) <= {refusal, repr(("main", True))}
