// The host side of a device transfer: an ordered list of host memory segments with their
// capacities, and the owner of that memory. The buffer keeps the owner alive; dropping the
// buffer hands the memory back to it. Move-only: one transfer holds a buffer at a time.
#pragma once

#include <sys/uio.h>

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace hal2 {

class IoBuffer {
 public:
  // `segments` hold the valid lengths; `capacities` (one per segment) the bytes that may be
  // written. `owner` is released when the buffer is dropped.
  IoBuffer(std::vector<iovec> segments, std::vector<size_t> capacities, std::shared_ptr<void> owner);

  // One segment over the bytes, owned by the buffer.
  static IoBuffer from_bytes(std::vector<std::byte> bytes);

  IoBuffer(IoBuffer&&) noexcept = default;
  IoBuffer& operator=(IoBuffer&&) noexcept = default;
  IoBuffer(const IoBuffer&) = delete;
  IoBuffer& operator=(const IoBuffer&) = delete;
  ~IoBuffer() = default;

  std::span<iovec> segments() noexcept { return segments_; }
  std::span<const iovec> segments() const noexcept { return segments_; }
  std::span<const size_t> capacities() const noexcept { return capacities_; }
  // The sum of the segments' valid lengths.
  size_t total_length() const noexcept;

 private:
  std::vector<iovec> segments_;
  std::vector<size_t> capacities_;
  std::shared_ptr<void> owner_;
};

}  // namespace hal2
