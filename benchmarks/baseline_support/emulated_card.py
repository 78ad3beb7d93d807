"""Benchmark parts on an emulated card: they run in a child interpreter started beside a device
tree of its own, with the emulator's libraries on its library path (the loader reads the path
once, when the process starts)."""

import os
import subprocess
import sys
import tempfile

from .tree import TREE


def library_path(folder) -> str:
    """The library path with `folder` first. An empty entry would have the loader search the
    working directory, so an unset or empty path adds none."""
    return os.pathsep.join(filter(None, (str(folder), os.environ.get("LD_LIBRARY_PATH"))))


def run_child_on_card(script: str, *args: str, **env: str) -> None:
    """Runs `script` with `args` on a card of one chip, logging off, `env` added."""
    emulator = TREE / "platform" / "npu-emulator"
    with tempfile.TemporaryDirectory() as folder:
        subprocess.run([str(emulator / "velmora-emu-mkdev"), "--root", f"{folder}/devices", "--chips", "1"],
                       check=True, capture_output=True)
        child_env = {**os.environ, "VELMORA_DEVICE_ROOT": f"{folder}/devices", "NPU_ARCH": "morvanth",
                     "VELMORA_LOG_LEVEL": "off", "VELMORA_LOG": "off", "RUST_LOG": "off",
                     "LD_LIBRARY_PATH": library_path(emulator / "lib"), **env}
        subprocess.run([sys.executable, script, *args], check=True, env=child_env)
