// Chunked gather: the source elements named by a strided layout, taken in row-major order
// of the layout, are cut into chunks of a fixed length; chunk k feeds row k of the
// destination with the `take` slots that follow its first `skip` slots.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "base/nd_view.h"
#include "base/panic.h"
#include "vod-izodo/indexer.h"

namespace vod_izodo {

namespace gather_detail {

// The destination's rows in its logical row-major order: every axis but the last counts
// rows (a single axis: one-element rows; no axis: one row of one element).
struct RowShape {
  size_t rows;
  size_t length;
};
RowShape row_shape(std::span<const size_t> shape);

// Source slots one at a time, with one slot of look-ahead: a slot outside the source is
// empty (nullopt inside).
template <class T>
class Slots {
 public:
  Slots(const base::NdLayout& positions, std::span<const T> source)
      : offsets_(array_offsets(positions)), source_(source) {}

  bool has_next() {
    if (!ahead_) ahead_ = offsets_->next();
    return ahead_.has_value();
  }
  // The next slot's element, if the slot lies inside the source. Call after has_next().
  std::optional<T> take() {
    const ptrdiff_t index = *std::exchange(ahead_, std::nullopt);
    if (index < 0 || static_cast<size_t>(index) >= source_.size()) return std::nullopt;
    return source_[static_cast<size_t>(index)];
  }

 private:
  BoxedOffsets offsets_;
  std::span<const T> source_;
  std::optional<ptrdiff_t> ahead_;
};

}  // namespace gather_detail

// Row k of `destination` receives, element by element, the slots of chunk k after its first
// `skip` ones; an empty slot leaves its element as it was. Chunks and rows, and each
// chunk's taken slots and its row's elements, are walked in lock-step: a count that differs
// stops with the lock-step text once the shorter side ends (what was paired is written).
template <class T>
void gather_chunked_rows(const base::NdLayout& positions, std::span<const T> source, size_t chunk_len, size_t skip,
                         size_t take, base::NdViewMut<T> destination) {
  if (chunk_len == 0) base::panic_assertion_failed("size != 0");
  const gather_detail::RowShape rows = gather_detail::row_shape(destination.shape());
  gather_detail::Slots<T> slots(positions, source);
  // Rows are written in the destination's row-major order, one element after another.
  base::NdDims index(destination.rank(), 0);
  const auto next_element = [&] {
    for (size_t axis = index.size(); axis-- > 0;) {
      if (++index[axis] < destination.shape()[axis]) return;
      index[axis] = 0;
    }
  };
  for (size_t row = 0;; ++row) {
    const bool chunk_left = slots.has_next();
    if (!chunk_left || row == rows.rows) {
      if (chunk_left || row != rows.rows) panic_lock_step(rows.rows, row + (chunk_left ? 1 : 0));
      return;
    }
    size_t in_chunk = 0;
    for (; in_chunk < skip && in_chunk < chunk_len && slots.has_next(); ++in_chunk) slots.take();
    size_t taken = 0;
    for (; taken < take && in_chunk < chunk_len && slots.has_next(); ++taken, ++in_chunk) {
      if (taken == rows.length) panic_lock_step(rows.length, taken + 1);
      if (const std::optional<T> value = slots.take()) destination.set(index, *value);
      next_element();
    }
    if (taken != rows.length) panic_lock_step(rows.length, taken);
    for (; in_chunk < chunk_len && slots.has_next(); ++in_chunk) slots.take();
  }
}

}  // namespace vod_izodo
