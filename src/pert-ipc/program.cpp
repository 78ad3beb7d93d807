/*
 * Serialises a message by taking the body length from the statement tree, allocating the buffer
 * once at its final length and filling it front to back.
 */
#include "pert-ipc/program.h"

#include <fmt/format.h>

#include "base/panic.h"
#include "pert-ipc/byte_io.h"
#include "pert-ipc/stmt_codec.h"
#include "pert-ipc/wire.h"

namespace pert_ipc {

namespace {

void write_header(ByteWriter& out, const Header& header, uint32_t size_in_bytes) {
  out.put(header.version);
  out.put(static_cast<uint8_t>(header.protocol));
  out.put(static_cast<uint8_t>(header.hint));
  out.put(size_in_bytes);
}

}  // namespace

std::vector<uint8_t> Program::to_bytes() const {
  // An empty root block still has a node size of 7, so it is tested apart to give a length of 0.
  const uint32_t body_size = stmt.is_empty_block() ? 0 : stmt.node_size();
  std::vector<uint8_t> bytes(wire::kHeaderSize + body_size);
  ByteWriter out(bytes);
  write_header(out, header, body_size);
  if (body_size > 0) write_stmt(out, stmt);
  if (out.written() != bytes.size()) {
    base::panic(fmt::format("a statement of {} bytes wrote {}", body_size, out.written() - wire::kHeaderSize));
  }
  return bytes;
}

}  // namespace pert_ipc
