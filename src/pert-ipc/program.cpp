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
  std::vector<uint8_t> bytes;
  ByteWriter out(bytes);
  if (stmt.is_empty_block()) {
    bytes.reserve(wire::kHeaderSize);
    write_header(out, header, 0);
    return bytes;
  }
  const uint32_t body_size = stmt.node_size();
  bytes.reserve(wire::kHeaderSize + body_size);
  write_header(out, header, body_size);
  write_stmt(out, stmt);
  if (bytes.size() != wire::kHeaderSize + body_size) {
    base::panic(fmt::format("a statement of {} bytes wrote {}", body_size, bytes.size() - wire::kHeaderSize));
  }
  return bytes;
}

}  // namespace pert_ipc
