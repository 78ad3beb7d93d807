"""Models compiled through the compiler's stand-in by the runtime's own loader, from Python: the
`compiler_config` as the compile request carries it, and a creation interrupted while the
compiler runs.

Each check runs in a child interpreter: a test of this process may have installed the host
test models as the default loader, and a fault here may end the process."""

import fcntl
import json
import os
import pathlib
import signal
import struct
import subprocess
import sys
import textwrap

import yaml

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
BRIDGE = BUILD / "platform" / "compiler-bridge" / "bin"
COMPILE_FAILED = "runtime error: Compilation error: "


def run_child(script, **env):
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{BRIDGE}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off", **env)
    # Started from a background job, the tests inherit Ctrl-C ignored; the child starts as from
    # a terminal.
    return subprocess.run([sys.executable, "-c", textwrap.dedent(script)], env=env, capture_output=True, text=True,
                          timeout=120, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))


def test_a_config_that_contains_itself_is_refused_with_its_key_path():
    done = run_child("""
        import velmora.native_runtime as nr

        top = {"a": 1}
        top["self"] = top
        nested = {"a": {"b": [1]}}
        nested["a"]["b"].append(nested["a"])
        for config in (top, nested):
            try:
                nr.sync.create_runner(b"not a model", compiler_config=config)
            except nr.VelmoraRuntimeError as error:
                print(error)
    """)
    assert done.returncode == 0, done.stderr
    prefix = COMPILE_FAILED + "Failed to parse a YAML compiler config, the configuration contains itself at "
    assert done.stdout.splitlines() == [prefix + "self", prefix + "a.b[1]"]


def test_shared_lists_are_written_once(tmp_path):
    record = tmp_path / "request.bin"
    done = run_child("""
        import velmora.native_runtime as nr

        level = ["leaf"]
        for _ in range(40):
            level = [level, level]
        try:
            nr.sync.create_runner(b"not a model", compiler_config={"a": level})
        except nr.VelmoraRuntimeError as error:
            print(error)
    """, VELMORA_BRIDGE_STANDIN_RECORD=str(record))
    assert done.returncode == 0, done.stderr
    # The stand-in passes the bytes through, and they do not read as an IR: the compiler is of
    # the required build, so the reader's error is the reason given.
    (error,) = done.stdout.splitlines()
    assert error == COMPILE_FAILED + "failed to deserialize VelmoraIR: io error: unexpected end of file"
    assert record.stat().st_size < 8192


def test_the_config_reads_back_as_the_same_value(tmp_path):
    config = {
        "texts": ["true", "False", "12", "1.5", "0x10", ".inf", "null", "~", "", "yes", "1_000", "2001-12-14"],
        "1": "one",
        "False": "False",
        "lines": "a\nb",
        "line": "a\nb\n",
        "values": [True, None, 3, 2.5, float("inf"), -float("inf")],
        "nested": {"k": "x\ny", "n": ["0o17", {"deep": "off"}]},
        # The dumper writes a non-breaking space as the escape "\_".
        "spaces": ["a\xa0b", "\xa0"],
        # Line breaks of YAML 1.1 that are no line feed, and characters that are not printable.
        "breaks": ["\x85", "a\u2028", "\u2029b", "\xa0\u2028", "a\rb", "\x7f", "\ufffe"],
        "key\r\x7f": "\r",
        # Texts that end in line feeds, which the dumper writes single-quoted over several lines.
        "ends": ["a\n\n", "\n", "\n\n", "it's\n\n\n", " 1.\n\n"],
    }
    written = tmp_path / "config.yaml"
    done = run_child("""
        import json, os
        import velmora.native_runtime as nr

        try:
            nr.sync.create_runner(b"not a model", compiler_config=json.loads(os.environ["CONFIG"]))
        except nr.VelmoraRuntimeError:
            pass
    """, CONFIG=json.dumps(config), VELMORA_BRIDGE_STANDIN_CONFIG_YAML=str(written))
    assert done.returncode == 0, done.stderr
    sent = written.read_text()
    assert yaml.safe_load(sent) == config, sent
    for line in ["'1': one\n", "'False': 'False'\n", "line: |\n  a\n  b\n", "lines: |-\n  a\n  b\n",
                 "  - 'null'\n", "  - ''\n", "  - .inf\n"]:
        assert line in sent, sent


def test_an_interrupted_creation_ends_its_compile():
    done = run_child("""
        import os
        import pathlib
        import signal
        import threading
        import time

        import velmora.native_runtime as nr

        def compilers():
            names = []
            for task in pathlib.Path("/proc/self/task").iterdir():
                try:
                    names += [pathlib.Path(f"/proc/{pid}/comm").read_text()
                              for pid in (task / "children").read_text().split()]
                except OSError:  # a thread or child that ended meanwhile (ENOENT, ESRCH)
                    pass
            return [name for name in names if name.startswith("velmora-compil")]

        runtime = nr.sync.Runtime()
        os.environ["VELMORA_BRIDGE_STANDIN_HANG"] = "1"
        threading.Timer(0.5, os.kill, (os.getpid(), signal.SIGINT)).start()
        try:
            runtime.create_runner(b"not a model")
        except KeyboardInterrupt:
            print("interrupted")
        deadline = time.monotonic() + 10
        while compilers() and time.monotonic() < deadline:
            time.sleep(0.05)
        print(f"compilers left: {len(compilers())}")
    """)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines() == ["interrupted", "compilers left: 0"]


def test_a_compile_with_sigchld_ignored_reads_the_compilers_exit_status():
    # The system reaps the compiler itself while the process ignores SIGCHLD: its exit status
    # still decides the outcome.
    done = run_child("""
        import os
        import signal

        import velmora.native_runtime as nr

        signal.signal(signal.SIGCHLD, signal.SIG_IGN)
        for code in ("0", "1", "0"):
            os.environ["VELMORA_BRIDGE_STANDIN_EXIT"] = code
            try:
                nr.sync.create_runner(b"not a model")
            except nr.VelmoraRuntimeError as error:
                print(error)
    """)
    assert done.returncode == 0, done.stderr
    decoded = COMPILE_FAILED + "failed to deserialize VelmoraIR: io error: unexpected end of file"
    # A kernel that keeps no exit status with the process descriptor leaves it unknown: the
    # whole reply was read, so the compile goes on to decode it.
    failed = "other fatal error: Failed to decode the compiler response" if kernel_keeps_exit_status() else decoded
    assert done.stdout.splitlines() == [decoded, failed, decoded]


def kernel_keeps_exit_status():
    """Whether the kernel answers PIDFD_GET_INFO, which carries a reaped child's exit status."""
    record = bytearray(64)
    struct.pack_into("Q", record, 0, 1 << 3)
    descriptor = os.pidfd_open(os.getpid())
    try:
        fcntl.ioctl(descriptor, (3 << 30) | (len(record) << 16) | (0xFF << 8) | 11, record)
        return True
    except OSError:
        return False
    finally:
        os.close(descriptor)
