// The envelope of a serialised IR: a u64 document length, the JSON document, then the buffer
// table as one nested buffer map. Every integer is unsigned 64-bit little-endian; bytes after
// the table are ignored.
//
//   buffer map = u64 count B, B x (u64 tensor index, u64 length L, L bytes),
//                u64 count M, M x (u64 operator index, u64 count K, K buffer maps)
//
// Buffers are windows on the block that holds the file: decoding copies no tensor bytes. A
// damaged or hostile file fails with an error and never reserves memory for data that is not
// there: every length and count is checked against the bytes that remain first.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/json_value.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/graph/nested_buffer_map.h"

namespace npu_ir {

// Buffer maps nest at most this deep, counting the top map; a deeper table fails the load.
inline constexpr std::size_t kMaxBufferMapDepth = 64;

// A decoded envelope: the parsed document and the buffer table.
struct Envelope {
  base::json::Document document;
  NestedBufferMap buffer_map;
};

// Decodes the file held in `file` (its window) and parses the document. Errors: the input
// ending before an integer or the bytes a length announces ("io error: unexpected end of
// file"), buffer maps nested deeper than kMaxBufferMapDepth, and the JSON reader's message
// with its line and column.
base::Result<Envelope, base::Report> decode_envelope(const npu_ir_common::IrBuffer& file);

// Whether the bytes are read as a serialised IR rather than given to the compiler: bytes that
// hold no more than a document length (no model of any format is that short), a document
// length followed by "{" (after JSON white space), or a document length that frames the rest
// and a document that is empty or begins as another JSON value. A file of this shape that is
// cut short or damaged further on still begins so; the files of other formats do not.
bool begins_as_envelope(std::span<const uint8_t> bytes);

}  // namespace npu_ir
