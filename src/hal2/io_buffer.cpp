/*
 * Builds the segment list of a transfer and ties it to the memory's owner. The segments hold raw
 * pointers, so they stay valid only as long as that owner does.
 */
#include "hal2/io_buffer.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace hal2 {

IoBuffer::IoBuffer(std::vector<iovec> segments, std::vector<size_t> capacities, std::shared_ptr<void> owner)
    : segments_(std::move(segments)), capacities_(std::move(capacities)), owner_(std::move(owner)) {
  // Code that walks the segments uses the same index for the capacities, so a shorter list would
  // be read out of bounds.
  if (segments_.size() != capacities_.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", segments_.size()), fmt::format("{}", capacities_.size()),
                                 "one capacity per segment");
  }
}

IoBuffer IoBuffer::from_bytes(std::vector<std::byte> bytes) {
  // The bytes move to their final place before their address is taken; moving the shared pointer
  // later leaves that address unchanged.
  auto owner = std::make_shared<std::vector<std::byte>>(std::move(bytes));
  const iovec segment{owner->data(), owner->size()};
  std::vector<size_t> capacities{owner->size()};
  return IoBuffer({segment}, std::move(capacities), std::move(owner));
}

size_t IoBuffer::total_length() const noexcept {
  size_t total = 0;
  for (const iovec& segment : segments_) total += segment.iov_len;
  return total;
}

}  // namespace hal2
