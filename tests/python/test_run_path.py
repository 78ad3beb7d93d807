"""The life of a run as docs/architecture.md tells it, against a profile of the demo's host Add:
the spans of its host path, each inside the one before, with debug logging off and on."""

import json
import os
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

from ir_fixtures import host_add_model  # noqa: E402

CHILD = textwrap.dedent("""
    import sys

    import numpy as np

    import velmora.native_runtime as nr

    with nr.sync.create_runner(sys.argv[1]) as runner:
        desc = runner.model.inputs()[0]
        runner.run([np.ones(desc.shape, desc.numpy_dtype)])
""")


def documented_spans():
    """The spans the host path's hops name, up to the element-wise step's kernel."""
    text = (ROOT / "docs" / "architecture.md").read_text()
    section = text[text.index("### Host path"):text.index("Every other operator takes the general path")]
    return re.findall(r"span\s+`([^`]+)`", section)


def profile_of_run(tmp_path, level):
    model = host_add_model().write(tmp_path / "host-add.ir")
    trace = tmp_path / f"trace-{level}"
    env = dict(os.environ, VELMORA_LOG_LEVEL=level, VELMORA_PROFILER_OUTPUT_PATH=str(trace), NO_COLOR="1",
               PYTHONPATH=os.pathsep.join([str(ROOT / "python"), *sys.path]),
               PATH=f"{BUILD / 'platform' / 'compiler-bridge' / 'bin'}:{os.environ.get('PATH', '')}")
    done = subprocess.run([sys.executable, "-c", CHILD, str(model)], env=env, capture_output=True, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stderr
    return [event for event in json.loads(trace.read_text()) if event.get("ph") == "X"], done.stdout


def chain_to(events, name):
    """The names of the spans from the outermost one down to the only span named `name`."""
    by_id = {event["args"]["span_id"]: event for event in events}
    (span,) = [event for event in events if event["name"] == name]
    names = []
    while span is not None:
        names.append(span["name"])
        span = by_id.get(span["args"]["parent_span_id"])
    return names[::-1]


@pytest.mark.parametrize("level", ["info", "debug"])
def test_the_host_add_takes_the_documented_hops(tmp_path, level):
    # The runner's own span stands beside the sprint's, which nest down to the operator's.
    documented = documented_spans()
    nested = documented[documented.index("Sprinter::run"):]
    assert documented[0] == "Inference" and nested[-1] == "calculate_multi_output", documented
    events, log = profile_of_run(tmp_path, level)
    assert chain_to(events, nested[-1]) == nested
    assert [event["cat"] for event in events if event["name"] == "Inference"] == ["Runtime"]
    # The element-wise step writes the operator driver's DEBUG line.
    assert ("calculate PrimitiveOp(inputs:" in log) == (level == "debug"), log[-2000:]


@pytest.mark.parametrize("outer, inner", [("Inference", "Sprinter::run"), ("Register", "SprintBuilder::from_edf_graph")])
def test_the_runtimes_spans_last_the_whole_operation(tmp_path, outer, inner):
    # The call's span stands beside the sprint's spans and encloses the sprint's run in time;
    # the registration's encloses the sprint's build.
    events, _ = profile_of_run(tmp_path, "info")
    (call,) = [event["args"] for event in events if event["name"] == outer]
    (work,) = [event["args"] for event in events if event["name"] == inner]
    assert int(call["start_ts"]) <= int(work["start_ts"]) <= int(work["end_ts"]) <= int(call["end_ts"]), (call, work)


def test_the_registration_span_names_the_session_and_its_output_sender(tmp_path):
    events, _ = profile_of_run(tmp_path, "info")
    (register,) = [event for event in events if event["name"] == "Register"]
    args = register["args"]
    assert register["cat"] == "Runtime" and args["sess_id"].startswith("Sess-"), register
    assert (args["output_tx"], args["queue_size"], args["worker_num"]) == ("Sender { .. }", "16", "1"), register


def test_the_debug_log_shows_a_host_step_as_its_graph_summary(tmp_path):
    # One line: the node graph's inputs, outputs and operator, not its tensors with their bytes.
    _, log = profile_of_run(tmp_path, "debug")
    (line,) = [line for line in log.splitlines() if "velmora_sprinter::run::sequential: [1/1] Running " in line]
    assert line.split("[1/1] Running ", 1)[1] == (
        'Op::inputs: [TensorIndex(0)], Op::outputs: [TensorIndex(2)], Op::operator: Some(Operator { name: "add", '
        "option: Primitive { inputs: [TensorIndex(0), TensorIndex(1)], output: TensorIndex(2), inner: Add } }) "
        "(i0=r0=T#1:0 -> o0=r0=T#1:1)"), line


def test_the_executor_runs_a_host_models_sprint_through_its_asynchronous_form(tmp_path):
    # The host Add's sprint finishes on the calling thread, and still runs, as every unit does,
    # through its asynchronous form (an NPU model's sprint: test_npu_devices).
    _, log = profile_of_run(tmp_path, "debug")
    target = "velmora_sprinter::run::executor: "
    (line,) = [line.split(target, 1)[1] for line in log.splitlines() if target + "Supertask" in line]
    assert re.match(r'Supertask #\d+:2 \(also known as "sequential_sprint"\): Asynchronously running '
                    r"SequentialSprint \{ num_inputs: 1, ", line), line
