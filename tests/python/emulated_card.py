"""What the tests on an emulated card share."""

import os
import pathlib


def dram_written(root: pathlib.Path, chip: int) -> bool:
    """Whether anything was ever written into the chip's DRAM (a sparse file) of the tree at root."""
    with open(root / "mrvt" / f"npu{chip}dram", "rb") as dram:
        try:
            os.lseek(dram.fileno(), 0, os.SEEK_DATA)
        except OSError:
            return False
        return True


def library_path(folder: pathlib.Path) -> str:
    """The library path with `folder` first. An empty entry would have the loader search the
    working directory, so an unset or empty path adds none."""
    return os.pathsep.join(filter(None, (str(folder), os.environ.get("LD_LIBRARY_PATH"))))
