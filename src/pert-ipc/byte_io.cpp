/*
 * Stops an oversized ByteWriter write with a panic naming its size, position and capacity.
 */
#include "pert-ipc/byte_io.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace pert_ipc {

void ByteWriter::overflow(size_t size) const {
  base::panic(fmt::format("writing {} bytes at byte {} of a message of {}", size, at_, out_.size()));
}

}  // namespace pert_ipc
