"""Processes that fork: a child forked before the package was used works fully; one forked after
the parent used it drops and exits whatever the parent left it (threads, locks, profiles held by
the parent) without a crash or a hang, and the parent's profile stays its own.

Each check runs in an interpreter of its own, which forks; the forked child has an alarm, so that
a hang shows as its status (SIGALRM) rather than as the test's timeout."""

import os
import pathlib
import subprocess
import sys
import textwrap

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))

# The fork itself, the child's body being `in_child()`: the parent prints the child's exit status.
FORK = """
import os, signal, sys
def fork_and_wait(in_child):
    child = os.fork()
    if child == 0:
        signal.alarm(20)
        in_child()
        sys.exit(0)  # the interpreter's whole end: exit hooks, collection, static destructors
    return os.waitstatus_to_exitcode(os.waitpid(child, 0)[1])
"""


def run_forking(tmp_path, body):
    model = tmp_path / "host-add.ir"
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(model), "--count", "6"],
                   check=True)
    paths = [str(ROOT / "tests" / "python"), str(ROOT / "platform" / "cost-estimator")]
    script = FORK + f"sys.path[:0] = {paths!r}\n" + textwrap.dedent(body)
    bridge = BUILD / "platform" / "compiler-bridge" / "bin"
    env = dict(os.environ, PYTHONPATH=str(ROOT / "python"), PATH=f"{bridge}:{os.environ.get('PATH', '')}",
               VELMORA_LOG_LEVEL="off", VELMORA_LOG="off", MOCK_ENGINE_META_PATH=str(tmp_path / "meta.json"))
    done = subprocess.run([sys.executable, "-c", script, str(model), str(tmp_path)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr[-3000:]
    return done.stdout


def test_a_child_forked_before_any_use_runs_models_blocking_and_with_asyncio(tmp_path):
    out = run_forking(tmp_path, """
        import asyncio
        import numpy as np
        import velmora.native_runtime as nr
        x = np.ones((2, 3), np.float32)

        async def run_async():
            async with nr.Runtime() as runtime:
                async with runtime.create_runner(sys.argv[1]) as runner:
                    return (await runner.run([x]))[0]

        def in_child():
            with nr.sync.create_runner(sys.argv[1]) as runner:
                blocking = runner.run([x])[0]
            np.testing.assert_array_equal(asyncio.run(run_async()), blocking)
            print("child ran", flush=True)

        print("child ended", fork_and_wait(in_child))
        with nr.sync.create_runner(sys.argv[1]) as runner:
            runner.run([x])
        print("parent ran")
        """)
    assert out == "child ran\nchild ended 0\nparent ran\n"


def test_a_child_drops_an_engine_whose_runtime_threads_are_the_parents(tmp_path):
    # The engine owns a task runtime of its own: dropping it in the child once crashed it (a
    # join of threads that the child does not have).
    out = run_forking(tmp_path, """
        from velmora.native_runtime import llm
        import llm_fixtures as fx, llm_toy_model as toy
        folder = __import__("pathlib").Path(sys.argv[2])
        toy.write_weights(folder / "toy.safetensors", positions=fx.ATTENTION, vocab=fx.VOCAB)
        toy.write_meta(folder / "meta.json", folder / "toy.safetensors")
        engine = llm.NativeLLMEngine(**fx.engine_arguments())
        tokens = engine.generate(fx.inputs([3, 5, 7]), fx.sampling()).outputs[0].token_ids

        def in_child():
            global engine
            del engine
            print("child dropped", flush=True)

        print("child ended", fork_and_wait(in_child))
        assert engine.generate(fx.inputs([3, 5, 7]), fx.sampling()).outputs[0].token_ids == tokens
        print("parent ran")
        """)
    assert out == "child dropped\nchild ended 0\nparent ran\n"


def test_a_child_forked_while_a_worker_waits_for_python_code_exits(tmp_path):
    # An engine's construction asks the cost model, Python code, on a worker of its runtime. A
    # fork while it sleeps in there once left the child's exit waiting for that worker, which
    # only the parent has.
    (tmp_path / "meta.json").write_text('{"model_type": "Llama3_1_8b", "beam_width": 2, "dma_throughput_per_pe": 163,'
                                        ' "eos_token_id": 1, "token_generating_strategy": "Infinite"}')
    out = run_forking(tmp_path, """
        import threading, time
        import e2e_cost_estimator as estimator
        from velmora.native_runtime import llm
        import llm_fixtures as fx, llm_toy_model as toy
        estimator.set_fault("slow")
        estimator.slow_seconds = 2
        arguments = fx.engine_arguments(
            pipelines_with_metadata=toy.toy_pipelines(fx.BATCH, fx.ATTENTION, fx.VOCAB, layers=4),
            hf_config={**fx.hf_config(), "num_hidden_layers": 4})
        built = []
        building = threading.Thread(target=lambda: built.append(llm.NativeLLMEngine(**arguments)))
        building.start()
        while not estimator.calls:
            time.sleep(0.01)
        status = fork_and_wait(lambda: None)
        estimator.set_fault(None)
        building.join()
        print("child ended", status, "engine built", len(built))
        """)
    assert out == "child ended 0 engine built 1\n"


def test_a_profiler_started_before_the_fork_writes_the_parents_spans_alone(tmp_path):
    # The child's copy of the profiler has no exporting thread: ending it there once hung.
    out = run_forking(tmp_path, """
        import os
        import pyarrow.ipc
        from velmora.native_runtime.telemetry import Profiler, record
        profiler = Profiler("p", os.path.join(sys.argv[2], "profiles"))
        profiler.__enter__()
        with record("before"):
            pass

        def in_child():
            with record("in the child"):
                pass
            profiler.__exit__(None, None, None)
            print("child ended the profiler", flush=True)

        print("child ended", fork_and_wait(in_child))
        with record("after"):
            pass
        profiler.__exit__(None, None, None)
        spans = pyarrow.ipc.open_file(os.path.join(profiler.output_path, "span.arrow")).read_all().to_pylist()
        print([span["name"] for span in spans], os.listdir(os.path.join(sys.argv[2], "profiles")) == [str(os.getpid())])
        """)
    assert out == "child ended the profiler\nchild ended 0\n['before', 'after'] True\n"
