#include "base/nd_copy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <random>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"

namespace base {
namespace {

template <class T>
NdArray<T> iota_array(SizeList shape) {
  NdArray<T> array = NdArray<T>::for_overwrite(shape).value();
  std::iota(array.elements().begin(), array.elements().end(), T{1});
  return array;
}

// Every element of `to` against `from` read by the same index.
template <class T>
void expect_same_elements(const NdView<T>& to, const NdView<T>& from) {
  to.for_each_indexed([&](std::span<const size_t> index, T value) {
    ASSERT_EQ(value, from.get(index)) << "at " << fmt::format("{:?}", dbg(index));
  });
}

// A random view over a fresh source: a random shape, axes permuted, some axes reversed or
// stepped; every element is written through `assign` into a row-major destination and into
// a destination with its own random order, both misaligned by one byte.
template <class T>
void check_random_layouts(uint64_t seed) {
  std::mt19937_64 random(seed);
  const auto below = [&](size_t n) { return static_cast<size_t>(random() % n); };
  for (int round = 0; round < 60; ++round) {
    const size_t rank = below(5);
    // Up to 150 along an axis (past the tiles), at most 20000 elements in all.
    NdDims shape;
    size_t volume = 1;
    for (size_t axis = 0; axis < rank; ++axis) {
      shape.push_back(1 + below(std::clamp<size_t>(20000 / volume, 1, below(2) == 0 ? 4 : 150)));
      volume *= shape.back();
    }
    const NdArray<T> source = iota_array<T>(shape);
    NdView<T> from = source.view();
    NdDims order(rank);
    std::iota(order.begin(), order.end(), size_t{0});
    std::shuffle(order.begin(), order.end(), random);
    from = from.permute(order).value();
    for (size_t axis = 0; axis < rank; ++axis) {
      const size_t length = from.shape()[axis];
      if (below(3) == 0) from = from.slice(axis, 0, length, below(2) == 0 ? -1 : 2).value();
    }
    const NdDims out_shape(from.shape().begin(), from.shape().end());
    std::vector<std::byte> bytes(1 + sizeof(T) * from.size());
    const std::span<std::byte> target = std::span(bytes).subspan(1);
    const NdViewMut<T> dense = NdViewMut<T>::over_bytes(target, row_major_layout(out_shape)).value();
    assign(dense, from);
    expect_same_elements<T>(dense, from);
    // A column-major destination: fastest along the first axis, where the source mostly is
    // not.
    NdLayout column_major{out_shape, NdStrides(rank, 1), 0};
    for (size_t axis = 1; axis < rank; ++axis) {
      column_major.strides[axis] = column_major.strides[axis - 1] * static_cast<ptrdiff_t>(out_shape[axis - 1]);
    }
    const NdViewMut<T> strided = NdViewMut<T>::over_bytes(target, std::move(column_major)).value();
    assign(strided, from);
    expect_same_elements<T>(strided, from);
  }
}

TEST(NdCopy, RandomLayoutsOfEveryWidthAgreeWithIndexedReads) {
  check_random_layouts<uint8_t>(1);
  check_random_layouts<uint16_t>(2);
  check_random_layouts<float>(3);
  check_random_layouts<uint64_t>(4);
}

TEST(NdCopy, TransposesAcrossTileBorders) {
  const NdArray<uint32_t> source = iota_array<uint32_t>({70, 45});
  NdArray<uint32_t> target = NdArray<uint32_t>::filled({45, 70}).value();
  assign(target.view_mut(), source.view().permute({1, 0}).value());
  expect_same_elements<uint32_t>(target.view(), source.view().permute({1, 0}).value());
  EXPECT_EQ(target.get({44, 69}), 70U * 45U);
}

TEST(NdCopy, BroadcastsTheSourceOrStops) {
  NdArray<int16_t> target = NdArray<int16_t>::filled({2, 3}).value();
  assign(target.view_mut(), iota_array<int16_t>({}).view());
  EXPECT_EQ(std::vector<int16_t>(target.elements().begin(), target.elements().end()),
            (std::vector<int16_t>{1, 1, 1, 1, 1, 1}));
  assign(target.view_mut(), iota_array<int16_t>({3}).view());
  EXPECT_EQ(std::vector<int16_t>(target.elements().begin(), target.elements().end()),
            (std::vector<int16_t>{1, 2, 3, 1, 2, 3}));
  assign(target.view_mut(), iota_array<int16_t>({2, 1}).view());
  EXPECT_EQ(std::vector<int16_t>(target.elements().begin(), target.elements().end()),
            (std::vector<int16_t>{1, 1, 1, 2, 2, 2}));
  EXPECT_EQ(testing::panic_message([&] { assign(target.view_mut(), iota_array<int16_t>({2}).view()); }),
            "cannot assign: shape [2] cannot be broadcast to [2, 3]");
  // An empty destination takes nothing, whatever the source.
  NdArray<int16_t> empty = NdArray<int16_t>::filled({0, 3}).value();
  assign(empty.view_mut(), iota_array<int16_t>({3}).view());
}

}  // namespace
}  // namespace base
