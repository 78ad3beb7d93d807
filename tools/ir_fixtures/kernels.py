"""Binaries of the emulated card's test kernels: the 8 magic bytes, a u32 operation count, then
per operation its u32 code and its u64 operands, little-endian.

An address operand with bit 63 set takes entry (operand & 0xffff) of the launch's address
table, whose entries are the weight block, a reserved entry, the DRAM stack, then the I/O
blocks in order; bits 16 to 47 hold a byte offset added to the entry.
"""

from __future__ import annotations

import enum
import struct
from typing import Sequence

MAGIC = b"VLEMUKRN"


class Op(enum.IntEnum):
    COPY = 1  # dst, src, bytes
    ADD_F32 = 2  # dst, a, b, count
    MUL_F32 = 3  # dst, a, b, count
    FILL_U32 = 4  # dst, count, value
    SLEEP = 5  # microseconds
    FAIL = 6  # status
    NOTIFY = 7  # address
    GATHER_ROWS_F32 = 8  # dst, table, ids, rows, width, table_rows: dst row r = table row ids[r]


OPERAND_COUNTS = {Op.COPY: 3, Op.ADD_F32: 4, Op.MUL_F32: 4, Op.FILL_U32: 3, Op.SLEEP: 1, Op.FAIL: 1, Op.NOTIFY: 1,
                  Op.GATHER_ROWS_F32: 6}


def table_entry(index: int, offset: int = 0) -> int:
    return 1 << 63 | offset << 16 | index


def weights(offset: int = 0) -> int:
    return table_entry(0, offset)


def io_block(index: int, offset: int = 0) -> int:
    return table_entry(3 + index, offset)


def kernel(ops: Sequence[tuple[Op, Sequence[int]]]) -> bytes:
    out = bytearray(MAGIC)
    out += struct.pack("<I", len(ops))
    for op, operands in ops:
        if len(operands) != OPERAND_COUNTS[op]:
            raise ValueError(f"{op.name} takes {OPERAND_COUNTS[op]} operands, not {len(operands)}")
        out += struct.pack(f"<I{len(operands)}Q", op, *operands)
    return bytes(out)
