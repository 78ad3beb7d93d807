// RtBuffer: the runtime core's owned byte buffer, the memory of the tensors that sessions
// exchange with a model. Four kinds: static (memory that outlives the buffer, never freed;
// every empty buffer from the plain constructors), heap (an exact-size allocation, or a byte
// vector taken over without copying), aligned (4096-byte aligned) and held (memory of another
// owner, which the buffer keeps alive until it ends). No sharing: clone() copies, except that a
// static buffer's clone is a second view of the same bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/io_error.h"
#include "base/result.h"

namespace rt_common {

enum class RtBufferKind : uint8_t { Static, Heap, Aligned, Held };

class RtBuffer {
 public:
  static constexpr std::size_t kAlignment = 4096;

  // An empty static buffer.
  RtBuffer() = default;
  RtBuffer(RtBuffer&& other) noexcept;
  RtBuffer& operator=(RtBuffer&& other) noexcept;
  RtBuffer(const RtBuffer&) = delete;
  RtBuffer& operator=(const RtBuffer&) = delete;
  ~RtBuffer();

  static RtBuffer from_static(const uint8_t* data, std::size_t len);
  static RtBuffer copy_from_slice(std::span<const uint8_t> bytes);
  // Takes the vector's allocation after shrinking it to its length; no byte is copied (the
  // shrink may move them).
  static RtBuffer from_vec(std::vector<uint8_t> bytes);
  static RtBuffer copy_aligned(std::span<const uint8_t> bytes);
  // The bytes of memory that `owner` keeps alive, never copied: the buffer holds the owner
  // until it ends. A clone is an aligned copy.
  static RtBuffer holding(std::span<uint8_t> bytes, std::shared_ptr<const void> owner);
  // Contents unspecified; the caller fills them.
  static RtBuffer alloc_aligned(std::size_t len);
  // Pseudo-random bytes from a generator seeded by the operating system; the system's error
  // when its random source fails.
  static base::Result<RtBuffer, base::IoError> random(std::size_t len);

  RtBuffer clone() const;

  RtBufferKind kind() const noexcept;
  std::size_t size() const noexcept { return len_; }
  bool empty() const noexcept { return len_ == 0; }
  const uint8_t* data() const noexcept { return data_; }
  // Writing into a static buffer writes into the memory it views.
  uint8_t* data() noexcept { return data_; }
  std::span<const uint8_t> bytes() const noexcept { return {data_, len_}; }
  std::span<uint8_t> bytes() noexcept { return {data_, len_}; }

  struct Ops;

 private:
  RtBuffer(const Ops* ops, uint8_t* data, std::size_t len, void* owner) noexcept
      : ops_(ops), data_(data), len_(len), owner_(owner) {}

  const Ops* ops_ = nullptr;  // null: static
  uint8_t* data_ = nullptr;
  std::size_t len_ = 0;
  void* owner_ = nullptr;             // the vector a heap buffer took over
  std::shared_ptr<const void> held_;  // the owner a held buffer keeps, in the buffer itself
};

// The bytes as a 64-bit little-endian tag: the context of a request.
RtBuffer tag_context(uint64_t tag);
// The tag in the first eight bytes of a context; a Panic for a shorter one.
uint64_t context_tag(const RtBuffer& context);

}  // namespace rt_common
