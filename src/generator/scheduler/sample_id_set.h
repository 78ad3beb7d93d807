// A set of sample ids for bookkeeping that every decode step changes once per sample (the
// request pool's samples whose latest output went to their generation task: a step erases each
// decoding sample as its request arrives and inserts it as its reply goes).
//
// Open addressing with linear probing in Robin Hood order, an id placed by its own low bits:
// ids are handed out in sequence, so the samples of a step sit side by side in their own
// slots and nothing is hashed. Along a run of taken slots the ids' own places never decrease,
// so a search stops at the first id that sits nearer its place than the searched one would,
// and an erasure shifts back only the ids that follow out of their places: a run of ids in
// their own slots costs nothing. No tombstones pile up, and the table only grows, at half
// full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace generator {

class SampleIdSet {
 public:
  // False when the id was there already.
  bool insert(std::uint64_t id) {
    if (id == kEmpty) return !std::exchange(has_empty_, true);
    if (find(id)) return false;
    if (2 * (stored_ + 1) > slots_.size()) grow(stored_ + 1);
    place(id);
    ++stored_;
    return true;
  }

  // False when the id was not there.
  bool erase(std::uint64_t id) {
    if (id == kEmpty) return std::exchange(has_empty_, false);
    const std::optional<std::size_t> found = find(id);
    if (!found) return false;
    std::size_t gap = *found;
    for (std::size_t next = (gap + 1) & mask_; slots_[next] != kEmpty && distance(next) != 0;
         next = (next + 1) & mask_) {
      slots_[gap] = slots_[next];
      gap = next;
    }
    slots_[gap] = kEmpty;
    --stored_;
    return true;
  }

  bool contains(std::uint64_t id) const { return id == kEmpty ? has_empty_ : find(id).has_value(); }

  bool empty() const noexcept { return stored_ == 0 && !has_empty_; }
  std::size_t size() const noexcept { return stored_ + (has_empty_ ? 1 : 0); }
  // Room for `count` ids without growing.
  void reserve(std::size_t count) {
    if (2 * count > slots_.size()) grow(count);
  }

 private:
  // The id that marks a free slot; a set holding it says so in has_empty_.
  static constexpr std::uint64_t kEmpty = 0;

  // How far the id in slot `at` sits from its own place.
  std::size_t distance(std::size_t at) const { return (at - (slots_[at] & mask_)) & mask_; }

  // The slot of a stored id other than kEmpty.
  std::optional<std::size_t> find(std::uint64_t id) const {
    if (stored_ == 0) return std::nullopt;
    std::size_t at = id & mask_;
    for (std::size_t probe = 0; slots_[at] != kEmpty && distance(at) >= probe; ++probe, at = (at + 1) & mask_) {
      if (slots_[at] == id) return at;
    }
    return std::nullopt;
  }

  // Puts a new id into a table with a free slot: it takes the slot of the first id that sits
  // nearer its own place, which moves on in turn.
  void place(std::uint64_t id) {
    std::size_t at = id & mask_;
    for (std::size_t probe = 0; slots_[at] != kEmpty; ++probe, at = (at + 1) & mask_) {
      if (const std::size_t own = distance(at); own < probe) {
        std::swap(id, slots_[at]);
        probe = own;
      }
    }
    slots_[at] = id;
  }

  // A table of at least 2 x count slots (a power of two, at least 16), the ids placed anew.
  void grow(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    std::vector<std::uint64_t> old(capacity, kEmpty);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (const std::uint64_t id : old) {
      if (id != kEmpty) place(id);
    }
  }

  std::vector<std::uint64_t> slots_;
  std::size_t mask_ = 0;
  std::size_t stored_ = 0;  // ids in slots_
  bool has_empty_ = false;
};

}  // namespace generator
