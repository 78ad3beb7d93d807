"""The benchmark from Python: `BenchConfig` and `BenchRunner` in the process, and whole latency
and throughput runs on an emulated card through the compiler executable's stand-in, each in a
child interpreter with the card's libraries on its library path and a device tree of its own."""

import asyncio
import hashlib
import json
import os
import pathlib
import stat
import subprocess
import sys
import textwrap
import time
import warnings

import numpy
import pytest
import yaml

import velmora.native_runtime as nr
from emulated_card import dram_written, library_path

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
EMULATOR = BUILD / "platform" / "npu-emulator"
BRIDGE = BUILD / "platform" / "compiler-bridge" / "bin"
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import models  # noqa: E402
from ir_fixtures import records as r  # noqa: E402

MISSING_CONFIG = ("Invalid CompilerConfig file. Run with default configurations for now.\n"
                  'Io(Os { code: 2, kind: NotFound, message: "No such file or directory" })')


def test_a_missing_compiler_configuration_warns_and_construction_goes_on(tmp_path):
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        nr.bench.BenchConfig("model.ir", compiler_config=str(tmp_path / "absent.yaml"))
    assert [(w.category, str(w.message)) for w in caught] == [(Warning, MISSING_CONFIG)]
    assert caught[0].filename == __file__
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        with pytest.raises(BaseException) as raised:
            nr.bench.BenchConfig("model.ir", compiler_config=str(tmp_path / "absent.yaml"))
    assert type(raised.value).__name__ == "FatalError" and MISSING_CONFIG in str(raised.value)


def test_a_compiler_configuration_read_from_a_pipe_leaves_the_other_threads_running(tmp_path):
    # The construction waits for the pipe's writer, which is this process's main thread: a read
    # holding the interpreter lock left it no turn, and both waited for ever.
    script = textwrap.dedent("""
        import os, sys, threading
        import velmora.native_runtime as nr
        pipe = sys.argv[1]
        os.mkfifo(pipe)
        made = []
        reader = threading.Thread(target=lambda: made.append(
            nr.bench.BenchConfig("model.ir", compiler_config=pipe)), daemon=True)
        reader.start()
        with open(pipe, "w") as writer:
            writer.write("{}\\n")
        reader.join(30)
        print(len(made))
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "compiler.yaml")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "1\n"), done.stderr


def test_a_compiler_configuration_read_from_a_pipe_waits_for_its_writer_through_signals(tmp_path):
    # Signals of handlers without SA_RESTART (Python's) interrupt the open's wait for the
    # writer again and again: the file is still read, not refused as invalid.
    script = textwrap.dedent("""
        import os, signal, sys, threading, time, warnings
        import velmora.native_runtime as nr
        pipe = sys.argv[1]
        os.mkfifo(pipe)
        def writer():
            time.sleep(0.3)
            with open(pipe, "w") as out:
                out.write("{}\\n")
        signal.signal(signal.SIGALRM, lambda *_: None)
        signal.setitimer(signal.ITIMER_REAL, 0.0005, 0.0005)
        threading.Thread(target=writer, daemon=True).start()
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            nr.bench.BenchConfig("model.ir", compiler_config=pipe)
        signal.setitimer(signal.ITIMER_REAL, 0)
        print([str(w.message) for w in caught])
    """)
    done = subprocess.run([sys.executable, "-c", script, str(tmp_path / "compiler.yaml")],
                          capture_output=True, text=True, timeout=60)
    assert (done.returncode, done.stdout) == (0, "[]\n"), done.stderr


def test_a_compiler_configuration_from_an_endless_device_warns_instead_of_filling_the_memory():
    # Under a limit of the address space, so that a read without an end fails at the limit
    # rather than where the machine's memory ends.
    script = textwrap.dedent("""
        import resource, warnings
        import velmora.native_runtime as nr
        resource.setrlimit(resource.RLIMIT_AS, (4 << 30, resource.RLIM_INFINITY))
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            for device in ("/dev/zero", "/dev/null"):
                nr.bench.BenchConfig("model.ir", compiler_config=device)
        print([str(w.message) for w in caught])
    """)
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    refused = ("Invalid CompilerConfig file. Run with default configurations for now.\n"
               'Io(Custom { kind: InvalidData, error: "the device gave more text than a file of text may hold" })')
    assert (done.returncode, done.stdout) == (0, f"{[refused]}\n"), done.stderr


@pytest.mark.parametrize("arguments, error, message", [
    ({"model_path": None}, TypeError, "argument 'model_path': wrong type"),
    ({"min_duration": None}, TypeError, "argument 'min_duration': wrong type"),
    ({"io_thread_num": None}, TypeError, "argument 'io_thread_num': wrong type"),
    ({"worker_num": None}, TypeError, "argument 'worker_num': wrong type"),
    ({"verbose": None}, TypeError, "argument 'verbose': wrong type"),
    ({"verbose": 1}, TypeError, "argument 'verbose': wrong type"),
    ({"worker_num": "1"}, TypeError, "argument 'worker_num': wrong type"),
    ({"batch_size": -1}, OverflowError, "can't convert negative int to unsigned"),
    ({"min_query_count": 2 ** 64}, OverflowError, "int too big to convert"),
    # The arguments are converted in parameter order: the first refusal is raised.
    ({"batch_size": -1, "verbose": None}, OverflowError, "can't convert negative int to unsigned"),
    ({"io_thread_num": -1, "min_duration": None}, OverflowError, "can't convert negative int to unsigned"),
    ({"worker_num": None, "io_thread_num": "1"}, TypeError, "argument 'io_thread_num': wrong type"),
])
def test_config_arguments_are_checked(arguments, error, message):
    with pytest.raises(error) as raised:
        nr.bench.BenchConfig(**{"model_path": "model.ir", **arguments})
    assert str(raised.value) == message


@pytest.mark.parametrize("verbose", [True, False, numpy.True_, numpy.False_])
def test_verbose_takes_python_and_numpy_booleans(verbose):
    nr.bench.BenchConfig("model.ir", verbose=verbose)


@pytest.mark.parametrize("arguments, message", [
    ((None,), "argument 'config': wrong type"),
    (("model.ir",), "argument 'config': wrong type"),
    ((None, "x"), "argument 'config': wrong type"),
    ((nr.bench.BenchConfig("model.ir"), None), "argument 'workload': wrong type"),
])
def test_runner_arguments_are_checked(arguments, message):
    with pytest.raises(TypeError, match=f"^{message}$"):
        nr.bench.BenchRunner(*arguments)


def test_config_and_runner_signatures():
    assert nr.bench.BenchConfig.__text_signature__ == (
        "(model_path, io_thread_num=1, worker_num=1, devices=None, batch_size=None, min_query_count=1, "
        "min_duration=0, compiler_config=None, trace_output=None, verbose=False)")
    assert nr.bench.BenchRunner.__text_signature__ == '(config, workload="L")'
    assert nr.bench.BenchRunner.run.__text_signature__ == "($self, bench_result_path=None)"
    assert nr.bench.BenchRunner.__doc__ is None and nr.bench.BenchConfig.__doc__ is None


@pytest.mark.parametrize("workload", ["", "L", "lat", "LaTeNcY", "t", "Thr"])
def test_workload_names_are_beginnings_of_latency_or_throughput(workload):
    nr.bench.BenchRunner(nr.bench.BenchConfig("model.ir"), workload)


@pytest.mark.parametrize("workload", ["latencies", "x"])
def test_other_workload_names_are_refused(workload):
    with pytest.raises(ValueError, match="^Invalid workload type$"):
        nr.bench.BenchRunner(nr.bench.BenchConfig("model.ir"), workload)


def test_a_runner_runs_once_even_when_its_first_awaitable_is_never_awaited(tmp_path):
    # A batch size of 0 fails before anything is touched: no trace file is created.
    trace = tmp_path / "trace.json"
    config = nr.bench.BenchConfig("model.ir", batch_size=0, trace_output=str(trace))

    async def main():
        runner = nr.bench.BenchRunner(config)
        with pytest.raises(TypeError):
            runner.run(7)
        first = runner.run()
        with pytest.raises(BaseException, match="^This BenchRunner is already used. BenchRunner can only be used "
                                                "once.$") as raised:
            runner.run()
        assert type(raised.value).__name__ == "FatalError"
        with pytest.raises(RuntimeError, match="^batch size must be a positive integer$"):
            await nr.bench.BenchRunner(config).run()
        del first

    asyncio.run(main())
    assert not trace.exists()
    runner = nr.bench.BenchRunner(config)
    with pytest.raises(RuntimeError):
        runner.run()  # no running loop: the runner is used up all the same
    with pytest.raises(BaseException, match="already used"):
        runner.run()


# Runs one benchmark of argv: model path, workload, result path ("" for the report), then the
# configuration's keyword arguments as JSON; prints "failed: <message>" for a RuntimeError.
RUN = textwrap.dedent("""
    import asyncio, json, sys, time
    import velmora.native_runtime as nr

    model, workload, result, options = sys.argv[1], sys.argv[2], sys.argv[3] or None, json.loads(sys.argv[4])
    runner = nr.bench.BenchRunner(nr.bench.BenchConfig(model, **options), workload)

    async def main():
        await runner.run(result)

    started = time.monotonic()
    try:
        asyncio.run(main())
    except RuntimeError as error:
        print(f"failed: {error}", flush=True)
    print(f"took {time.monotonic() - started:.3f} s", file=sys.stderr)
""")


class Card:
    """An emulated card of two chips, the add models on it and the stand-in compiler."""

    def __init__(self, tmp_path: pathlib.Path, *mkdev: str):
        self.tmp = tmp_path
        self.root = tmp_path / "devices"
        self.mkdev(*mkdev)
        self.npu_model = tmp_path / "npu-add.ir"
        models.npu_add_model(8).write(self.npu_model)
        self.host_model = tmp_path / "host-add.ir"
        models.host_add_model().write(self.host_model)
        self.env = {**os.environ, "VELMORA_DEVICE_ROOT": str(self.root), "NPU_ARCH": "morvanth",
                    "VELMORA_DEVICES": "npu0pe0", "VELMORA_LOG_LEVEL": "off", "NO_COLOR": "1",
                    "PATH": f"{BRIDGE}:{os.environ.get('PATH', '')}",
                    "LD_LIBRARY_PATH": library_path(EMULATOR / "lib"),
                    "PYTHONPATH": os.pathsep.join(sys.path)}

    def mkdev(self, *options: str):
        subprocess.run([str(EMULATOR / "velmora-emu-mkdev"), "--root", str(self.root), "--chips", "2", *options],
                       check=True, capture_output=True)

    def bench(self, model, workload="L", result="", env=None, ends_well=True, **options) -> subprocess.CompletedProcess:
        child = subprocess.run([sys.executable, "-c", RUN, str(model), workload, str(result), json.dumps(options)],
                               env={**self.env, **(env or {})}, cwd=self.tmp, text=True, capture_output=True,
                               timeout=120)
        assert (child.returncode == 0) == ends_well, child.stderr
        return child

    def written(self, chip: int) -> bool:
        return dram_written(self.root, chip)


@pytest.fixture
def card(tmp_path):
    return Card(tmp_path)


@pytest.mark.parametrize("given", [None, "", "/elsewhere/lib"])
def test_children_on_the_card_search_no_library_in_their_working_directory(tmp_path, monkeypatch, given):
    # "<lib>:" with the variable unset had the loader try every library by name in the child's
    # working directory first, where anyone who can write there could plant one.
    if given is None:
        monkeypatch.delenv("LD_LIBRARY_PATH", raising=False)
    else:
        monkeypatch.setenv("LD_LIBRARY_PATH", given)
    monkeypatch.syspath_prepend(str(ROOT / "benchmarks"))
    from baseline_support.emulated_card import run_child_on_card

    script = tmp_path / "child.py"
    script.write_text("import os, sys\nopen(sys.argv[1], 'w').write(os.environ['LD_LIBRARY_PATH'])\n")
    run_child_on_card(str(script), str(tmp_path / "seen"))
    expected = [str(EMULATOR / "lib")] + ([given] if given else [])
    assert (tmp_path / "seen").read_text().split(os.pathsep) == expected
    assert Card(tmp_path).env["LD_LIBRARY_PATH"].split(os.pathsep) == expected


def test_latency_and_throughput_reports(card):
    latency = card.bench(card.npu_model, "latency")
    assert "latency-workload" in latency.stdout and "1 queries executed with batch size 1" in latency.stdout
    assert "Built a sprinter, running...\n" in latency.stderr and "\nSprint ran, winding down...\n" in latency.stderr
    throughput = card.bench(card.host_model, "t", min_query_count=5)
    assert "throughput-workload" in throughput.stdout and "5 queries executed with batch size 1" in throughput.stdout
    assert "QPS(Throughput): " in throughput.stdout and "99.9th percentile (us): " in throughput.stdout


def test_the_latency_clock_starts_after_the_sprint_is_built(tmp_path):
    # Opening the device waits 1.5 s: the one query's net run time leaves that wait out.
    card = Card(tmp_path, "--open-delay-ms", "1500")
    result = card.tmp / "result.json"
    started = time.monotonic()
    card.bench(card.npu_model, "latency", result)
    assert time.monotonic() - started > 1.5
    run = json.loads(result.read_text())["result"]
    assert float(run["total run time"].removesuffix(" ms")) < 1000, run


def test_the_result_file_describes_the_environment(card):
    # md5sum escapes the backslash and the line feed of this name.
    model = card.tmp / "a model; with\\blanks\n.ir"
    model.write_bytes(card.npu_model.read_bytes())
    result = card.tmp / "result.json"
    child = card.bench(model, "l", result, min_query_count=3)
    assert child.stdout == ""
    written = json.loads(result.read_text())
    md5sum = subprocess.run(["md5sum", str(model)], check=True, capture_output=True, text=True).stdout.strip()
    assert md5sum.startswith(f"\\{hashlib.md5(model.read_bytes()).hexdigest()}  ")
    assert written["model_data"] == {"path": str(model), "md5": md5sum}
    assert written["git_revision"] == ""  # the run's directory is outside any repository
    assert written["compiler_version"].endswith(")") and " (rev: " in written["compiler_version"]
    assert isinstance(written["hal_version"], str)
    assert (written["result"]["mode"], written["result"]["total num queries"]) == ("Latency", 3)
    assert list(written) == ["model_data", "compiler_version", "hal_version", "git_revision", "result"]
    unwritable = card.bench(model, "l", card.tmp / "missing" / "result.json", ends_well=False)
    assert "OSError: No such file or directory (os error 2)" in unwritable.stderr


def test_a_result_path_through_a_link_or_to_a_fifo_is_written_into_and_stays(card):
    # A rename over the path would put a regular file in place of the link or the FIFO (or,
    # for a process of root, of /dev/null).
    target = card.tmp / "kept.json"
    target.write_text("former")
    link = card.tmp / "link.json"
    link.symlink_to(target.name)
    card.bench(card.npu_model, "L", link)
    assert link.is_symlink() and json.loads(target.read_text())["result"]["mode"] == "Latency"
    fifo = card.tmp / "result.fifo"
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    try:
        card.bench(card.npu_model, "L", fifo)
        assert json.loads(os.read(reader, 1 << 16))["result"]["mode"] == "Latency"
    finally:
        os.close(reader)
    assert stat.S_ISFIFO(fifo.lstat().st_mode)
    assert sorted(p.name for p in card.tmp.iterdir() if p.name.startswith(("kept", "link", "result"))) == [
        "kept.json", "link.json", "result.fifo"]


def test_a_former_result_keeps_its_permissions_and_its_other_names(card):
    # The result replaced by a rename came out with the permissions of a new file (a private
    # 0600 result became readable by everyone under the usual umask), and a second name of the
    # file kept the former text.
    private = card.tmp / "private.json"
    private.write_text("former")
    private.chmod(0o600)
    shared = card.tmp / "shared.json"
    shared.write_text("former")
    shared.chmod(0o640)
    second = card.tmp / "second-name.json"
    os.link(shared, second)
    for result in (private, shared):
        card.bench(card.npu_model, "L", result)
        assert json.loads(result.read_text())["result"]["mode"] == "Latency", result
    assert [stat.S_IMODE(p.stat().st_mode) for p in (private, shared)] == [0o600, 0o640]
    assert json.loads(second.read_text())["result"]["mode"] == "Latency" and shared.stat().st_nlink == 2
    fresh = card.tmp / "fresh.json"
    card.bench(card.npu_model, "L", fresh)
    assert stat.S_IMODE(fresh.stat().st_mode) == 0o666 & ~current_umask()


def current_umask() -> int:
    mask = os.umask(0)
    os.umask(mask)
    return mask


def test_result_names_at_the_systems_limits_are_written(card, monkeypatch):
    # A name of the longest length allowed leaves no room for a temporary name beside it; an
    # existing file whose whole name is beyond PATH_MAX cannot be resolved, yet can be opened
    # by the relative name given (the child runs in card.tmp).
    monkeypatch.chdir(card.tmp)
    longest = pathlib.Path("r" * 250 + ".json")
    deep = pathlib.Path(*["d" * 254] * 16)
    deep.mkdir(parents=True)
    existing = deep / "result.json"
    existing.write_text("former")
    for result in (longest, existing):
        card.bench(card.npu_model, "L", result)
        assert json.loads(result.read_text())["result"]["mode"] == "Latency", result
    assert sorted(p.name for p in deep.iterdir()) == ["result.json"]


def test_a_result_path_with_a_nul_byte_is_refused(card):
    # The system would take the name to end at the NUL byte and write "result.json".
    code = textwrap.dedent(f"""
        import asyncio
        import velmora.native_runtime as nr
        runner = nr.bench.BenchRunner(nr.bench.BenchConfig({str(card.npu_model)!r}))

        async def main():
            await runner.run({str(card.tmp / "result.json")!r} + "\\0.x")

        try:
            asyncio.run(main())
        except OSError as error:
            print(f"{{type(error).__name__}}: {{error}}")
    """)
    child = subprocess.run([sys.executable, "-c", code], env=card.env, cwd=card.tmp, text=True, capture_output=True,
                           timeout=120)
    assert child.stdout == "OSError: file name contained an unexpected NUL byte\n", child.stderr
    assert not [p.name for p in card.tmp.iterdir() if p.name.startswith("result")]


def test_a_failed_environment_collection_keeps_the_former_result(card):
    # A compiler that answers the run's version query and compile, then no more.
    calls = card.tmp / "calls"
    wrapper = card.tmp / "bin" / "velmora-compiler-bridge"
    wrapper.parent.mkdir()
    wrapper.write_text(f"#!/bin/sh\necho >> {calls}\n[ $(wc -l < {calls}) -le 2 ] || exit 1\n"
                       f"exec {BRIDGE / 'velmora-compiler-bridge'} \"$@\"\n")
    wrapper.chmod(0o755)
    result = card.tmp / "result.json"
    result.write_text("former")
    child = card.bench(card.npu_model, "L", result, env={"PATH": f"{wrapper.parent}:{card.env['PATH']}"},
                       ends_well=False)
    assert "NativeFutureFault: native future failed: " in child.stderr
    assert result.read_text() == "former"
    assert sorted(p.name for p in card.tmp.iterdir() if p.name.startswith("result")) == ["result.json"]


def lir_model(path: pathlib.Path) -> pathlib.Path:
    """A model at the LIR level: one Add of two inputs."""
    record = r.tensor(r.strided_shape([2, 3]), "Float32", name="x")
    graph = r.lir_graph(tensors={0: record, 1: record, 2: record}, inputs=[0, 1], outputs=[2],
                        operators={0: r.primitive("add", [0, 1], 2, "Add")})
    return models.Fixture(r.level("Lir", graph)).write(path)


def test_refusals_before_and_after_the_compile(card, tmp_path):
    cases = [
        (card.npu_model, {"batch_size": 0}, {}, "failed: batch size must be a positive integer"),
        (card.npu_model, {}, {"VELMORA_DEVICE_ROOT": str(tmp_path / "empty")}, "failed: No available NPU device"),
        (lir_model(tmp_path / "lir.ir"), {}, {}, "failed: invalid model"),
    ]
    for model, options, env, expected in cases:
        child = card.bench(model, "L", env=env, **options)
        assert child.stdout.strip() == expected, (options, env, child.stderr)
        assert "Built a sprinter" not in child.stderr
    missing = tmp_path / "absent.ir"
    for workload in ["L", "T"]:
        child = card.bench(missing, workload)
        assert child.stdout.startswith("failed: ") and str(missing) in child.stdout, child.stdout


@pytest.mark.parametrize("workload", ["latency", "throughput"])
def test_a_batch_too_large_to_make_faults_the_run_instead_of_hanging_it(card, workload):
    # The load generator cannot make a batch of 2^62 works: its fault closes its channels and
    # ends the run, whose consumers waited for that batch for ever.
    model = card.npu_model if workload == "latency" else card.host_model
    child = card.bench(model, workload, ends_well=False, batch_size=2 ** 62)
    last = child.stderr.strip().splitlines()[-1]
    assert last.startswith("velmora.runtime.NativeFutureFault: native future failed: "), child.stderr


def test_a_float8_graph_input_is_an_unsupported_ir_type(card, tmp_path):
    fixture = models.host_add_model()
    text = json.dumps(fixture.document).replace('"Float32"', '"Float8e4m3"')
    model = tmp_path / "f8.ir"
    models.Fixture(json.loads(text), fixture.buffer_map).write(model)
    assert card.bench(model, "L").stdout.strip() == "failed: unsupported ir type"


def test_a_throughput_run_uses_the_configured_device(card):
    child = card.bench(card.npu_model, "throughput", devices="npu1pe0", min_query_count=2)
    assert "2 queries executed" in child.stdout, child.stderr
    assert (card.written(0), card.written(1)) == (False, True)


def run_seconds(child: subprocess.CompletedProcess) -> float:
    return float(child.stderr.rsplit("took ", 1)[1].split()[0])


# A count of 2^40 takes no room for its queries before they run: the run gets as far as the
# failing query, as a small count does.
@pytest.mark.parametrize("queries", [5, 2 ** 40])
@pytest.mark.parametrize("workload", ["latency", "throughput"])
def test_a_failing_query_fails_the_run(tmp_path, workload, queries):
    # The card fails the program message of the second query.
    card = Card(tmp_path, "--ipc-status", "5:7", "--await-timeout-ms", "200")
    child = card.bench(card.npu_model, workload, min_query_count=queries)
    if workload == "latency":
        assert child.stdout.splitlines()[-1] == "failed: sprinter error at #2"
        assert child.stderr.count("\nAn error occurred in the sprinter. Abort execution.\n") == 1
    else:
        assert child.stdout.splitlines()[-1].startswith("failed: runtime error: "), child.stderr
        # The pending query is acknowledged as failed: the run ends at once, not at a time-out.
        assert run_seconds(child) < 3, child.stderr


def test_a_compiled_model_takes_no_compile_settings(card, tmp_path):
    (tmp_path / "compiler.yaml").write_text("opt_level: 2\n")
    warning = "The model is already compiled as ENF format."
    for name, warned in [("resnet.enf", True), ("resnet.ENF", False)]:
        model = tmp_path / name
        model.write_bytes(card.npu_model.read_bytes())
        child = card.bench(model, "t", batch_size=4, min_query_count=8, verbose=True,
                           compiler_config=str(tmp_path / "compiler.yaml"))
        assert (warning in child.stdout) == warned, child.stdout
        assert "8 queries executed with batch size 4" in child.stdout


def test_the_compiler_configuration_file_reaches_the_compiler_as_it_reads(card, tmp_path):
    text = ("texts: ['true', \"12\", '1.5', \"null\", '~', '', 'yes']\n"
            "'1': one\n"
            "plain: [12, true, ~, .inf, word]\n"
            "lines: \"a\\nb\"\n"
            "block: |\n  kept\n  line\n"
            "stripped: |-\n  no\n  final\n")
    (tmp_path / "compiler.yaml").write_text(text)
    written = tmp_path / "sent.yaml"
    # Bytes of no IR go to the compiler, whose stand-in passes them through: the run fails after.
    model = tmp_path / "model.onnx"
    model.write_bytes(b"not a model")
    child = card.bench(model, "t", env={"VELMORA_BRIDGE_STANDIN_CONFIG_YAML": str(written)},
                       compiler_config=str(tmp_path / "compiler.yaml"))
    assert child.stdout.splitlines()[-1].startswith("failed: runtime error: "), child.stdout
    sent = written.read_text()
    assert yaml.safe_load(sent) == yaml.safe_load(text), sent
    assert "lines: |-\n  a\n  b\n" in sent and "stripped: |-\n  no\n  final\n" in sent, sent


def test_the_trace_file_holds_the_runs_spans(card):
    trace = card.tmp / "trace.json"
    card.bench(card.npu_model, "L", min_query_count=2, trace_output=str(trace))
    names = [event["name"] for event in json.loads(trace.read_text())]
    assert names.count("BenchConfig") == 1 and names.count("Sprinter::run") == 2


def test_the_verbose_log_leaves_out_the_records_of_the_target_telemetry(card):
    # The runtime's version key-values have the target "telemetry"; the sprint's span "run" has
    # one that only begins with the word and stays on the lines of the events inside it.
    lines = card.bench(card.npu_model, "t", min_query_count=2, verbose=True).stdout.splitlines()
    assert any(" INFO velmora_rt_core::driver::event_driven::coord: velmora-compiler (" in line for line in lines)
    assert not [line for line in lines if " telemetry: " in line or "cat=keyvalue" in line]
    assert any(" run{name=Sprinter::run cat=Sprinter}: velmora_sprinter::buffer::alloc: " in line for line in lines)


@pytest.mark.parametrize("no_color, coloured", [("1", False), ("", True), (os.fsdecode(b"\xff"), True)])
def test_no_color_of_text_turns_the_verbose_log_colours_off(card, no_color, coloured):
    # A value that is not valid UTF-8 counts as unset.
    child = card.bench(card.host_model, "t", min_query_count=1, verbose=True, env={"NO_COLOR": no_color})
    assert ("\x1b[" in child.stdout) == coloured


# Throughput runs given up midway (their awaitables cancelled), then one run to its end. On
# one processor the shared task runtime has one worker, which the dropped run must not keep.
ABANDONED = textwrap.dedent("""
    import asyncio, os, sys
    os.sched_setaffinity(0, {min(os.sched_getaffinity(0))})
    import velmora.native_runtime as nr

    async def main():
        for _ in range(2):
            runner = nr.bench.BenchRunner(nr.bench.BenchConfig(sys.argv[1], min_query_count=2 ** 40), "t")
            try:
                await asyncio.wait_for(runner.run(), 1.0)
            except asyncio.TimeoutError:
                print("given up", flush=True)
        await nr.bench.BenchRunner(nr.bench.BenchConfig(sys.argv[1], min_query_count=3), "t").run()

    asyncio.run(main())
""")


def test_a_throughput_run_given_up_midway_leaves_the_runtime_serving(card):
    child = subprocess.run([sys.executable, "-c", ABANDONED, str(card.npu_model)], env=card.env, cwd=card.tmp,
                           text=True, capture_output=True, timeout=60)
    assert child.returncode == 0, child.stderr
    assert child.stdout.startswith("given up\ngiven up\n") and "3 queries executed" in child.stdout, child.stdout


# A latency run given up midway: its thread stops after the query in flight, where it had run
# the rest of its queries (here without end) on the card.
LATENCY_ABANDONED = textwrap.dedent("""
    import asyncio, sys, time
    import velmora.native_runtime as nr

    async def main():
        runner = nr.bench.BenchRunner(nr.bench.BenchConfig(sys.argv[1], min_query_count=2 ** 40), "l")
        try:
            await asyncio.wait_for(runner.run(), 1.0)
        except asyncio.TimeoutError:
            print("given up", flush=True)
        await asyncio.sleep(3)

    asyncio.run(main())
""")


def test_a_latency_run_given_up_midway_stops_its_queries(card):
    child = subprocess.run([sys.executable, "-c", LATENCY_ABANDONED, str(card.npu_model)], env=card.env,
                           cwd=card.tmp, text=True, capture_output=True, timeout=60)
    assert (child.returncode, child.stdout) == (0, "given up\n"), child.stderr
    assert "Built a sprinter, running...\n" in child.stderr
    assert child.stderr.endswith("\nSprint ran, winding down...\n"), child.stderr
