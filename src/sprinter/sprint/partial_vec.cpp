/*
 * Tracks empty slots as set bits in a bitmap and moves from Filling to Complete when the last bit
 * clears. take() and abandon() both end in Taken, a state nothing leaves. The filled_copy helpers
 * use this vector as a fixed template instead, filling a local list of slots and leaving its state
 * alone.
 */
#include "sprinter/sprint/partial_vec.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace sprinter {

PartialVec::PartialVec(size_t n) : slots_(n), missing_((n + 63) / 64) {
  for (size_t w = 0; w < missing_.size(); ++w) {
    // For n = 70 the first word gets 64 set bits and the second 6, the value 63. A full word is a
    // case of its own because shifting by 64 is undefined.
    const size_t bits = std::min<size_t>(64, n - w * 64);
    missing_[w] = bits == 64 ? ~uint64_t{0} : (uint64_t{1} << bits) - 1;
  }
  // With no slots there is no set() call to complete the vector.
  if (n == 0) state_ = State::Complete;
}

PartialVec::PartialVec(const PartialVec& other) : slots_(other.slots_.size()), missing_(other.missing_.size()) {
  // The lock keeps take() and abandon() from emptying slots during the copy; set() may still be
  // filling others, so only slots whose bit was seen clear are read.
  const std::lock_guard lock(other.mutex_);
  for (size_t w = 0; w < missing_.size(); ++w) missing_[w] = other.missing_word(w);
  state_ = other.state_;
  // Taken slots are empty although their bits stay clear.
  if (state_ == State::Taken) return;
  for (size_t i = 0; i < slots_.size(); ++i) {
    if ((missing_[i / 64] >> (i % 64) & 1) == 0) slots_[i] = other.slots_[i];
  }
}

PartialVec::State PartialVec::state() const {
  const std::lock_guard lock(mutex_);
  return state_;
}

// Nobody fills the vector any more: its slots and state stand still, read without the lock.
bool PartialVec::start_copy(CopiedSlots& slots) const {
  if (state_ == State::Taken) return false;
  slots.resize(slots_.size());
  for (size_t i = 0; i < slots_.size(); ++i) {
    if ((missing_word(i / 64) >> (i % 64) & 1) == 0) slots[i] = slots_[i];
  }
  return true;
}

void PartialVec::set_copied(CopiedSlots& slots, size_t i, const Buffer& buffer) {
  if (i >= slots.size()) base::panic(fmt::format("Index {} is out of range", i));
  if (slots[i]) base::panic(fmt::format("{} was already set", i));
  slots[i] = buffer;
}

std::optional<PartialVec::Filled> PartialVec::finish_copy(CopiedSlots& slots) {
  Filled buffers;
  for (std::optional<Buffer>& slot : slots) {
    // One empty slot voids the whole result; a vector of no slots gives an empty list, not none.
    if (!slot) return std::nullopt;
    buffers.push_back(*std::move(slot));
  }
  return buffers;
}

bool PartialVec::set(size_t i, Buffer buffer) {
  if (i >= slots_.size()) base::panic(fmt::format("Index {} is out of range", i));
  const std::atomic_ref<uint64_t> bits = word(i / 64);
  const uint64_t bit = uint64_t{1} << (i % 64);
  if ((bits.load(std::memory_order_acquire) & bit) == 0) base::panic(fmt::format("{} was already set", i));
  // The buffer is in its slot before its bit clears: whoever sees the vector complete
  // (acquiring the bits) sees every buffer.
  slots_[i] = std::move(buffer);
  const uint64_t before = bits.fetch_and(~bit, std::memory_order_acq_rel);
  if ((before & bit) == 0) base::panic(fmt::format("{} was already set", i));
  // Bits left in this word mean others are missing: 101 with bit 001 cleared leaves 100.
  if ((before & ~bit) != 0) return false;
  for (size_t w = 0; w < missing_.size(); ++w) {
    if (missing_word(w) != 0) return false;
  }
  // Beyond 64 slots, two threads clearing the last bits of different words can both get here; the
  // state lets one return true. After abandon() none does.
  const std::lock_guard lock(mutex_);
  if (state_ != State::Filling) return false;
  state_ = State::Complete;
  return true;
}

std::optional<std::vector<Buffer>> PartialVec::take() {
  const std::lock_guard lock(mutex_);
  if (state_ != State::Complete) return std::nullopt;
  state_ = State::Taken;
  std::vector<Buffer> buffers;
  buffers.reserve(slots_.size());
  for (std::optional<Buffer>& slot : slots_) {
    buffers.push_back(*std::move(slot));
    slot.reset();
  }
  return buffers;
}

void PartialVec::abandon() {
  const std::lock_guard lock(mutex_);
  state_ = State::Taken;
  // A slot whose bit is still set may be being filled right now; it stays until the vector
  // goes.
  for (size_t i = 0; i < slots_.size(); ++i) {
    // Bits are left as they are, so a late set() on an empty slot still stores its buffer but
    // returns false.
    if ((missing_word(i / 64) >> (i % 64) & 1) == 0) slots_[i].reset();
  }
}

}  // namespace sprinter
