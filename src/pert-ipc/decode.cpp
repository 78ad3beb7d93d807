/*
 * Decodes a message in one pass of a ByteReader: the header, then a single root statement that
 * must fill the rest. The reader keeps its first failure, so several fields are read before one
 * check, and that failure becomes the error returned.
 */
#include "pert-ipc/decode.h"

#include "pert-ipc/byte_io.h"
#include "pert-ipc/stmt_codec.h"
#include "pert-ipc/wire.h"

namespace pert_ipc {

namespace {

constexpr uint8_t kMessageKinds = 5;
constexpr uint8_t kProgramKinds = 6;

Header read_header(ByteReader& in) {
  Header header;
  header.version = in.take<uint8_t>();
  const auto protocol = in.take<uint8_t>();
  const auto hint = in.take<uint8_t>();
  header.size_in_bytes = in.take<uint32_t>();
  if (in.failed()) return header;
  // If both bytes are out of range, protocol is the one reported, since a later failure never
  // replaces an earlier one.
  if (protocol >= kMessageKinds) in.fail(decode_error::UnknownKind{"protocol", protocol});
  if (hint >= kProgramKinds) in.fail(decode_error::UnknownKind{"hint", hint});
  header.protocol = static_cast<PertMessageKind>(protocol);
  header.hint = static_cast<PertProgramKind>(hint);
  return header;
}

}  // namespace

base::Result<Header, DecodeError> decode_header(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  Header header = read_header(in);
  if (in.failed()) return base::unexpected(*in.error());
  return header;
}

base::Result<Program, DecodeError> decode_program(std::span<const uint8_t> bytes) {
  ByteReader in(bytes);
  Program program{read_header(in), {}};
  if (in.failed()) return base::unexpected(*in.error());
  // Checked before the body is parsed: a stored 12 with 10 bytes left gives BodySizeMismatch{12,
  // 10}.
  if (program.header.size_in_bytes != in.remaining()) {
    return base::unexpected(DecodeError(decode_error::BodySizeMismatch{program.header.size_in_bytes, in.remaining()}));
  }
  if (in.remaining() > 0) program.stmt = read_stmt(in);
  // The root statement may end early; leftover bytes are reported against its own node size, at
  // the offset where it starts.
  if (!in.failed() && in.remaining() > 0) {
    in.fail(decode_error::SizeMismatch{wire::kHeaderSize, program.stmt.node_size(), bytes.size() - wire::kHeaderSize});
  }
  if (in.failed()) return base::unexpected(*in.error());
  return program;
}

}  // namespace pert_ipc
