// Walks over the element offsets of strided layouts, in row-major order (last axis fastest):
// base + sum(index[k] * strides[k]) for every index tuple. Nothing here reads an element.
//
//   FixedRankIndexer<N>  the walk of a layout of rank N (0 to 12), its state in fixed arrays
//   Indexer              the same walk for any rank, its state in growable lists
//   with_indexer         picks the walk by rank and hands it to a generic body
//   boxed_indexer        the walk behind the type-erased OffsetIterator interface
//
// Offsets are signed element counts; they wrap in 64-bit two's complement and are never
// checked against a buffer here. A layout with an axis of length 0 holds no element and
// its walk yields nothing.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "base/nd_shape.h"
#include "base/panic.h"

namespace vod_izodo {

inline constexpr size_t kMaxFixedRank = 12;
inline constexpr size_t kDynamicRank = std::dynamic_extent;

// Stops with the fatal text of two lists walked in lock-step whose lengths differ.
[[noreturn]] void panic_lock_step(size_t first_length, size_t second_length);

// Lower bound and optional upper bound of the offsets still to come.
struct SizeHint {
  size_t lower = 0;
  std::optional<size_t> upper;
  friend bool operator==(const SizeHint&, const SizeHint&) = default;
};

// The type-erased walk over element offsets. After the last offset, next() yields nothing
// for good.
class OffsetIterator {
 public:
  virtual ~OffsetIterator() = default;
  virtual std::optional<ptrdiff_t> next() = 0;
  virtual SizeHint size_hint() const { return {}; }
  // Skips up to n offsets; returns how many could not be skipped because the walk ended.
  virtual size_t advance_by(size_t n);
  // Skips n offsets and returns the following one.
  std::optional<ptrdiff_t> nth(size_t n);
};

using BoxedOffsets = std::unique_ptr<OffsetIterator>;

// The walk of rank N (kDynamicRank: any rank, chosen at construction).
template <size_t N>
class RankedWalk {
  static constexpr bool kDynamic = N == kDynamicRank;
  using Sizes = std::conditional_t<kDynamic, base::NdDims, std::array<size_t, N>>;
  // Steps and offsets are kept unsigned so that they wrap without undefined behaviour.
  using Steps = std::conditional_t<kDynamic, base::NdDims, std::array<size_t, N>>;

 public:
  RankedWalk(ptrdiff_t base, std::span<const size_t> shape, std::span<const ptrdiff_t> strides)
      : base_(static_cast<size_t>(base)), offset_(base_) {
    if constexpr (kDynamic) {
      if (shape.size() != strides.size()) panic_shape_strides(shape.size(), strides.size());
      shape_.assign(shape.begin(), shape.end());
      steps_.resize(shape.size());
      position_.assign(shape.size(), 0);
    } else {
      if (shape.size() != N || strides.size() != N) panic_lock_step(shape.size(), strides.size());
      std::ranges::copy(shape, shape_.begin());
      position_.fill(0);
    }
    // The step of axis i moves it on by one while every later axis goes back from its last
    // coordinate to 0.
    size_t later_spans = 0;
    for (size_t i = shape.size(); i-- > 0;) {
      const auto stride = static_cast<size_t>(strides[i]);
      steps_[i] = stride - later_spans;
      later_spans += (shape[i] - 1) * stride;
      done_ = done_ || shape[i] == 0;
    }
  }

  size_t rank() const { return shape_.size(); }
  bool is_done() const { return done_; }

  // The iterator operation: the current offset, then moves to the next position; nothing
  // once the walk is over.
  std::optional<ptrdiff_t> next() {
    if (done_) return std::nullopt;
    const size_t current = offset_;
    step();
    return static_cast<ptrdiff_t>(current);
  }

  // Moves to the next position and returns the outermost axis whose coordinate changed;
  // 0 (and the walk is over) when it wrapped past its last position.
  size_t step() {
    for (size_t i = shape_.size(); i-- > 0;) {
      if (position_[i] + 1 < shape_[i]) {
        ++position_[i];
        offset_ += steps_[i];
        return i;
      }
      position_[i] = 0;
    }
    done_ = true;
    return 0;
  }

  // Back to the first position.
  void reset() {
    offset_ = base_;
    std::ranges::fill(position_, size_t{0});
    done_ = std::ranges::find(shape_, size_t{0}) != shape_.end();
  }

  // Skips up to n positions; returns how many could not be skipped.
  size_t advance_by(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      if (done_) return n - i;
      step();
    }
    return 0;
  }

  ptrdiff_t offset() const { return static_cast<ptrdiff_t>(offset_); }
  std::span<const size_t> position() const { return position_; }

 private:
  [[noreturn]] static void panic_shape_strides(size_t shape, size_t strides);

  Sizes shape_{};
  Steps steps_{};
  Sizes position_{};
  size_t base_;
  size_t offset_;
  bool done_ = false;
};

template <size_t N>
  requires(N <= kMaxFixedRank)
using FixedRankIndexer = RankedWalk<N>;
using Indexer = RankedWalk<kDynamicRank>;

template <size_t N>
void RankedWalk<N>::panic_shape_strides(size_t shape, size_t strides) {
  base::panic_assert_eq_failed(std::to_string(shape), std::to_string(strides));
}

// Calls body(walk) with the walk of the layout's rank: a FixedRankIndexer up to rank 12, an
// Indexer above, so that a generic body is compiled once per rank with loops of known length.
template <class Body>
auto with_indexer(ptrdiff_t base, std::span<const size_t> shape, std::span<const ptrdiff_t> strides, Body&& body) {
  using Result = std::invoke_result_t<Body&, Indexer>;
  if (shape.size() > kMaxFixedRank) return static_cast<Result>(body(Indexer(base, shape, strides)));
  return [&]<size_t... N>(std::index_sequence<N...>) -> Result {
    if constexpr (std::is_void_v<Result>) {
      (void)((shape.size() == N && (body(FixedRankIndexer<N>(base, shape, strides)), true)) || ...);
    } else {
      std::optional<Result> result;
      (void)((shape.size() == N && (result.emplace(body(FixedRankIndexer<N>(base, shape, strides))), true)) || ...);
      return std::move(*result);
    }
  }(std::make_index_sequence<kMaxFixedRank + 1>());
}

// The walk of the layout from offset 0, behind the OffsetIterator interface.
BoxedOffsets boxed_indexer(std::span<const size_t> shape, std::span<const ptrdiff_t> strides);

// The same walk with fewer axes (see base::coalesce_axes): from the innermost axis
// outwards, axes of length 1 are dropped and an axis whose stride equals length * stride
// of the run inside it joins that run. Axes are never reordered. Lists of different
// lengths stop with the lock-step text.
std::pair<base::NdDims, base::NdStrides> coalesce_axes(std::span<const size_t> shape,
                                                       std::span<const ptrdiff_t> strides);

// The element offsets of a layout (its own offset first), axes coalesced first.
BoxedOffsets array_offsets(const base::NdLayout& layout);

// Yields one offset, once (or nothing when given none).
BoxedOffsets single_offset(std::optional<ptrdiff_t> offset);

// Wraps an iterator once per axis: for each offset of `outer`, yields that offset plus the
// inner offset of every position of `positions` in order, the inner offset being
// table[i] with a table, else i * step.
struct AxisOffsetRule {
  std::span<const uint16_t> table;
  ptrdiff_t step = 0;
  bool use_table = false;
};
BoxedOffsets axis_offset_adapter(BoxedOffsets outer, size_t start, size_t end, AxisOffsetRule rule);

}  // namespace vod_izodo
