// The walk behind every binary kernel: broadcasting, strided and reversed views, rank 0, empty
// outputs, the operator stop of the two-operator kernels, the quantized kernels bound to their
// element types, and results that do not depend on the number of threads.
#include <gtest/gtest.h>
#include <tbb/task_arena.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-executor-common/elementwise/binary_kernels.h"
#include "npu-executor-common/elementwise/internal/bf16_lanes.h"
#include "npu-executor-common/elementwise/internal/binary_routes.h"
#include "npu-executor-common/elementwise/internal/element_functions.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-ir-common/element/scalar_half.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using K = ElementKind;
using testing::array;
using testing::elements_of;

// op(lhs, rhs) into a new array of `shape`.
template <class Out, class Lhs, class Rhs>
base::Result<base::NdArray<Out>, BinaryKernelError> compute(BinaryOp op, const ElementType& out_type,
                                                            base::SizeList shape, const ElementType& lhs_type,
                                                            base::NdView<Lhs> lhs, const ElementType& rhs_type,
                                                            base::NdView<Rhs> rhs) {
  base::NdArray<Out> out = base::NdArray<Out>::filled(shape, Out{}).value();
  auto done = compute_binary(op, ElementViewMut::of(out_type, out.view_mut()), ElementView::of(lhs_type, lhs),
                             ElementView::of(rhs_type, rhs));
  if (!done) return base::unexpected(done.error());
  return out;
}

base::NdArray<float> f32_difference(base::SizeList shape, base::NdView<float> lhs, base::NdView<float> rhs) {
  return compute<float>(BinaryOp::Sub, K::Float32, shape, K::Float32, lhs, K::Float32, rhs).value();
}

TEST(BinaryWalk, RankZeroAndEmptyOutputs) {
  const auto scalar = f32_difference({}, array<float>({}, {5}).view(), array<float>({}, {2}).view());
  EXPECT_EQ(elements_of(scalar), std::vector<float>{3});
  // A length-1 operand broadcast along an empty axis: nothing is read or written.
  const auto empty = f32_difference({2, 0}, array<float>({1}, {1}).view(), array<float>({2, 1}, {1, 2}).view());
  EXPECT_EQ(empty.size(), 0U);
}

TEST(BinaryWalk, OperandsBroadcastToTheOutput) {
  const auto column = array<float>({3, 1}, {10, 20, 30});
  const auto row = array<float>({4}, {1, 2, 3, 4});
  EXPECT_EQ(elements_of(f32_difference({3, 4}, column.view(), row.view())),
            (std::vector<float>{9, 8, 7, 6, 19, 18, 17, 16, 29, 28, 27, 26}));
  // The left operand is never exchanged with the right one.
  EXPECT_EQ(elements_of(f32_difference({3, 4}, row.view(), column.view())),
            (std::vector<float>{-9, -8, -7, -6, -19, -18, -17, -16, -29, -28, -27, -26}));
  // One element against every element: the repeated operand on either side.
  const auto one = array<float>({}, {100});
  EXPECT_EQ(elements_of(f32_difference({4}, one.view(), row.view())), (std::vector<float>{99, 98, 97, 96}));
  EXPECT_EQ(elements_of(f32_difference({4}, row.view(), one.view())), (std::vector<float>{-99, -98, -97, -96}));

  const auto result = compute<float>(BinaryOp::Sub, K::Float32, {3}, K::Float32, array<float>({2}, {1, 2}).view(),
                                     K::Float32, one.view());
  ASSERT_FALSE(result);
  EXPECT_EQ(fmt::format("{}", result.error()), "the lhs of shape [2] cannot be broadcast to the output's shape [3]");
  const auto longer = compute<float>(BinaryOp::Sub, K::Float32, {3}, K::Float32, one.view(), K::Float32,
                                     array<float>({1, 3}, {1, 2, 3}).view());
  EXPECT_EQ(fmt::format("{}", longer.error()), "the rhs of shape [1, 3] cannot be broadcast to the output's shape [3]");
}

// Strided, transposed and reversed operands, windows at an offset, and transposed and offset
// outputs give at every index what contiguous copies give.
TEST(BinaryWalk, StridedViewsMatchContiguousCopies) {
  std::vector<float> values(4 * 6);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<float>(i * i % 17);
  const auto source = array<float>({4, 6}, values);
  const auto transposed = source.view().permute({1, 0}).value();
  const auto reversed = source.view().slice(1, 0, 6, -1).value().permute({1, 0}).value();
  const auto wide = array<float>({6, 8}, std::vector<float>(48, 0.5F));
  const auto stepped = wide.view().slice(1, 0, 8, 2).value();
  for (const auto& [lhs, rhs] : {std::pair{transposed, reversed}, std::pair{reversed, stepped}}) {
    const auto expected =
        f32_difference({6, 4}, base::NdArray<float>::copy_of(lhs).view(), base::NdArray<float>::copy_of(rhs).view());
    EXPECT_EQ(f32_difference({6, 4}, lhs, rhs), expected);
    base::NdArray<float> column_major = base::NdArray<float>::filled({4, 6}).value();
    const base::NdViewMut<float> out = column_major.view_mut().permute({1, 0}).value();
    ASSERT_TRUE(compute_binary(BinaryOp::Sub, ElementViewMut::of(K::Float32, out), ElementView::of(K::Float32, lhs),
                               ElementView::of(K::Float32, rhs)));
    EXPECT_EQ(base::NdArray<float>::copy_of(out), expected);
  }
  // One-axis windows inside longer arrays, the output's too: each run starts at its own first
  // element.
  const auto line = array<float>({24}, values);
  const auto left = line.view().slice(0, 3, 9, 1).value();
  const auto right = line.view().slice(0, 10, 16, 1).value();
  base::NdArray<float> longer = base::NdArray<float>::filled({8}).value();
  const base::NdViewMut<float> window = longer.view_mut().slice(0, 2, 8, 1).value();
  ASSERT_TRUE(compute_binary(BinaryOp::Sub, ElementViewMut::of(K::Float32, window), ElementView::of(K::Float32, left),
                             ElementView::of(K::Float32, right)));
  EXPECT_EQ(base::NdArray<float>::copy_of(window), f32_difference({6}, base::NdArray<float>::copy_of(left).view(),
                                                                  base::NdArray<float>::copy_of(right).view()));
}

ElementType uint8_type(double scale) { return ElementType(K::Uint8, {{{0.0, 255 * scale}}, {}}); }

TEST(BinaryWalk, QuantizedAddAndSubBindTheirElementTypes) {
  const auto sums = [](const ElementType& out_type, std::vector<uint8_t> lhs, std::vector<uint8_t> rhs) {
    const size_t n = lhs.size();
    return elements_of(compute<uint8_t>(BinaryOp::Add, out_type, {n}, uint8_type(0.01), array<uint8_t>({n}, lhs).view(),
                                        uint8_type(0.01), array<uint8_t>({n}, rhs).view())
                           .value());
  };
  // 1.5 rounds away from zero.
  EXPECT_EQ(sums(uint8_type(0.02), {200, 3, 1, 0, 255}, {100, 0, 0, 1, 255}),
            (std::vector<uint8_t>{150, 2, 1, 1, 255}));
  EXPECT_EQ(sums(uint8_type(0.01), {200}, {100}), std::vector<uint8_t>{255});

  // The larger-scale right operand goes first; the difference is still left minus right.
  const ElementType fine = ElementType::int8_with_zero_point_and_scale(0, 0.01).value();
  const ElementType coarse = ElementType::int8_with_zero_point_and_scale(0, 0.02).value();
  const auto differences = [](const ElementType& lhs_type, const ElementType& rhs_type, const ElementType& out_type,
                              std::vector<int8_t> lhs, std::vector<int8_t> rhs) {
    const size_t n = lhs.size();
    return elements_of(compute<int8_t>(BinaryOp::Sub, out_type, {n}, lhs_type, array<int8_t>({n}, lhs).view(), rhs_type,
                                       array<int8_t>({n}, rhs).view())
                           .value());
  };
  EXPECT_EQ(differences(fine, coarse, fine, {50, 10, -128, 127}, {10, 50, 127, -128}),
            (std::vector<int8_t>{30, -90, -128, 127}));
  EXPECT_EQ(differences(coarse, fine, fine, {50, 10}, {10, 50}), (std::vector<int8_t>{90, -30}));
  const ElementType wide = ElementType::int32_with_scale(0.0001).value();
  EXPECT_EQ(elements_of(compute<int32_t>(BinaryOp::Sub, wide, {2}, fine, array<int8_t>({2}, {50, -128}).view(), fine,
                                         array<int8_t>({2}, {10, 127}).view())
                            .value()),
            (std::vector<int32_t>{4000, -25500}));
}

// The quantized sums look up precomputed terms on mid-sized arrays and precomputed sums on
// large ones: every element gives what it gives in a small array.
TEST(BinaryWalk, TabulatedQuantizedSumsMatchTheDirectOnes) {
  std::vector<uint8_t> lhs(1 << 19);
  std::vector<uint8_t> rhs(lhs.size());
  for (size_t i = 0; i < lhs.size(); ++i) {
    lhs[i] = static_cast<uint8_t>(i * 7 >> 8);
    rhs[i] = static_cast<uint8_t>(i * 13);
  }
  const ElementType a = ElementType(K::Uint8, {{{-1.0, 2.0}}, {}});
  const ElementType b = ElementType(K::Uint8, {{{-0.5, 3.5}}, {}});
  const ElementType c = ElementType(K::Uint8, {{{-2.0, 4.0}}, {}});
  for (const BinaryOp op : {BinaryOp::Add, BinaryOp::Sub}) {
    const auto sums = [&](size_t n) {
      return compute<uint8_t>(op, c, {n}, a,
                              array<uint8_t>({n}, {lhs.begin(), lhs.begin() + static_cast<ptrdiff_t>(n)}).view(), b,
                              array<uint8_t>({n}, {rhs.begin(), rhs.begin() + static_cast<ptrdiff_t>(n)}).view())
          .value();
    };
    const auto direct = sums(512);
    for (const size_t n : {size_t{4096}, lhs.size()}) {
      const auto tabulated = sums(n);
      EXPECT_TRUE(std::equal(direct.elements().begin(), direct.elements().end(), tabulated.elements().begin()))
          << base::reflect::enumerator_name(op) << " " << n;
    }
  }
}

// Dense runs of the 8-bit kernels take their vector lanes, other runs the element functions
// (the pair table and the tabulated terms among them): one result either way, at each size
// that picks another element function.
TEST(BinaryWalk, QuantizedKernelsGiveOneResultOnDenseAndStridedViews) {
  const ElementType a = ElementType(K::Uint8, {{{-0.5, 3.5}}, {}});
  const ElementType b = ElementType(K::Uint8, {{{-1.0, 2.0}}, {}});
  const ElementType c = ElementType(K::Uint8, {{{-2.0, 4.0}}, {}});
  for (const size_t columns : {size_t{1}, size_t{4}, size_t{64}, size_t{1024}}) {
    const size_t rows = 517;  // dense runs that end in a padded block or in a few elements
    std::vector<uint8_t> lhs(rows * columns);
    std::vector<uint8_t> rhs(lhs.size());
    for (size_t i = 0; i < lhs.size(); ++i) {
      lhs[i] = static_cast<uint8_t>(i * 7 >> 3);
      rhs[i] = static_cast<uint8_t>(i * 13);
    }
    const auto source = array<uint8_t>({columns, rows}, lhs);
    const auto transposed = source.view().permute({1, 0}).value();
    const auto dense = base::NdArray<uint8_t>::copy_of(transposed);
    const auto right = array<uint8_t>({rows, columns}, rhs);
    for (const BinaryOp op : {BinaryOp::Add, BinaryOp::Sub, BinaryOp::Mul}) {
      const auto strided = compute<uint8_t>(op, c, {rows, columns}, a, transposed, b, right.view()).value();
      EXPECT_EQ(strided, compute<uint8_t>(op, c, {rows, columns}, a, dense.view(), b, right.view()).value())
          << base::reflect::enumerator_name(op) << " " << columns;
    }
  }
}

// Just above the size from which a walk of bf16 views is cut into chunks, and in many chunks.
TEST(BinaryWalk, SameBytesOnOneThreadAndOnMany) {
  for (const size_t n : {zip::kParallelBytes / (3 * sizeof(uint16_t)) + 12345, (size_t{3} << 20) + 12345}) {
    SCOPED_TRACE(n);
    std::vector<uint16_t> lhs(n);
    std::vector<uint16_t> rhs(n);
    uint32_t state = 12345;
    for (size_t i = 0; i < n; ++i) {
      state = state * 1664525U + 1013904223U;
      lhs[i] = static_cast<uint16_t>(state >> 16);
      rhs[i] = static_cast<uint16_t>(state);
    }
    const auto divide = [&](int threads) {
      base::NdArray<uint16_t> out = base::NdArray<uint16_t>::filled({n}).value();
      tbb::task_arena arena(threads);
      arena.execute([&] {
        const auto l = array<uint16_t>({n}, lhs);
        const auto r = array<uint16_t>({n}, rhs);
        compute_binary(BinaryOp::Div, ElementViewMut::of(K::Bfloat16, out.view_mut()),
                       ElementView::of(K::Bfloat16, l.view()), ElementView::of(K::Bfloat16, r.view()))
            .value();
      });
      return out;
    };
    const auto one = divide(1);
    EXPECT_EQ(one, divide(4));
    // The work was shared: the last element is computed too.
    const auto last = elements::Bf16Arithmetic<elements::Divided>{}(lhs.back(), rhs.back());
    EXPECT_EQ(one.elements().back(), last);
  }
}

// The element `shift` elements past the second 64-byte boundary of a vector, which has an
// element before it.
template <class T>
T* past_boundary(std::vector<T>& room, size_t shift) {
  const size_t misaligned = reinterpret_cast<uintptr_t>(room.data()) % 64;
  return room.data() + ((64 - misaligned) % 64 + 64) / sizeof(T) + shift;
}

// A unary element function with lanes that stream: the cast's f32 -> bf16 narrowing.
struct LanedBf16 {
  bf16_lanes::SaturatingLanes lanes;

  uint16_t operator()(float x) const { return npu_ir_common::f32_to_bf16_saturating(x).bits; }
};

// Outputs too large for the caches are written a 64-byte line at a time around the caches:
// those runs write what the element loop writes, at every offset of the output from a 64-byte
// boundary, for runs without a whole line, of one line and more, and of many lines and a rest,
// with an operand repeated or strided (not streamed), into an output that is the left operand,
// and through the unary runs, the cast's lanes among them; no element outside the run is
// written.
TEST(BinaryWalk, StreamedRunsWriteWhatTheElementLoopWrites) {
  constexpr size_t kRoom = 1200;
  constexpr float kUntouched = -7.0F;
  std::vector<float> lhs(kRoom);
  std::vector<float> rhs(2 * kRoom);
  for (size_t i = 0; i < rhs.size(); ++i) rhs[i] = 1.0F / static_cast<float>(i + 3);
  for (size_t i = 0; i < lhs.size(); ++i) lhs[i] = static_cast<float>(i) * 0.75F - 100.0F;
  struct Steps {
    ptrdiff_t lhs, rhs;
  };
  for (const size_t length : {size_t{5}, size_t{31}, size_t{33}, size_t{1000}}) {
    for (size_t shift = 0; shift < 16; ++shift) {
      for (const Steps steps : {Steps{4, 4}, Steps{4, 0}, Steps{0, 4}, Steps{4, 8}}) {
        for (const bool into_lhs : {false, true}) {
          if (into_lhs && steps.lhs == 0) continue;
          SCOPED_TRACE(::testing::Message() << length << " elements " << shift << " past a boundary, steps "
                                            << steps.lhs << " " << steps.rhs << (into_lhs ? ", into the lhs" : ""));
          std::vector<float> room(kRoom + 64, kUntouched);
          float* out = past_boundary(room, shift);
          if (into_lhs) std::copy(lhs.begin(), lhs.begin() + length + 1, out);
          const float* left = into_lhs ? out : lhs.data();
          std::vector<float> expected(length);
          for (size_t i = 0; i < length; ++i) {
            expected[i] = left[i * static_cast<size_t>(steps.lhs) / 4] + rhs[i * static_cast<size_t>(steps.rhs) / 4];
          }
          const zip::BinaryRuns<float, float, float, elements::Plus> runs{elements::Plus{}, 4, steps.lhs, steps.rhs,
                                                                          true};
          runs({reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(const_cast<float*>(left)),
                reinterpret_cast<std::byte*>(rhs.data())},
               length);
          EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out));
          EXPECT_EQ(out[-1], kUntouched);
          if (!into_lhs) EXPECT_EQ(out[length], kUntouched);
        }
      }
    }
  }
  const auto to_bf16 = [](float x) { return npu_ir_common::f32_to_bf16_saturating(x).bits; };
  const auto unary = [&](const auto& f, size_t length, size_t shift) {
    SCOPED_TRACE(::testing::Message() << "bf16 " << length << " elements " << shift << " past a boundary");
    std::vector<uint16_t> room(kRoom + 64, 0xDEAD);
    uint16_t* out = past_boundary(room, shift);
    const zip::UnaryRuns<uint16_t, float, std::decay_t<decltype(f)>> runs{f, 2, 4, true};
    runs({reinterpret_cast<std::byte*>(out), reinterpret_cast<std::byte*>(rhs.data())}, length);
    for (size_t i = 0; i < length; ++i) ASSERT_EQ(out[i], to_bf16(rhs[i])) << i;
    EXPECT_EQ(out[-1], 0xDEAD);
    EXPECT_EQ(out[length], 0xDEAD);
  };
  for (const size_t length : {size_t{20}, size_t{40}, size_t{100}, size_t{1000}}) {
    for (const size_t shift : {size_t{0}, size_t{1}, size_t{31}}) {
      unary(to_bf16, length, shift);
      unary(LanedBf16{}, length, shift);
    }
  }
}

// A two-operator kernel given another operator stops before writing, however its operands
// look; with no element to visit it does not stop.
TEST(BinaryWalk, TwoOperatorKernelsStopForOtherOperators) {
  using namespace binary_routes;
  base::NdArray<float> out = base::NdArray<float>::filled({2}, 7.0F).value();
  const auto nans = array<float>({2}, {std::nanf(""), 1.0F});
  const base::NdView<float> operands = nans.view();
  // Runs the kernel with `op` into `output`; the text of its stop, if any.
  const auto stop = [&]<class First, class Second, class T>(BinaryOp op, base::NdViewMut<float> output) {
    const BinaryCall call{
        op, zip::operand_of(output), zip::operand_of(operands), zip::operand_of(operands), nullptr, nullptr, nullptr};
    return base::testing::panic_message([&] { two_kind_entry<First, Second, T, T, T>(call); });
  };
  using Max = elements::FloatMaxMin<BinaryOp::Max>;
  using Min = elements::FloatMaxMin<BinaryOp::Min>;
  using And = elements::BitAndOr<BinaryOp::BitAnd>;
  using Or = elements::BitAndOr<BinaryOp::BitOr>;
  EXPECT_EQ((stop.template operator()<Max, Min, float>(BinaryOp::Add, out.view_mut())), "not implemented: Add");
  EXPECT_EQ(elements_of(out), (std::vector<float>{7, 7}));
  EXPECT_EQ((stop.template operator()<And, Or, uint32_t>(BinaryOp::Add, out.view_mut())), "not implemented: Add");
  EXPECT_EQ((stop.template operator()<And, Or, uint32_t>(BinaryOp::BitOr, out.view_mut())), "<no panic>");
  EXPECT_EQ((stop.template operator()<Max, Min, float>(BinaryOp::Add, out.view_mut().slice(0, 0, 0).value())),
            "<no panic>");
}

}  // namespace
}  // namespace npu_executor_common
