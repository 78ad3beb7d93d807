"""Models of the fixture writer run end to end through the runtime's own model loader: the
blocking runner, asyncio, `async with`, and a queue pair, against numpy's sums; and its damaged
files, refused with the reader's error.

The checks run in a child interpreter: once a test of this process has installed the host test
models as the default loader, runtimes no longer reach the real one."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

import ir_fixtures  # noqa: E402

CHILD = textwrap.dedent("""
    import asyncio
    import concurrent.futures
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    model = sys.argv[1]
    weight = (np.arange(6) * 0.5 - 1.0).astype(np.float32).reshape(2, 3)
    xs = [(np.arange(6, dtype=np.float32).reshape(2, 3) * np.float32(n) - np.float32(1.5)) for n in range(8)]

    def check(output, x):
        assert output.dtype == np.float32 and output.shape == (2, 3), (output.dtype, output.shape)
        np.testing.assert_array_equal(output, x + weight)

    with nr.sync.Runtime() as runtime:
        runner = runtime.create_runner(model, worker_num=2)
        assert [(t.name, tuple(t.shape)) for t in runner.model.inputs()] == [("input", (2, 3))]
        for x in xs:
            (y,) = runner.run([x])
            check(y, x)
        (y,) = runner.run_with(["output"], {"input": xs[3]})
        check(y, xs[3])
        # Eight threads on one worker: a call runs at once on its own thread while the worker
        # is free, and waits for it otherwise.
        single = runtime.create_runner(model, worker_num=1)
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            for (y,), x in zip(pool.map(lambda x: single.run([x]), xs * 50), xs * 50):
                check(y, x)
        assert single.close() is True
        submitter, receiver = runtime.create_queue(model)
        for n, x in enumerate(xs):
            submitter.submit([x], context=n)
        for _ in xs:
            n, (y,) = receiver.recv(timeout=30)
            check(y, xs[n])
        assert submitter.close() is True and receiver.close() is True
        assert runner.close() is True

    async def main():
        async with nr.Runtime() as runtime:
            async with runtime.create_runner(model) as runner:
                outputs = await asyncio.gather(*(runner.run([x]) for x in xs))
                for (y,), x in zip(outputs, xs):
                    check(y, x)
        async with nr.create_queue(model) as (submitter, receiver):
            for n, x in enumerate(xs):
                await submitter.submit([x], n)
            for _ in xs:
                n, (y,) = await receiver.recv()
                check(y, xs[n])
        async with nr.create_runner(model) as runner:
            (y,) = await runner.run(xs[1])
            check(y, xs[1])

    asyncio.run(main())
    print("ok")
""")


def test_a_written_model_runs_from_python(tmp_path):
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model)], check=True)
    env = dict(os.environ)
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", CHILD, str(model)], env=env, capture_output=True, text=True,
                          timeout=300)
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[-1] == "ok", done.stdout


REGISTER_EACH = textwrap.dedent("""
    import json
    import pathlib
    import sys

    import velmora.native_runtime as nr

    errors = {}
    for path in pathlib.Path(sys.argv[1]).iterdir():
        try:
            nr.sync.create_runner(path.read_bytes()).close()
            errors[path.name] = "<created>"
        except nr.VelmoraRuntimeError as error:
            errors[path.name] = str(error)
    print(json.dumps(errors))
""")


# A file that begins as an IR fails with what the reader says; other bytes go to the compiler,
# whose stand-in passes them through, so that its answer does not read either.
def test_damaged_files_fail_with_the_readers_error(tmp_path):
    fixture = ir_fixtures.host_add_model()
    data = fixture.to_bytes()
    buffer_length = next(f for f in fixture.fields() if f.name == "buffer_length")
    end = "io error: unexpected end of file"
    read_failed = "runtime error: Fatal error: "
    compiled = ("runtime error: Compilation error: Incompatible Compiler: 0.11.0-dev#c5be5877b required, but "
                "0.11.0-dev#c5be5877b found. failed to deserialize VelmoraIR: ")
    cases = {f"cut at {len(prefix)}": (prefix, (compiled if len(prefix) <= 8 else read_failed) + end)
             for prefix in ir_fixtures.truncations(data, step=97)}
    cases.update({
        "cut in the length": (data[:5], compiled + end),
        "cut before the table's end": (data[:-1], read_failed + end),
        "document length 2**63": (ir_fixtures.with_document_length(fixture.document, 2**63), read_failed + end),
        "buffer length 2**63": (ir_fixtures.set_u64(data, buffer_length.offset, 2**63), read_failed + end),
        "a table 100 maps deep": (ir_fixtures.deeply_nested(fixture.document, 100),
                                  read_failed + "buffer maps nest deeper than 64"),
        "a key that is no string": (data[:9] + b"!" + data[10:],
                                    read_failed + "key must be a string at line 1 column 2"),
        "no IR": (b"not a model", compiled + end),
    })
    for name, (content, _) in cases.items():
        (tmp_path / name).write_bytes(content)
    env = dict(os.environ, VELMORA_LOG_LEVEL="off")
    env["PATH"] = f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{env.get('PATH', '')}"
    done = subprocess.run([sys.executable, "-c", REGISTER_EACH, str(tmp_path)], env=env, capture_output=True,
                          text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout.splitlines()[-1]) == {name: text for name, (_, text) in cases.items()}
    # Only the compiled ones are reported as failed compilations.
    reports = sum(text.startswith(compiled) for _, text in cases.values())
    assert done.stderr.count("Compilation Failure Report") == reports
