"""Files of the fixture writer (tools/ir_fixtures) loaded by the runtime's loader.

The C++ test executable loads them (its EnvelopeFixture case); the C++ tests run first in
`make test`, so the executable is there.
"""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
READER = ROOT / "build" / "sanitize" / "src" / "npu-ir" / "npu-ir_tests"
WRITER = ROOT / "tools" / "ir_fixtures"


def test_written_files_decode_and_damaged_ones_fail(tmp_path):
    if not READER.exists():
        pytest.skip(f"{READER} is not built (make test builds it)")
    for kind in ["host-add", "npu-add", "dfg-repeat", "deep"]:
        subprocess.run([sys.executable, str(WRITER), kind, str(tmp_path / f"{kind}.ir")], check=True)
    run = subprocess.run(
        [str(READER), "--gtest_filter=EnvelopeFixture.*", "--gtest_brief=1"],
        env={**os.environ, "VL_IR_FIXTURE_DIR": str(tmp_path)},
        capture_output=True,
        text=True,
    )
    assert run.returncode == 0, run.stdout + run.stderr
    assert "1 test" in run.stdout and "SKIPPED" not in run.stdout, run.stdout
