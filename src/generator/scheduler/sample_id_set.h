// Sets and maps keyed by sample id for bookkeeping that every decode step reads or changes once
// per sample: the request pool's samples whose latest output went to their generation task (a
// step erases each decoding sample as its request arrives and inserts it as its reply goes),
// and the chip each sample of a policy runs on (looked up as each request arrives).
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

namespace detail {

// The value of a set's slots: nothing.
struct NoValue {};

template <class Value>
class SampleIdTable {
 public:
  // The id's value, null when the id is not there.
  Value* find(std::uint64_t id) {
    if (id == kEmpty) return has_empty_ ? &empty_value_ : nullptr;
    const std::optional<std::size_t> found = slot_of(id);
    return found ? &slots_[*found].value : nullptr;
  }
  const Value* find(std::uint64_t id) const {
    if (id == kEmpty) return has_empty_ ? &empty_value_ : nullptr;
    const std::optional<std::size_t> found = slot_of(id);
    return found ? &slots_[*found].value : nullptr;
  }

  // False when the id was there already (its value is then left as it was).
  bool insert(std::uint64_t id, Value value) {
    if (find(id)) return false;
    add_new(id, std::move(value));
    return true;
  }

  // The id's value set, the id added when it was not there.
  void insert_or_assign(std::uint64_t id, Value value) {
    if (Value* found = find(id)) {
      *found = std::move(value);
    } else {
      add_new(id, std::move(value));
    }
  }

  // False when the id was not there.
  bool erase(std::uint64_t id) {
    if (id == kEmpty) {
      if (!has_empty_) return false;
      has_empty_ = false;
      empty_value_ = Value{};
      return true;
    }
    const std::optional<std::size_t> found = slot_of(id);
    if (!found) return false;
    std::size_t gap = *found;
    for (std::size_t next = (gap + 1) & mask_; slots_[next].id != kEmpty && distance(next) != 0;
         next = (next + 1) & mask_) {
      slots_[gap] = std::move(slots_[next]);
      gap = next;
    }
    slots_[gap] = Slot{};
    --stored_;
    return true;
  }

  bool empty() const noexcept { return stored_ == 0 && !has_empty_; }
  std::size_t size() const noexcept { return stored_ + (has_empty_ ? 1 : 0); }
  // Room for `count` ids without growing.
  void reserve(std::size_t count) {
    if (2 * count > slots_.size()) grow(count);
  }

 private:
  // The id that marks a free slot; a table holding it says so in has_empty_.
  static constexpr std::uint64_t kEmpty = 0;

  struct Slot {
    std::uint64_t id = kEmpty;
    [[no_unique_address]] Value value{};
  };

  // Adds an id that is not there.
  void add_new(std::uint64_t id, Value value) {
    if (id == kEmpty) {
      has_empty_ = true;
      empty_value_ = std::move(value);
      return;
    }
    if (2 * (stored_ + 1) > slots_.size()) grow(stored_ + 1);
    place({id, std::move(value)});
    ++stored_;
  }

  // How far the id in slot `at` sits from its own place.
  std::size_t distance(std::size_t at) const { return (at - (slots_[at].id & mask_)) & mask_; }

  // The slot of a stored id other than kEmpty.
  std::optional<std::size_t> slot_of(std::uint64_t id) const {
    if (stored_ == 0) return std::nullopt;
    std::size_t at = id & mask_;
    for (std::size_t probe = 0; slots_[at].id != kEmpty && distance(at) >= probe; ++probe, at = (at + 1) & mask_) {
      if (slots_[at].id == id) return at;
    }
    return std::nullopt;
  }

  // Puts a new id into a table with a free slot: it takes the slot of the first id that sits
  // nearer its own place, which moves on in turn.
  void place(Slot slot) {
    std::size_t at = slot.id & mask_;
    for (std::size_t probe = 0; slots_[at].id != kEmpty; ++probe, at = (at + 1) & mask_) {
      if (const std::size_t own = distance(at); own < probe) {
        std::swap(slot, slots_[at]);
        probe = own;
      }
    }
    slots_[at] = std::move(slot);
  }

  // A table of at least 2 x count slots (a power of two, at least 16), the ids placed anew.
  void grow(std::size_t count) {
    std::size_t capacity = 16;
    while (capacity < 2 * count) capacity *= 2;
    std::vector<Slot> old(capacity);
    old.swap(slots_);
    mask_ = capacity - 1;
    for (Slot& slot : old) {
      if (slot.id != kEmpty) place(std::move(slot));
    }
  }

  std::vector<Slot> slots_;
  std::size_t mask_ = 0;
  std::size_t stored_ = 0;  // ids in slots_
  bool has_empty_ = false;
  [[no_unique_address]] Value empty_value_{};
};

}  // namespace detail

class SampleIdSet {
 public:
  // False when the id was there already.
  bool insert(std::uint64_t id) { return table_.insert(id, {}); }
  // False when the id was not there.
  bool erase(std::uint64_t id) { return table_.erase(id); }
  bool contains(std::uint64_t id) const { return table_.find(id) != nullptr; }
  bool empty() const noexcept { return table_.empty(); }
  std::size_t size() const noexcept { return table_.size(); }
  // Room for `count` ids without growing.
  void reserve(std::size_t count) { table_.reserve(count); }

 private:
  detail::SampleIdTable<detail::NoValue> table_;
};

// A value per sample id.
template <class Value>
using SampleIdMap = detail::SampleIdTable<Value>;

}  // namespace generator
