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
