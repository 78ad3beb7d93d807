#include "base/nd_copy.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>

#include "base/debug.h"
#include "base/panic.h"

namespace base {

namespace {

// One axis of the joint walk: its length and its stride on either side, in elements.
struct JointAxis {
  size_t length;
  ptrdiff_t to;
  ptrdiff_t from;
};
using JointAxes = boost::container::small_vector<JointAxis, 6>;

// The axes of both layouts, outermost first, with axes of length 1 left out and neighbouring
// axes merged where both sides continue from one into the other. Empty when the layouts
// reach a single element.
JointAxes joint_axes(const NdLayout& to, const NdLayout& from) {
  JointAxes axes;  // innermost first until the end
  for (size_t axis = to.rank(); axis-- > 0;) {
    const size_t length = to.shape[axis];
    if (length == 1) continue;
    if (!axes.empty()) {
      JointAxis& inner = axes.back();
      // Lengths and strides of valid layouts keep these products in range; an overflowing
      // product only means that the axes do not merge.
      ptrdiff_t to_span = 0;
      ptrdiff_t from_span = 0;
      const auto inner_length = static_cast<ptrdiff_t>(inner.length);
      if (!__builtin_mul_overflow(inner.to, inner_length, &to_span) &&
          !__builtin_mul_overflow(inner.from, inner_length, &from_span) && to_span == to.strides[axis] &&
          from_span == from.strides[axis]) {
        inner.length *= length;
        continue;
      }
    }
    axes.push_back({length, to.strides[axis], from.strides[axis]});
  }
  std::ranges::reverse(axes);
  return axes;
}

// The position of the axis whose stride on one side has the smallest magnitude; the innermost
// of equal ones.
template <ptrdiff_t JointAxis::* Side>
size_t fastest_axis(std::span<const JointAxis> axes) {
  size_t best = axes.size() - 1;
  for (size_t axis = axes.size(); axis-- > 0;) {
    if (std::abs(axes[axis].*Side) < std::abs(axes[best].*Side)) best = axis;
  }
  return best;
}

// Calls visit(to_offset, from_offset) for every index tuple of `axes` in row-major order.
template <class F>
void walk(std::span<const JointAxis> axes, ptrdiff_t to_offset, ptrdiff_t from_offset, F&& visit) {
  NdDims counters(axes.size(), 0);
  for (;;) {
    visit(to_offset, from_offset);
    size_t axis = axes.size();
    for (;;) {
      if (axis == 0) return;
      --axis;
      if (++counters[axis] < axes[axis].length) {
        to_offset += axes[axis].to;
        from_offset += axes[axis].from;
        break;
      }
      counters[axis] = 0;
      const auto back = static_cast<ptrdiff_t>(axes[axis].length - 1);
      to_offset -= axes[axis].to * back;
      from_offset -= axes[axis].from * back;
    }
  }
}

// `length` elements of `Width` bytes, `out_step` and `in_step` bytes apart, through memcpy, so
// that any address is fine.
template <size_t Width>
void copy_run(std::byte* out, ptrdiff_t out_step, const std::byte* in, ptrdiff_t in_step, size_t length) {
  constexpr auto kWidth = static_cast<ptrdiff_t>(Width);
  if (out_step == kWidth && in_step == kWidth) {
    std::memcpy(out, in, length * Width);
    return;
  }
  for (size_t i = 0; i < length; ++i) {
    std::memcpy(out, in, Width);
    out += out_step;
    in += in_step;
  }
}

// Side of the square tiles of a transposing copy: two cache lines of elements per tile row.
template <size_t Width>
constexpr size_t kTile = std::max<size_t>(16, 128 / Width);

template <size_t Width>
void copy_elements(std::byte* to, ptrdiff_t to_offset, const std::byte* from, ptrdiff_t from_offset, JointAxes axes) {
  constexpr auto kWidth = static_cast<ptrdiff_t>(Width);
  if (axes.empty()) {
    std::memcpy(to + to_offset * kWidth, from + from_offset * kWidth, Width);
    return;
  }
  const size_t row_axis = fastest_axis<&JointAxis::to>(axes);
  const size_t column_axis = fastest_axis<&JointAxis::from>(axes);
  const JointAxis row = axes[row_axis];
  if (row_axis == column_axis || std::abs(row.from) <= 1 || axes[column_axis].from == 0) {
    // Runs along the destination's fastest axis.
    axes.erase(axes.begin() + static_cast<ptrdiff_t>(row_axis));
    walk(axes, to_offset, from_offset, [&](ptrdiff_t to_first, ptrdiff_t from_first) {
      copy_run<Width>(to + to_first * kWidth, row.to * kWidth, from + from_first * kWidth, row.from * kWidth,
                      row.length);
    });
    return;
  }
  // The destination is fastest along `row`, the source along `column`. Each tile is read
  // along `column` into a local square and written from there along `row`: both sides move
  // whole cache lines, and the transposition itself stays in the local square (strides of
  // a power of two would otherwise pile the tile's lines into a few cache sets). Tiles follow
  // each other along `row`, so that the destination is written in long runs.
  const JointAxis column = axes[column_axis];
  axes.erase(axes.begin() + static_cast<ptrdiff_t>(std::max(row_axis, column_axis)));
  axes.erase(axes.begin() + static_cast<ptrdiff_t>(std::min(row_axis, column_axis)));
  constexpr size_t kSide = kTile<Width>;
  constexpr auto kLine = static_cast<ptrdiff_t>(kSide * Width);
  alignas(64) std::array<std::byte, kSide * kSide * Width> square;
  const auto tile = [&](ptrdiff_t to_first, ptrdiff_t from_first, size_t r0, size_t c0) {
    const size_t rows = std::min(row.length - r0, kSide);
    const size_t columns = std::min(column.length - c0, kSide);
    const auto r = static_cast<ptrdiff_t>(r0);
    const auto c = static_cast<ptrdiff_t>(c0);
    for (size_t i = 0; i < rows; ++i) {
      const ptrdiff_t source = from_first + (r + static_cast<ptrdiff_t>(i)) * row.from + c * column.from;
      copy_run<Width>(square.data() + static_cast<ptrdiff_t>(i) * kLine, kWidth, from + source * kWidth,
                      column.from * kWidth, columns);
    }
    for (size_t j = 0; j < columns; ++j) {
      const ptrdiff_t target = to_first + (c + static_cast<ptrdiff_t>(j)) * column.to + r * row.to;
      copy_run<Width>(to + target * kWidth, row.to * kWidth, square.data() + static_cast<ptrdiff_t>(j) * kWidth, kLine,
                      rows);
    }
  };
  walk(axes, to_offset, from_offset, [&](ptrdiff_t to_first, ptrdiff_t from_first) {
    for (size_t c0 = 0; c0 < column.length; c0 += kSide) {
      for (size_t r0 = 0; r0 < row.length; r0 += kSide) tile(to_first, from_first, r0, c0);
    }
  });
}

}  // namespace

void copy_layout_elements(std::byte* to, const NdLayout& to_layout, const std::byte* from, const NdLayout& from_layout,
                          size_t element_size) {
  if (!std::ranges::equal(to_layout.shape, from_layout.shape)) {
    panic_assert_eq_failed(fmt::format("{:?}", dbg(to_layout.shape)), fmt::format("{:?}", dbg(from_layout.shape)),
                           "copied layouts differ in shape");
  }
  if (to_layout.is_empty()) return;
  JointAxes axes = joint_axes(to_layout, from_layout);
  switch (element_size) {
    case 1: return copy_elements<1>(to, to_layout.offset, from, from_layout.offset, std::move(axes));
    case 2: return copy_elements<2>(to, to_layout.offset, from, from_layout.offset, std::move(axes));
    case 4: return copy_elements<4>(to, to_layout.offset, from, from_layout.offset, std::move(axes));
    case 8: return copy_elements<8>(to, to_layout.offset, from, from_layout.offset, std::move(axes));
    default: panic(fmt::format("elements of {} bytes are not copied", element_size));
  }
}

NdLayout broadcast_for_assign(const NdLayout& from, const NdLayout& to, size_t element_size) {
  NdResult<NdLayout> broadcast = broadcast_layout(from, to.shape, element_size);
  if (!broadcast) panic(fmt::format("cannot assign: {}", broadcast.error()));
  return std::move(*broadcast);
}

}  // namespace base
