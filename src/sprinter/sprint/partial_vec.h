// The input slots of one supertask in one run of the executor (or the sprint outputs of the
// run): n buffers delivered in any order by any thread. A bitmap of the missing slots makes
// a delivery lock-free; only the delivery that fills the last slot takes the lock, so exactly
// one of them sees the vector complete, and only then can the buffers be taken, once.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "sprinter/buffer/buffer.h"

namespace sprinter {

class PartialVec {
 public:
  enum class State : uint8_t { Filling, Complete, Taken };

  // n empty slots; a vector of none is complete.
  explicit PartialVec(size_t n);
  // A copy of `other` as it stands (taken stays taken and empty), its filled slots sharing
  // their buffers.
  PartialVec(const PartialVec& other);
  PartialVec& operator=(const PartialVec&) = delete;

  size_t size() const noexcept { return slots_.size(); }
  State state() const;
  // The bitmap word `w` of the missing slots (bit i of word i / 64 set while slot i is empty).
  uint64_t missing_word(size_t w) const { return missing_[w].load(std::memory_order_acquire); }

  // Fills slot i; true for the one call that completes the vector. A Panic "Index {} is out
  // of range" beyond the slots, "{} was already set" for a filled slot.
  bool set(size_t i, Buffer buffer);
  // The buffers in slot order when the vector is complete and was not taken yet; it is
  // taken then.
  std::optional<std::vector<Buffer>> take();
  // Marks the vector taken, so that it never completes, and releases its filled slots.
  void abandon();

 private:
  std::vector<std::optional<Buffer>> slots_;
  std::unique_ptr<std::atomic<uint64_t>[]> missing_;
  size_t words_ = 0;
  mutable std::mutex mutex_;
  State state_ = State::Filling;
};

}  // namespace sprinter
