/*
 * Gives each buffer a pointer to a small table of functions that know how its memory is cloned and
 * freed, so one class serves memory from four sources. The factories pair the bytes with the
 * matching table; clone(), kind() and the destructor then go through that pointer, and a null one
 * means static memory with nothing to free. Moves hand over the pointer together with the memory,
 * so one buffer at a time is responsible for the release. random() and the tag functions build on
 * the same factories and share a little-endian byte writer.
 */
#include "rt-common/rt_buffer.h"

#include <array>
#include <cstring>
#include <limits>
#include <new>
#include <span>
#include <utility>

#include "base/os_random.h"
#include "base/panic.h"
#include "base/xoshiro256.h"

namespace rt_common {

// release gets both pointers because the kinds free differently: a heap buffer through its owner,
// an aligned one through its data, a held one through neither.
struct RtBuffer::Ops {
  RtBufferKind kind;
  RtBuffer (*clone)(std::span<const uint8_t> bytes);
  void (*release)(uint8_t* data, void* owner) noexcept;
};

namespace {

// The largest allocation the address space allows, less the alignment.
constexpr std::size_t kMaxAllocation =
    static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max()) - RtBuffer::kAlignment;

// Refuses a length above the largest ptrdiff_t less 4096 before operator new sees it, which leaves
// room to round the size up to the alignment.
void check_size(std::size_t len) {
  if (len > kMaxAllocation) throw std::bad_alloc();
}

// A length of 0 still yields a real allocation, so the result has to be released like any other.
uint8_t* allocate_aligned(std::size_t len) {
  check_size(len);
  return static_cast<uint8_t*>(::operator new(len, std::align_val_t{RtBuffer::kAlignment}));
}

}  // namespace

namespace {
// Deleting the vector frees the bytes as well, so the data pointer goes unused here.
const RtBuffer::Ops kHeapOps{RtBufferKind::Heap, &RtBuffer::copy_from_slice,
                             [](uint8_t*, void* owner) noexcept { delete static_cast<std::vector<uint8_t>*>(owner); }};
// Memory from the aligned operator new must go back through the delete that takes the same
// alignment; a plain delete would be undefined behaviour.
const RtBuffer::Ops kAlignedOps{RtBufferKind::Aligned, &RtBuffer::copy_aligned, [](uint8_t* data, void*) noexcept {
                                  ::operator delete(data, std::align_val_t{RtBuffer::kAlignment});
                                }};
// The owner goes with the buffer's own member.
const RtBuffer::Ops kHeldOps{RtBufferKind::Held, &RtBuffer::copy_aligned, [](uint8_t*, void*) noexcept {}};
}  // namespace

// The source is left as an empty static buffer: its null ops_ keeps its destructor from releasing
// the memory a second time.
RtBuffer::RtBuffer(RtBuffer&& other) noexcept
    : ops_(std::exchange(other.ops_, nullptr)),
      data_(std::exchange(other.data_, nullptr)),
      len_(std::exchange(other.len_, 0)),
      owner_(std::exchange(other.owner_, nullptr)),
      held_(std::move(other.held_)) {}

RtBuffer& RtBuffer::operator=(RtBuffer&& other) noexcept {
  // Without this test, assigning a buffer to itself would move its contents into the local and
  // leave the buffer empty.
  if (this != &other) {
    // Takes over the present contents, which are released when this local ends, after the new ones
    // are in place.
    RtBuffer old(std::move(*this));
    ops_ = std::exchange(other.ops_, nullptr);
    data_ = std::exchange(other.data_, nullptr);
    len_ = std::exchange(other.len_, 0);
    owner_ = std::exchange(other.owner_, nullptr);
    held_ = std::move(other.held_);
  }
  return *this;
}

RtBuffer::~RtBuffer() {
  // The shared owner of a held buffer is let go after this body, when the member held_ is
  // destroyed.
  if (ops_ != nullptr) ops_->release(data_, owner_);
}

RtBufferKind RtBuffer::kind() const noexcept { return ops_ == nullptr ? RtBufferKind::Static : ops_->kind; }

RtBuffer RtBuffer::clone() const {
  if (ops_ == nullptr) return RtBuffer(nullptr, data_, len_, nullptr);
  return ops_->clone(bytes());
}

RtBuffer RtBuffer::from_static(const uint8_t* data, std::size_t len) {
  return RtBuffer(nullptr, const_cast<uint8_t*>(data), len, nullptr);
}

RtBuffer RtBuffer::copy_from_slice(std::span<const uint8_t> bytes) {
  return from_vec(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

RtBuffer RtBuffer::from_vec(std::vector<uint8_t> bytes) {
  // An empty vector needs no owner, so the result is a static buffer with null data and
  // copy_from_slice of nothing gives the same.
  if (bytes.empty()) return RtBuffer();
  // The shrink may reallocate, so it has to come before the data pointer is taken from the vector
  // in its final place.
  bytes.shrink_to_fit();
  auto* owner = new std::vector<uint8_t>(std::move(bytes));
  return RtBuffer(&kHeapOps, owner->data(), owner->size(), owner);
}

RtBuffer RtBuffer::holding(std::span<uint8_t> bytes, std::shared_ptr<const void> owner) {
  RtBuffer buffer(&kHeldOps, bytes.data(), bytes.size(), nullptr);
  buffer.held_ = std::move(owner);
  return buffer;
}

RtBuffer RtBuffer::alloc_aligned(std::size_t len) {
  return RtBuffer(&kAlignedOps, allocate_aligned(len), len, nullptr);
}

RtBuffer RtBuffer::copy_aligned(std::span<const uint8_t> bytes) {
  RtBuffer buffer = alloc_aligned(bytes.size());
  // An empty span may carry a null pointer, which memcpy does not accept even for zero bytes.
  if (!bytes.empty()) std::memcpy(buffer.data(), bytes.data(), bytes.size());
  return buffer;
}

namespace {

// An all-zero seed is replaced by the SplitMix64 state of 0.
std::array<uint64_t, 4> nonzero_seed(std::array<uint64_t, 4> seed) {
  // From an all-zero state xoshiro256 yields zeros forever, so that one seed has to be replaced.
  if ((seed[0] | seed[1] | seed[2] | seed[3]) != 0) return seed;
  uint64_t state = 0;
  for (uint64_t& word : seed) {
    state += 0x9e3779b97f4a7c15ULL;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    word = z ^ (z >> 31);
  }
  return seed;
}

// Writes the low `count` bytes, lowest first: 0x0102 with a count of 2 gives 02 01. The count must
// not exceed 8, as a shift by 64 or more bits is undefined.
void store_le(uint8_t* out, uint64_t value, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) out[i] = static_cast<uint8_t>(value >> (8 * i));
}

}  // namespace

base::Result<RtBuffer, base::IoError> RtBuffer::random(std::size_t len) {
  std::array<uint64_t, 4> seed{};
  if (auto filled = base::fill_os_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(seed.data()), sizeof(seed)));
      !filled) {
    return base::unexpected(std::move(filled).error());
  }
  base::Xoshiro256pp generator(nonzero_seed(seed));
  RtBuffer buffer = alloc_aligned(len);
  uint8_t* out = buffer.data();
  std::size_t at = 0;
  // Whole words first; a length of 13 takes one word here and leaves a rest of 5. The sum at + 8
  // cannot wrap, because the allocation above has already refused huge lengths.
  for (; at + 8 <= len; at += 8) store_le(out + at, generator.next(), 8);
  const std::size_t rest = len - at;
  // A rest of 5 to 7 takes the low bytes of one more word, while a rest of 1 to 4 takes its bytes
  // from the upper half of that word.
  if (rest >= 5) {
    store_le(out + at, generator.next(), rest);
  } else if (rest > 0) {
    store_le(out + at, generator.next() >> 32, rest);
  }
  return buffer;
}

RtBuffer tag_context(uint64_t tag) {
  std::vector<uint8_t> bytes(8);
  store_le(bytes.data(), tag, 8);
  return RtBuffer::from_vec(std::move(bytes));
}

uint64_t context_tag(const RtBuffer& context) {
  if (context.size() < 8) base::panic(fmt::format("a request context of {} bytes holds no tag", context.size()));
  uint64_t tag = 0;
  // The byte is widened to 64 bits before the shift; as a promoted int it could not be shifted by
  // 32 or more. Bytes after the eighth are ignored.
  for (std::size_t i = 0; i < 8; ++i) tag |= uint64_t{context.data()[i]} << (8 * i);
  return tag;
}

}  // namespace rt_common
