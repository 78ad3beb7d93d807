"""The envelope of a serialised IR file and its buffer table.

    file              = u64 document length N, N bytes of JSON, one buffer map
    buffer map        = u64 buffer count B, B x (u64 tensor index, u64 length L, L bytes),
                        u64 nested count M, M x (u64 key, u64 map count K, K buffer maps)

Every integer is unsigned 64-bit little-endian. Entries keep the order they are given in, and
a key may be given twice (the reader keeps the later entry), so that readers can be tested on
both. Encoding walks the maps with an explicit stack: a chain of any depth encodes.
"""

from __future__ import annotations

import dataclasses
import json
import struct
from typing import Iterable, Iterator, Mapping, Union

import numpy as np

BytesLike = Union[bytes, bytearray, memoryview, np.ndarray]

_U64 = struct.Struct("<Q")


def u64(value: int) -> bytes:
    return _U64.pack(value)


def as_bytes(data: BytesLike) -> memoryview:
    """The bytes of `data` without a copy; an array gives its elements in memory order."""
    if isinstance(data, np.ndarray):
        return memoryview(np.ascontiguousarray(data)).cast("B")
    return memoryview(data).cast("B")


def _pairs(entries: Union[Mapping, Iterable, None]) -> list:
    if entries is None:
        return []
    if isinstance(entries, Mapping):
        return list(entries.items())
    return list(entries)


class NestedBufferMap:
    """One level of the buffer table.

    `buffers`: (tensor index, bytes) entries; `nested`: (key, list of maps) entries. Either may
    be given as a dict or as a list of pairs (a list keeps repeated keys).
    """

    def __init__(self, buffers=None, nested=None):
        self.buffers = [(index, as_bytes(data)) for index, data in _pairs(buffers)]
        self.nested = [(key, list(maps)) for key, maps in _pairs(nested)]


@dataclasses.dataclass(frozen=True)
class Field:
    """A u64 field of an encoded file: its byte offset and what it holds."""

    offset: int
    # document_length, buffer_count, tensor_index, buffer_length, nested_count, nested_key or
    # map_count
    name: str
    value: int


class _Writer:
    def __init__(self, keep_fields: bool):
        self.chunks: list = []
        self.fields: list[Field] | None = [] if keep_fields else None
        self.size = 0

    def field(self, name: str, value: int):
        if self.fields is not None:
            self.fields.append(Field(self.size, name, value))
        self.raw(u64(value))

    def raw(self, data):
        self.chunks.append(data)
        self.size += len(data)


def _encode_map(writer: _Writer, top: NestedBufferMap):
    # Items are maps still to be written or (field name, value) pairs; popped from the end.
    stack: list = [top]
    while stack:
        item = stack.pop()
        if isinstance(item, tuple):
            writer.field(*item)
            continue
        writer.field("buffer_count", len(item.buffers))
        for index, data in item.buffers:
            writer.field("tensor_index", index)
            writer.field("buffer_length", len(data))
            writer.raw(data)
        writer.field("nested_count", len(item.nested))
        pending: list = []
        for key, maps in item.nested:
            pending.append(("nested_key", key))
            pending.append(("map_count", len(maps)))
            pending.extend(maps)
        stack.extend(reversed(pending))


def document_bytes(document: Union[Mapping, str, bytes]) -> bytes:
    """The JSON text of a document: a dict is written compactly, text and bytes as they are."""
    if isinstance(document, bytes):
        return document
    if isinstance(document, str):
        return document.encode()
    return json.dumps(document, separators=(",", ":"), allow_nan=False).encode()


def encode_chunks(
    document, buffer_map: NestedBufferMap | None = None, keep_fields: bool = False
) -> tuple[list, list[Field] | None]:
    """The file as a list of byte chunks (buffers are not copied) and, when asked, its u64
    fields."""
    writer = _Writer(keep_fields)
    text = document_bytes(document)
    writer.field("document_length", len(text))
    writer.raw(text)
    _encode_map(writer, buffer_map if buffer_map is not None else NestedBufferMap())
    return writer.chunks, writer.fields


def encode(document, buffer_map: NestedBufferMap | None = None) -> bytes:
    return b"".join(encode_chunks(document, buffer_map)[0])


def encode_with_layout(document, buffer_map: NestedBufferMap | None = None) -> tuple[bytes, list[Field]]:
    chunks, fields = encode_chunks(document, buffer_map, keep_fields=True)
    return b"".join(chunks), fields


# --- damaged and hostile files --------------------------------------------------------------


def set_u64(data: bytes, offset: int, value: int) -> bytes:
    """`data` with the u64 at `offset` replaced, e.g. a length of 2**63 at a Field's offset."""
    return data[:offset] + u64(value) + data[offset + 8 :]


def truncations(data: bytes, step: int = 1) -> Iterator[bytes]:
    """Every proper prefix of `data`, from the empty one, every `step` bytes."""
    for end in range(0, len(data), step):
        yield data[:end]


def nested_chain(depth: int) -> NestedBufferMap:
    """`depth` maps, each the single nested map of the one above under key 0 (depth 1: one
    empty map). Built without recursion."""
    if depth < 1:
        raise ValueError("a chain holds at least the top map")
    inner = NestedBufferMap()
    for _ in range(depth - 1):
        inner = NestedBufferMap(nested=[(0, [inner])])
    return inner


def deeply_nested(document, depth: int) -> bytes:
    """The document followed by a buffer table nested `depth` maps deep, as nested_chain gives
    it, written directly: each map but the last is (0 buffers, 1 entry, key 0, 1 map)."""
    if depth < 1:
        raise ValueError("a chain holds at least the top map")
    text = document_bytes(document)
    return b"".join([u64(len(text)), text, struct.pack("<4Q", 0, 1, 0, 1) * (depth - 1), bytes(16)])


def with_document_length(document, length: int) -> bytes:
    """The document and an empty table behind a document length field that says `length`."""
    return set_u64(encode(document), 0, length)
