// Scatter with reduction: values are written into a flat destination at positions drawn
// from an offset walk, and a value landing on an element already written is combined with
// it: destination[p] = combine(destination[p], value). The first value reaching an element
// is stored as it is; the destination's earlier content survives only where no value lands.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/panic.h"

namespace vod_izodo {

// A walk of destination offsets: FixedRankIndexer, Indexer or an OffsetIterator.
template <class W>
concept OffsetWalk = requires(W& walk) {
  { walk.next() } -> std::same_as<std::optional<ptrdiff_t>>;
};

[[noreturn]] void panic_scatter_index(size_t length, size_t index);

// The scatter's state for one call: values are fed one at a time, each with its keep flag.
// Values that land on the same element one after another are combined in a register and
// stored once the position moves on (or the sink is dropped, also while a failure unwinds);
// the combine calls are the same, in the same order.
template <class T, OffsetWalk Positions, class Combine>
class ScatterSink {
 public:
  ScatterSink(std::span<T> destination, Positions& positions, Combine& combine)
      : destination_(destination),
        written_(destination.size(), Written::No),
        positions_(positions),
        combine_(combine) {}
  ScatterSink(const ScatterSink&) = delete;
  ScatterSink& operator=(const ScatterSink&) = delete;
  ~ScatterSink() { store(); }

  // Takes the next position for `value`; a value that is not kept is passed over without
  // a bounds test. False once the positions have run out.
  bool feed(const T& value, bool keep) {
    if (ended_) return false;
    const std::optional<ptrdiff_t> offset = positions_.next();
    if (!offset) {
      ended_ = true;
      return false;
    }
    if (!keep) return true;
    const auto index = static_cast<size_t>(*offset);
    // Tested before the comparison with the register's position, whose empty value SIZE_MAX is
    // the index of the offset -1.
    if (index >= destination_.size()) panic_scatter_index(destination_.size(), index);
    if (index == current_) {
      value_ = combine_(value_, value);
      return true;
    }
    store();
    // The register is taken over only once its value is known: a combine that fails leaves
    // the element as it was.
    current_ = kNone;
    if (written_[index] == Written::Yes) {
      value_ = combine_(destination_[index], value);
    } else {
      value_ = value;
      written_[index] = Written::Yes;
    }
    current_ = index;
    return true;
  }

 private:
  static constexpr size_t kNone = SIZE_MAX;
  // One byte per element; not a character type, so that its stores are known not to touch
  // the sink's other state.
  enum class Written : uint8_t { No, Yes };

  void store() {
    if (current_ != kNone) destination_[current_] = value_;
  }

  std::span<T> destination_;
  std::vector<Written> written_;
  Positions& positions_;
  Combine& combine_;
  size_t current_ = kNone;
  T value_{};
  bool ended_ = false;
};

// Value i goes to the i-th position; the call ends when either runs out.
template <class T, OffsetWalk Positions, class Combine>
void scatter_reduce_by_index(std::span<const T> values, std::span<T> destination, Positions&& positions,
                             Combine&& combine) {
  ScatterSink<T, std::remove_reference_t<Positions>, std::remove_reference_t<Combine>> sink(destination, positions,
                                                                                            combine);
  for (const T& value : values) {
    if (!sink.feed(value, true)) return;
  }
}

// The same with a keep flag per value (nonzero keeps it); the call also ends when the
// flags run out.
template <class T, OffsetWalk Positions, class Flags, class Combine>
void scatter_reduce_by_index_masked(std::span<const T> values, std::span<T> destination, Positions&& positions,
                                    const Flags& keep, Combine&& combine) {
  ScatterSink<T, std::remove_reference_t<Positions>, std::remove_reference_t<Combine>> sink(destination, positions,
                                                                                            combine);
  auto flag = std::begin(keep);
  for (const T& value : values) {
    if (flag == std::end(keep)) return;
    if (!sink.feed(value, static_cast<bool>(*flag))) return;
    ++flag;
  }
}

}  // namespace vod_izodo
