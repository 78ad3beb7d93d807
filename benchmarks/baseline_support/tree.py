"""The build tree whose programs the baselines time: the tree that scripts/bench names in
VL_BUILD_DIR (the check tree for `--quick`, the release tree otherwise), else build/release."""

import os
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
TREE = Path(os.environ.get("VL_BUILD_DIR", ROOT / "build" / "release"))


def bench_program(name: str) -> Path:
    """The C++ benchmark program `name` of the tree."""
    return TREE / "benchmarks" / name
