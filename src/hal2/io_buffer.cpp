#include "hal2/io_buffer.h"

#include <fmt/format.h>

#include "base/debug.h"
#include "base/panic.h"

namespace hal2 {

namespace {

template <class Byte>
IoBuffer owned(std::vector<Byte> bytes) {
  auto owner = std::make_shared<std::vector<Byte>>(std::move(bytes));
  const iovec segment{owner->data(), owner->size()};
  std::vector<size_t> capacities{owner->size()};
  return IoBuffer({segment}, std::move(capacities), std::move(owner));
}

}  // namespace

IoBuffer::IoBuffer(std::vector<iovec> segments, std::vector<size_t> capacities, std::shared_ptr<void> owner)
    : segments_(std::move(segments)), capacities_(std::move(capacities)), owner_(std::move(owner)) {
  if (segments_.size() != capacities_.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", segments_.size()), fmt::format("{}", capacities_.size()),
                                 "one capacity per segment");
  }
}

IoBuffer IoBuffer::from_bytes(std::vector<std::byte> bytes) { return owned(std::move(bytes)); }

IoBuffer IoBuffer::from_bytes(std::vector<uint8_t> bytes) { return owned(std::move(bytes)); }

IoBuffer IoBuffer::zeroed(size_t size) { return owned(std::vector<std::byte>(size)); }

IoBuffer IoBuffer::view(void* address, size_t size) { return IoBuffer({{address, size}}, {size}, nullptr); }

size_t IoBuffer::total_length() const noexcept {
  size_t total = 0;
  for (const iovec& segment : segments_) total += segment.iov_len;
  return total;
}

size_t IoBuffer::total_capacity() const noexcept {
  size_t total = 0;
  for (const size_t capacity : capacities_) total += capacity;
  return total;
}

void IoBuffer::fill_to_capacity() noexcept {
  for (size_t i = 0; i < segments_.size(); ++i) segments_[i].iov_len = capacities_[i];
}

bool debug_fmt(base::DebugWriter& writer, const IoBuffer& buffer) {
  base::RecordBuilder builder = writer.record("IoBuffer");
  builder.field("segments", [&](base::DebugWriter& w) {
    base::CollectionBuilder list = w.list();
    for (const iovec& segment : buffer.segments_) {
      list.entry([&](base::DebugWriter& e) {
        return e.write(fmt::format("({:#x}, {})", reinterpret_cast<uintptr_t>(segment.iov_base), segment.iov_len));
      });
    }
    return list.finish();
  });
  builder.field("capacities", [&](base::DebugWriter& w) { return base::render_debug(w, buffer.capacities_); });
  return builder.finish();
}

}  // namespace hal2
