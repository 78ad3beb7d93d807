/*
 * Puts the templated walks behind the virtual OffsetIterator interface and adds two small
 * iterators of its own. A layout passes through box_walk, where with_indexer picks the walk for
 * its rank and the result is moved into a heap-allocated BoxedWalk; array_offsets merges axes
 * beforehand, boxed_indexer does not. AxisOffsetAdapter owns the iterator it wraps, so adapters
 * can be nested, each holding one outer offset while it runs through its own positions.
 */
#include "vod-izodo/indexer.h"

#include <fmt/format.h>

#include <limits>
#include <variant>

namespace vod_izodo {

void panic_lock_step(size_t first_length, size_t second_length) {
  base::panic(fmt::format("sequences walked in lock-step differ in length: {} and {}", first_length, second_length));
}

// Fallback that pulls and discards one offset per step. The pull that finds nothing counts as not
// skipped, so 5 asked of a walk with 3 left returns 2.
size_t OffsetIterator::advance_by(size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (!next()) return n - i;
  }
  return 0;
}

std::optional<ptrdiff_t> OffsetIterator::nth(size_t n) {
  if (advance_by(n) != 0) return std::nullopt;
  return next();
}

namespace {

template <size_t N>
class BoxedWalk final : public OffsetIterator {
 public:
  explicit BoxedWalk(RankedWalk<N> walk) : walk_(std::move(walk)) {}
  std::optional<ptrdiff_t> next() override { return walk_.next(); }
  // Skips inside the walk itself, so a long skip costs one virtual call instead of one per offset.
  size_t advance_by(size_t n) override { return walk_.advance_by(n); }

 private:
  RankedWalk<N> walk_;
};

BoxedOffsets box_walk(ptrdiff_t base, std::span<const size_t> shape, std::span<const ptrdiff_t> strides) {
  return with_indexer(base, shape, strides, []<size_t N>(RankedWalk<N> walk) -> BoxedOffsets {
    return std::make_unique<BoxedWalk<N>>(std::move(walk));
  });
}

class SingleOffset final : public OffsetIterator {
 public:
  explicit SingleOffset(std::optional<ptrdiff_t> offset) : offset_(offset) {}
  std::optional<ptrdiff_t> next() override { return std::exchange(offset_, std::nullopt); }
  SizeHint size_hint() const override {
    const size_t left = offset_ ? 1 : 0;
    return {left, left};
  }

 private:
  std::optional<ptrdiff_t> offset_;
};

size_t saturating_add(size_t a, size_t b) {
  size_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? std::numeric_limits<size_t>::max() : sum;
}

class AxisOffsetAdapter final : public OffsetIterator {
 public:
  AxisOffsetAdapter(BoxedOffsets outer, size_t start, size_t end, AxisOffsetRule rule)
      : outer_(std::move(outer)), start_(start), end_(end), next_(start), rule_(rule) {}

  std::optional<ptrdiff_t> next() override {
    size_t position = 0;
    if (next_ < end_) {
      position = next_++;
      if (std::holds_alternative<NotFetched>(cached_)) fetch_outer();
    } else {
      // The inner run is used up: the next one begins at start_, which this call already consumes.
      // With start 2 and end 5, next_ goes 3, 4, 5 and then back to 3. An empty range returns
      // before touching outer_.
      if (end_ <= start_) return std::nullopt;
      position = start_;
      next_ = start_ + 1;
      fetch_outer();
    }
    const auto* outer = std::get_if<ptrdiff_t>(&cached_);
    if (outer == nullptr) return std::nullopt;
    return static_cast<ptrdiff_t>(static_cast<size_t>(*outer) + static_cast<size_t>(inner_offset(position)));
  }

  // Counts the whole runs still to come from the outer iterator plus the rest of the run in
  // progress: 2 outer offsets left, 3 positions and 1 of them pending give 2 * 3 + 1 = 7.
  SizeHint size_hint() const override {
    const SizeHint wrapped = outer_->size_hint();
    const size_t positions = end_ > start_ ? end_ - start_ : 0;
    SizeHint hint;
    if (__builtin_mul_overflow(wrapped.lower, positions, &hint.lower)) {
      hint.lower = std::numeric_limits<size_t>::max();
    }
    size_t upper = 0;
    // An unknown outer bound still gives 0 when there are no positions; a product that overflows
    // leaves the upper bound unset.
    if (wrapped.upper ? !__builtin_mul_overflow(*wrapped.upper, positions, &upper) : positions == 0) {
      hint.upper = upper;
    }
    // Before the first fetch the outer hint already covers the first run, so adding the remainder
    // then would count it twice.
    if (std::holds_alternative<ptrdiff_t>(cached_)) {
      const size_t left = end_ > next_ ? end_ - next_ : 0;
      hint.lower = saturating_add(hint.lower, left);
      if (hint.upper && __builtin_add_overflow(*hint.upper, left, &upper)) {
        hint.upper.reset();
      } else if (hint.upper) {
        hint.upper = upper;
      }
    }
    return hint;
  }

 private:
  struct NotFetched {};
  struct Exhausted {};

  void fetch_outer() {
    if (const std::optional<ptrdiff_t> offset = outer_->next()) {
      cached_ = *offset;
    } else {
      cached_ = Exhausted{};
    }
  }

  ptrdiff_t inner_offset(size_t position) const {
    if (rule_.use_table) {
      if (position >= rule_.table.size()) {
        base::panic_index_out_of_bounds(std::to_string(rule_.table.size()), std::to_string(position));
      }
      return rule_.table[position];
    }
    return static_cast<ptrdiff_t>(position * static_cast<size_t>(rule_.step));
  }

  BoxedOffsets outer_;
  std::variant<NotFetched, Exhausted, ptrdiff_t> cached_;
  size_t start_;
  size_t end_;
  size_t next_;
  // Its table is a span, not a copy: the caller's storage must outlive this iterator.
  AxisOffsetRule rule_;
};

}  // namespace

BoxedOffsets boxed_indexer(std::span<const size_t> shape, std::span<const ptrdiff_t> strides) {
  return box_walk(0, shape, strides);
}

std::pair<base::NdDims, base::NdStrides> coalesce_axes(std::span<const size_t> shape,
                                                       std::span<const ptrdiff_t> strides) {
  if (shape.size() != strides.size()) panic_lock_step(shape.size(), strides.size());
  base::NdLayout merged = base::coalesce_axes(
      base::NdLayout{base::NdDims(shape.begin(), shape.end()), base::NdStrides(strides.begin(), strides.end()), 0});
  return {std::move(merged.shape), std::move(merged.strides)};
}

BoxedOffsets array_offsets(const base::NdLayout& layout) {
  if (layout.shape.size() != layout.strides.size()) panic_lock_step(layout.shape.size(), layout.strides.size());
  const base::NdLayout merged = base::coalesce_axes(layout);
  return box_walk(merged.offset, merged.shape, merged.strides);
}

BoxedOffsets single_offset(std::optional<ptrdiff_t> offset) { return std::make_unique<SingleOffset>(offset); }

BoxedOffsets axis_offset_adapter(BoxedOffsets outer, size_t start, size_t end, AxisOffsetRule rule) {
  return std::make_unique<AxisOffsetAdapter>(std::move(outer), start, end, rule);
}

}  // namespace vod_izodo
