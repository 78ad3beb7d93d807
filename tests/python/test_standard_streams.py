"""The process's standard descriptors in unusual states: closed at start, a pipe nobody reads or
whose reader has gone. Each case runs in a child interpreter whose descriptors the shell sets."""

import json
import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))
sys.path.insert(0, str(ROOT / "tools"))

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


@pytest.mark.parametrize("closed", [">&-", "2>&-", "<&- >&- 2>&-"])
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
