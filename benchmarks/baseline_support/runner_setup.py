"""What the benchmarks of runners set up: the compiler bridge's stand-in on PATH (creating a
runtime asks the compiler for its version), a quiet text log, and host-add models written by the
fixture writer."""

import os
import subprocess
import sys
from pathlib import Path

from baseline_support.tree import ROOT, TREE



def use_bridge_stand_in() -> None:
    bridge = TREE / "platform" / "compiler-bridge" / "bin"
    os.environ["PATH"] = f"{bridge}{os.pathsep}{os.environ.get('PATH', '')}"
    # The runtime's text log would mix with the figures.
    os.environ.setdefault("VELMORA_LOG_LEVEL", "off")


def write_host_add(path: Path, elements: int) -> None:
    """The fixture writer's host-add model of `elements` float32 elements (y = x + w) at `path`."""
    subprocess.run([sys.executable, str(ROOT / "tools" / "ir_fixtures"), "host-add", str(path),
                    "--elements", str(elements)], check=True)
