// The input slots of one supertask in one run of a data-flow sprint (or the sprint outputs of
// the run): n buffers delivered in any order by any thread. A bitmap of the missing slots makes
// a delivery lock-free; only the delivery that fills the last slot takes the lock, so exactly
// one of them sees the vector complete, and only then can the buffers be taken, once.
#pragma once

#include <boost/container/small_vector.hpp>

#include <atomic>
#include <cstdint>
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
  uint64_t missing_word(size_t w) const { return word(w).load(std::memory_order_acquire); }

  // Fills slot i; true for the one call that completes the vector. A Panic "Index {} is out
  // of range" beyond the slots, "{} was already set" for a filled slot.
  bool set(size_t i, Buffer buffer);
  // The buffers in slot order when the vector is complete and was not taken yet; it is
  // taken then.
  std::optional<std::vector<Buffer>> take();
  // Marks the vector taken, so that it never completes, and releases its filled slots.
  void abandon();
  // The buffers of a copy of this vector (one nobody fills any more) in slot order, with
  // `fill(set)` calling `set(i, buffer)` for the slots it fills: what take() would give after
  // those set() calls on a copy, by one thread at once, without the copy's lock and bitmap.
  // None when it stays incomplete (or was taken); the panics of set().
  using Filled = boost::container::small_vector<Buffer, 4>;
  template <class Fill>
  std::optional<Filled> filled_copy(Fill&& fill) const {
    boost::container::small_vector<std::optional<Buffer>, 4> slots;
    if (!start_copy(slots)) return std::nullopt;
    fill([&](size_t i, const Buffer& buffer) { set_copied(slots, i, buffer); });
    return finish_copy(slots);
  }

 private:
  using CopiedSlots = boost::container::small_vector<std::optional<Buffer>, 4>;
  bool start_copy(CopiedSlots& slots) const;
  static void set_copied(CopiedSlots& slots, size_t i, const Buffer& buffer);
  static std::optional<Filled> finish_copy(CopiedSlots& slots);

  // The bitmap word `w`, updated atomically.
  std::atomic_ref<uint64_t> word(size_t w) const { return std::atomic_ref<uint64_t>(missing_[w]); }

  // A supertask's few inputs, and their bitmap, live in the vector itself.
  boost::container::small_vector<std::optional<Buffer>, 4> slots_;
  mutable boost::container::small_vector<uint64_t, 1> missing_;
  mutable std::mutex mutex_;
  State state_ = State::Filling;
};

}  // namespace sprinter
