/*
 * Checks two layers of reduction: scatter_reduce_by_index, which folds values into the elements
 * that a stream of offsets names, and reduce_axes, which folds an array over chosen axes. Both
 * store the first value that reaches an element and combine later ones with it in order, so an
 * initial value survives only where nothing arrives. Order-sensitive combiners, rounding, NaN and
 * signed zero make a wrong order or an extra operand visible. folded_directly serves as a plain
 * reference for reduce_axes.
 */
#include "vod-izodo/reduce_axes.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <vector>

#include "base/testing/panic_message.h"
#include "test_arrays.h"

namespace vod_izodo {
namespace {

using testing::array_of;
using testing::elements_of;
using testing::iota_array;
using testing::shape_of;

// Integer sums wrap, as the callers' reducers do.
constexpr auto add = []<class T>(T a, T b) {
  if constexpr (std::is_integral_v<T>) {
    // Signed overflow is undefined in C++, so the sum is formed in the unsigned type and converted
    // back: for int8_t, 100 + 100 = 200 becomes -56.
    return static_cast<T>(static_cast<std::make_unsigned_t<T>>(a) + static_cast<std::make_unsigned_t<T>>(b));
  } else {
    return static_cast<T>(a + b);
  }
};
// A comparison with NaN is false, so b is returned whenever either operand is NaN. That makes the
// result depend on the order of the operands.
constexpr auto take_max = []<class T>(T a, T b) { return a > b ? a : b; };
constexpr auto overwrite = [](uint8_t, uint8_t incoming) { return incoming; };
constexpr auto bit_or = [](uint8_t a, uint8_t b) { return static_cast<uint8_t>(a | b); };

// Comparing bits tells -0.0 from 0.0, which == treats as equal. std::bit_cast needs equal sizes,
// so T must be 4 or 8 bytes wide.
template <class T>
std::vector<uint64_t> wide_bits_of(const base::NdArray<T>& array) {
  std::vector<uint64_t> bits;
  for (const T value : array.elements())
    bits.push_back(std::bit_cast<std::conditional_t<sizeof(T) == 8, uint64_t, uint32_t>>(value));
  return bits;
}

// Hands out a fixed list of offsets and then an empty optional, which ends the stream. It holds a
// reference, so the list must outlive it.
struct ListedOffsets {
  const std::vector<ptrdiff_t>& list;
  size_t at = 0;
  std::optional<ptrdiff_t> next() { return at < list.size() ? std::optional(list[at++]) : std::nullopt; }
};

TEST(ScatterReduce, FirstValueIsStoredAndLaterOnesCombineInOrder) {
  const std::vector<ptrdiff_t> positions{2, 0, 2};
  const auto scatter = [&](std::vector<uint8_t> values, auto combine) {
    // The 9 marks old content. Offsets {2, 0, 2} with values {5, 7, 1} store 5 and 7, then add 1
    // to the 5, giving {7, 9, 6}: the old 9 joins no sum, and element 1 keeps it.
    std::vector<uint8_t> destination(3, 9);
    scatter_reduce_by_index<uint8_t>(values, destination, ListedOffsets{positions}, combine);
    return destination;
  };
  EXPECT_EQ(scatter({5, 7, 1}, add), (std::vector<uint8_t>{7, 9, 6}));
  EXPECT_EQ(scatter({5, 7, 1}, overwrite), (std::vector<uint8_t>{7, 9, 1}));
  EXPECT_EQ(scatter({1, 2, 4}, bit_or), (std::vector<uint8_t>{2, 9, 5}));
  // With two values for three offsets the scatter stops at the shorter of the two; the third
  // offset has no effect.
  EXPECT_EQ(scatter({5, 7}, add), (std::vector<uint8_t>{7, 9, 5}));
  EXPECT_EQ(scatter({}, add), (std::vector<uint8_t>{9, 9, 9}));
}

// A scatter stopped on the way: its positions, and the destination it leaves.
struct StoppedScatter {
  const std::vector<ptrdiff_t>& positions;
  std::vector<int> kept;
};

TEST(ScatterReduce, OnlyKeptPositionsAreBoundsChecked) {
  std::vector<int> destination(2, 0);
  const std::vector<int> values{1, 2, 3};
  EXPECT_EQ(base::testing::panic_message([&] {
              scatter_reduce_by_index<int>(values, destination, *array_offsets(base::NdLayout{{3}, {1}, 0}), add);
            }),
            "index out of bounds: the len is 2 but the index is 2");

  // Offsets are read as unsigned indices: -1 is out of range wherever it comes, and nothing
  // of its value reaches an element; the value before it keeps its place.
  const std::vector<ptrdiff_t> minus_one_first{-1, 0};
  const std::vector<ptrdiff_t> minus_one_after_a_run{1, 1, -1};
  // With -1 first, the panic comes before the value for element 0 is reached. After the run {1,
  // 1}, the sum 1 + 2 = 3 must already be in element 1 when the panic leaves the loop.
  const StoppedScatter minus_one[] = {{minus_one_first, {0, 0}}, {minus_one_after_a_run, {0, 3}}};
  for (const auto& c : minus_one) {
    std::vector<int> written(2, 0);
    EXPECT_EQ(base::testing::panic_message(
                  [&] { scatter_reduce_by_index<int>(values, written, ListedOffsets{c.positions}, add); }),
              "index out of bounds: the len is 2 but the index is 18446744073709551615");
    EXPECT_EQ(written, c.kept);
  }

  // Offset 2 lies past the two elements, but its value is masked out, so it causes no panic. The
  // value 2 at offset 1 is the one that is stored.
  std::vector<int> masked(2, 0);
  scatter_reduce_by_index_masked<int>(values, masked, *array_offsets(base::NdLayout{{3}, {1}, 0}),
                                      std::vector<bool>{false, true, false}, add);
  EXPECT_EQ(masked, (std::vector<int>{0, 2}));
  std::vector<int> none;
  // An empty mask selects nothing, so even an empty destination is accepted. The mask {0, 1} below
  // selects the second value, whose offset 1 is then checked and refused.
  scatter_reduce_by_index_masked<int>(values, none, *array_offsets(base::NdLayout{{3}, {1}, 0}), std::vector<uint8_t>{},
                                      add);
  EXPECT_EQ(base::testing::panic_message([&] {
              scatter_reduce_by_index_masked<int>(values, none, *array_offsets(base::NdLayout{{3}, {1}, 0}),
                                                  std::vector<uint8_t>{0, 1}, add);
            }),
            "index out of bounds: the len is 0 but the index is 1");
}

TEST(ScatterReduce, FailingCombineLeavesItsElementAsWritten) {
  // The combine stops on the last value, which lands on an element already written.
  const auto failing_add = [](int stored, int incoming) {
    if (incoming == 1) base::panic("combine failed");
    return stored + incoming;
  };
  const std::vector<int> values{5, 7, 1};
  const std::vector<ptrdiff_t> back_after_another{0, 1, 0};
  const std::vector<ptrdiff_t> in_a_run{1, 0, 0};
  // In both orders the element hit by the panic must hold its last complete value. Offsets {1, 0,
  // 0} store 5 in element 1 and 7 in element 0 before the combine of 7 and 1 fails, leaving {7,
  // 5}. A running value held outside the destination would have to be written back first.
  const StoppedScatter cases[] = {{back_after_another, {5, 7}}, {in_a_run, {7, 5}}};
  for (const auto& c : cases) {
    std::vector<int> destination(2, 9);
    EXPECT_EQ(base::testing::panic_message([&] {
                scatter_reduce_by_index<int>(values, destination, ListedOffsets{c.positions}, failing_add);
              }),
              "combine failed");
    EXPECT_EQ(destination, c.kept);
  }
}

struct GroupCase {
  std::vector<size_t> axes;
  std::vector<size_t> sizes;
  std::vector<ptrdiff_t> strides;
};

TEST(ReduceAxes, GroupsRunsOfReducedAndKeptAxes) {
  // For the shape {2, 3, 4, 5}, neighbouring axes of the same kind merge, and a reduced run has
  // output stride 0. Reducing axes 1 and 2 gives lengths 2, 3 * 4 = 12 and 5, with the first kept
  // run stepping over 5 outputs. Axis 9 is past the rank and has no effect, nor does the order in
  // which axes are listed.
  const GroupCase cases[] = {
      {{1, 2}, {2, 12, 5}, {5, 0, 1}},
      {{0, 2}, {2, 3, 4, 5}, {0, 5, 0, 1}},
      {{}, {120}, {1}},
      {{3, 0, 1, 2, 9}, {120}, {0}},
  };
  for (const GroupCase& c : cases) {
    const ReductionGroups groups = reduction_groups(std::vector<size_t>{2, 3, 4, 5}, c.axes, false);
    EXPECT_EQ(std::vector<size_t>(groups.sizes.begin(), groups.sizes.end()), c.sizes);
    EXPECT_EQ(std::vector<ptrdiff_t>(groups.output_strides.begin(), groups.output_strides.end()), c.strides);
  }
}

TEST(ReduceAxes, FoldsStrictlyLeftToRightInRowMajorOrder) {
  const auto f64 = [](std::vector<double> values) { return array_of<double>({values.size()}, values); };
  const auto f32 = [](std::vector<float> values) { return array_of<float>({values.size()}, values); };
  const double lowest = std::numeric_limits<double>::lowest();
  const double inf = std::numeric_limits<double>::infinity();
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<size_t> axis0{0};

  // At 1e16 neighbouring doubles are 2 apart, so adding 1.0 is lost in rounding and the strict
  // order gives 0. Adding the two large values first would give 1.
  EXPECT_EQ(reduce_axes(f64({1e16, 1.0, -1e16}).view(), axis0, 0.0, add).elements()[0], 0.0);
  // 0.0 + -0.0 is +0.0, so the sign bit survives only if the initial value is not added.
  EXPECT_EQ(wide_bits_of(reduce_axes(f64({-0.0}).view(), axis0, 0.0, add)), wide_bits_of(f64({-0.0})));
  // Were the initial value part of the fold, the maximum would be the lowest finite double instead
  // of -inf.
  EXPECT_EQ(reduce_axes(f64({-inf, -inf}).view(), axis0, lowest, take_max).elements()[0], -inf);
  // 1 > NaN is false, so the later NaN is taken; in the next check NaN > 1 is false too, and the
  // later 1 replaces the NaN.
  EXPECT_TRUE(std::isnan(reduce_axes(f32({1.0F, nan}).view(), axis0, 0.0F, take_max).elements()[0]));
  EXPECT_EQ(reduce_axes(f32({nan, 1.0F}).view(), axis0, 0.0F, take_max).elements()[0], 1.0F);
  const std::vector<int8_t> hundreds{100, 100};
  EXPECT_EQ(reduce_axes(array_of<int8_t>({2}, hundreds).view(), axis0, int8_t{0}, add).elements()[0], -56);
}

// An order-sensitive fold written out: every element in row-major order joins its kept index's
// value as a * 31 + b, the first one taken as it is.
std::vector<uint32_t> folded_directly(const std::vector<uint32_t>& values, const std::vector<size_t>& shape,
                                      const std::vector<size_t>& axes) {
  std::vector<bool> reduced(shape.size(), false);
  for (const size_t axis : axes) reduced[axis] = true;
  size_t kept = 1;
  for (size_t a = 0; a < shape.size(); ++a) kept *= reduced[a] ? 1 : shape[a];
  // The 7 matches the initial value that the tests pass to reduce_axes.
  std::vector<uint32_t> out(kept, 7);
  std::vector<bool> seen(kept, false);
  std::vector<size_t> index(shape.size(), 0);
  for (const uint32_t value : values) {
    size_t at = 0;
    // Builds the row-major position among the kept axes alone. For shape {3, 5, 2, 11} with axes 0
    // and 2 reduced, index (2, 4, 1, 10) gives 4 * 11 + 10 = 54, the last of 55 outputs.
    for (size_t a = 0; a < shape.size(); ++a) at = reduced[a] ? at : at * shape[a] + index[a];
    out[at] = seen[at] ? out[at] * 31 + value : value;
    seen[at] = true;
    // Steps the index like an odometer: the last axis moves first, and an axis that reaches its
    // length returns to 0 and carries into the one before it.
    for (size_t a = shape.size(); a-- > 0;) {
      if (++index[a] < shape[a]) break;
      index[a] = 0;
    }
  }
  return out;
}

TEST(ReduceAxes, EachOutputFoldsItsOwnElementsInOrderWhateverTheAxes) {
  // Swapping two different operands generally changes the result, so a fold in another order is
  // noticed. Unsigned arithmetic keeps the overflow well defined.
  const auto step = [](uint32_t a, uint32_t b) { return a * 31 + b; };
  const std::vector<size_t> shape{3, 5, 2, 11};
  std::vector<uint32_t> values(3 * 5 * 2 * 11);
  // Multiplying by an odd number modulo 2^32 maps different i to different results, so the 330
  // inputs are distinct.
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<uint32_t>(i * 2654435761U);
  const auto input = array_of<uint32_t>({3, 5, 2, 11}, values);
  // The sets cover reduced runs at the end, at the front, in the middle and alternating with kept
  // ones, as well as all axes and none.
  const std::vector<std::vector<size_t>> axis_sets = {{3}, {2, 3}, {0, 3}, {1, 3}, {0}, {0, 2}, {1}, {0, 1, 2, 3}, {}};
  for (const std::vector<size_t>& axes : axis_sets) {
    EXPECT_EQ(elements_of(reduce_axes(input.view(), axes, 7U, step)), folded_directly(values, shape, axes))
        << axes.size();
  }

  // Fourteen axes of length 2, every second one reduced: fourteen runs, more than the walks of
  // fixed rank serve.
  const std::vector<size_t> twos(14, 2);
  std::vector<uint32_t> many(size_t{1} << 14);
  for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint32_t>(i * 7 % 31);
  // Axes 0, 2, up to 12 are reduced, which leaves 2^7 = 128 outputs of 128 elements each. No two
  // neighbouring axes are of the same kind, so none can merge.
  std::vector<size_t> every_second;
  for (size_t a = 0; a < 14; a += 2) every_second.push_back(a);
  const auto deep = array_of<uint32_t>(base::SizeList(twos), many);
  EXPECT_EQ(elements_of(reduce_axes(deep.view(), every_second, 7U, step)), folded_directly(many, twos, every_second));
}

struct ReduceCase {
  const char* name;
  std::vector<size_t> shape;
  std::vector<size_t> axes;
  bool keep_dims;
  std::vector<size_t> result_shape;
  std::vector<int> result;
};

TEST(ReduceAxes, ShapesOfTheResult) {
  // Inputs count from 0. For the middle axis of {2, 3, 2}, the first output is 0 + 2 + 4 = 6 and
  // the last 7 + 9 + 11 = 27. Rank 0 still holds one element, so its result is that element, 0.
  const ReduceCase cases[] = {
      {"no axes copies the input", {2, 3}, {}, false, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"axes past the rank change nothing", {2, 3}, {5, 5}, false, {2, 3}, {0, 1, 2, 3, 4, 5}},
      {"rows", {2, 3}, {1}, false, {2}, {3, 12}},
      {"columns", {2, 3}, {0}, false, {3}, {3, 5, 7}},
      {"every axis", {2, 3}, {1, 0}, false, {}, {15}},
      {"every axis, dimensions kept", {2, 3}, {0, 1}, true, {1, 1}, {15}},
      {"middle axis kept as 1", {2, 3, 2}, {1}, true, {2, 1, 2}, {6, 9, 24, 27}},
      {"rank 0", {}, {0}, false, {}, {0}},
      {"reduced axis of length 0 keeps the initial value", {2, 0, 2}, {1}, false, {2, 2}, {-1, -1, -1, -1}},
      {"kept axis of length 0", {0, 3}, {1}, false, {0}, {}},
  };
  for (const ReduceCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The initial value -1 would show up in a sum it wrongly joined: the first row gives 0 + 1 + 2
    // = 3, not 2.
    const base::NdArray<int> result =
        reduce_axes(iota_array<int>(c.shape).view(), c.axes, -1, add, no_mask, c.keep_dims);
    EXPECT_EQ(shape_of(result), c.result_shape);
    EXPECT_EQ(elements_of(result), c.result);
  }
}

TEST(ReduceAxes, TransposedInputFoldsInLogicalOrder) {
  const base::NdArray<double> stored = array_of<double>({3, 2}, {1e16, -1e16, 1.0, 1.0, -1e16, 1e16});
  // The logical rows become (1e16, 1, -1e16) and (-1e16, 1, 1e16), whose elements are not adjacent
  // in memory. Folded in that order, both lose the 1 to rounding and end at 0.
  const base::NdView<double> transposed = stored.view().permute({1, 0}).value();
  const std::vector<size_t> axis1{1};
  const base::NdArray<double> expected =
      reduce_axes(base::NdArray<double>::copy_of(transposed).view(), axis1, 0.0, add);
  EXPECT_EQ(elements_of(reduce_axes(transposed, axis1, 0.0, add)), elements_of(expected));
  // Pins the actual values, since the comparison above would also pass if both folds were wrong in
  // the same way.
  EXPECT_EQ(elements_of(expected), (std::vector<double>{0.0, 0.0}));
}

TEST(ReduceAxes, MaskedElementsTakeNoPart) {
  const base::NdArray<int> input = iota_array<int>({2, 3}, 1);
  const std::vector<size_t> axis1{1};
  // A mask shorter than the input leaves out the elements past its end. Row one adds 1 + 3 = 4; in
  // row two 4 is masked, 5 is taken and 6 has no mask entry, which leaves 5.
  EXPECT_EQ(elements_of(reduce_axes(input.view(), axis1, -1, add, std::vector<bool>{true, false, true, false, true})),
            (std::vector<int>{4, 5}));
  EXPECT_EQ(elements_of(reduce_axes(input.view(), axis1, -1, add, std::vector<uint8_t>(6, 0))),
            (std::vector<int>{-1, -1}));
  // An empty mask acts like one of all zeros, so both outputs keep the initial value.
  EXPECT_EQ(elements_of(reduce_axes(input.view(), axis1, -1, add, std::vector<uint8_t>{})), (std::vector<int>{-1, -1}));
}

}  // namespace
}  // namespace vod_izodo
