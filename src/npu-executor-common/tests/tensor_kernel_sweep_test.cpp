// Random reads, reductions, branches and tensor pairs against references written from the
// rules: each result element recomputed on its own from the input elements it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/nd_view.h"
#include "kernel_tensors.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/read_input.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-ir-common/shape/strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tensor_kernel/read_records.h"
#include "tensor_kernel_records.h"
#include "vector_ops_outcome.h"

namespace npu_executor_common {
namespace sweep_cases {

using namespace testing;
using npu_ir_common::ElementKind;
using npu_ir_common::Shape;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;

using Result32 = ProgramOutcome;

// Row-major multi-indices of `sizes`.
bool next_index(std::vector<uint64_t>& index, const std::vector<uint64_t>& sizes) {
  // Counts like an odometer with the last axis fastest: with sizes {2, 3}, {0, 2} goes to {1, 0}.
  // An axis that reaches its size returns to 0 and carries into the axis before it.
  for (size_t axis = sizes.size(); axis-- > 0;) {
    if (++index[axis] < sizes[axis]) return true;
    index[axis] = 0;
  }
  // Every axis has wrapped, so the index is all zeros again. An empty index ends here at once,
  // which lets a do-while loop visit a rank 0 array exactly once.
  return false;
}
// An empty list counts one element and any size of 0 makes the count 0. The loops below test this
// before they start, because a do-while visits its first index unasked.
uint64_t count_of(const std::vector<uint64_t>& sizes) {
  uint64_t n = 1;
  for (const uint64_t s : sizes) n *= s;
  return n;
}
uint64_t row_major_offset(const std::vector<uint64_t>& index, const std::vector<uint64_t>& sizes) {
  uint64_t offset = 0;
  // Each step scales what came before by the next size: index {1, 2} in sizes {2, 3} gives 1, then
  // 1 * 3 + 2 = 5.
  for (size_t axis = 0; axis < sizes.size(); ++axis) offset = offset * sizes[axis] + index[axis];
  return offset;
}

// The ALU's float flush: a subnormal is the zero of its sign, every NaN 0x7FC00000.
uint32_t flushed(uint32_t w) {
  // With the sign bit dropped, anything above the infinity pattern is a NaN; infinity itself is
  // equal to it and passes through.
  if ((w & 0x7FFFFFFFU) > 0x7F800000U) return 0x7FC00000U;
  // A zero exponent covers subnormals and both zeros, so keeping only the sign turns 0x807FFFFF
  // into 0x80000000.
  if ((w & 0x7F800000U) == 0) return w & 0x80000000U;
  return w;
}
float as_float(uint32_t w) { return std::bit_cast<float>(w); }

// Words of interest for floats and integers alike.
const uint32_t kWordPool[] = {0x00000000, 0x80000000, 0x00000001, 0x807FFFFF, 0x3F800000, 0xBF800000, 0x7F800000,
                              0xFF800000, 0x7FC00001, 0xFFC00000, 0x7F7FFFFF, 0xFF7FFFFF, 0x40400000, 0xC1200000,
                              0x7FFFFFFF, 0x00000005, 0xFFFFFFF9, 0x3F808000, 0x00800000, 0x41000000};

// Drawing from so small a pool makes equal words, opposite signs and special values meet often,
// which random 32-bit words would seldom do.
uint32_t pick_word(std::mt19937& rng) { return kWordPool[rng() % std::size(kWordPool)]; }

// Reduction: every output word is the first element reaching it, folded with each later one;
// the start word stays only where none arrives.
TEST(TensorKernelSweep, ReductionsFoldFromTheFirstElementOfEachPosition) {
  // The seed is fixed and the standard fixes the generator's output, so a failing round comes back
  // on the next run. An added or removed draw changes all the cases after it.
  std::mt19937 rng(4101);
  const char* labels[] = {"a", "b", "c", "d"};
  const struct {
    const char* name;
    // The word expected where no element arrives: INT32_MIN and INT32_MAX for the integer
    // extremes, the lowest and the largest finite float, not the infinities, for the float ones.
    uint32_t start;
    int kind;  // 0 sat add, 1 f add, 2 max i, 3 max f, 4 min i, 5 min f
  } ops[] = {{"+_fxp_sat", 0, 0},           {"+", 0, 1},          {"max_i", 0x80000000U, 2},
             {"max_f", 0xFF7FFFFFU, 3},     {"min_i", 0x7FFFFFFFU, 4}, {"min_f", 0x7F7FFFFFU, 5}};
  for (int round = 0; round < 300; ++round) {
    const size_t rank = 1 + rng() % 4;
    std::vector<uint64_t> sizes(rank);
    TaggedShape shape;
    for (size_t k = 0; k < rank; ++k) {
      // Sizes run from 0 to 3. A 0 on a reduced axis leaves output positions that nothing reaches;
      // a 0 on a kept axis leaves no output at all.
      sizes[k] = rng() % 4;
      shape.inner.push_back(tagged_axis(labels[k], sizes[k]));
    }
    std::vector<bool> reduced(rank, false);
    std::string positions;
    for (size_t k = 0; k < rank; ++k) {
      if (rng() % 2 == 0) continue;
      reduced[k] = true;
      positions += (positions.empty() ? "" : " ") + std::to_string(k);
    }
    // At least one axis must be reduced, or the program text would carry an empty position list.
    if (positions.empty()) {
      reduced[rank - 1] = true;
      positions = std::to_string(rank - 1);
    }
    const auto& op = ops[rng() % std::size(ops)];
    const bool float_minmax = op.kind == 3 || op.kind == 5;
    std::vector<uint32_t> input(count_of(sizes));
    for (uint32_t& w : input) {
      w = pick_word(rng);
      if (float_minmax && (w & 0x7F800000U) == 0) w = 0;  // the order of signed zeros is not the point here
    }
    // Drawn apart from the operation: each operation reads the words in its own way whatever the
    // tensor's kind, and the result must keep that kind.
    const ElementKind kind = rng() % 2 == 0 ? ElementKind::Float32 : ElementKind::RawInt32;
    const std::string text = std::string("%1 = ") + op.name + " p[" + positions + "] %0";
    const Result32 got = run_program(text, {tensor(Shape(shape), kind, input)});
    SCOPED_TRACE(text + " over " + fmt::format("{}", sizes));
    ASSERT_EQ(got.error, "");

    std::vector<uint64_t> out_sizes = sizes;
    // A reduced axis stays in its place with size 1, even when its input size was 0.
    for (size_t k = 0; k < rank; ++k)
      if (reduced[k]) out_sizes[k] = 1;
    EXPECT_EQ(got.sizes, out_sizes);
    EXPECT_EQ(got.kind, kind);
    // An empty optional marks a position no element has reached. The start word could not serve as
    // that mark, since the pool holds the same bit patterns as real input.
    std::vector<std::optional<uint32_t>> expected(count_of(out_sizes));
    const auto step = [&](uint32_t a, uint32_t b) -> uint32_t {
      const auto ia = static_cast<int32_t>(a), ib = static_cast<int32_t>(b);
      switch (op.kind) {
        case 0: {
          // Summed in 64 bits so the clamp sees the true value: 0x7FFFFFFF + 5 ends at INT32_MAX
          // instead of wrapping.
          const int64_t s = int64_t{ia} + ib;
          return static_cast<uint32_t>(static_cast<int32_t>(std::clamp<int64_t>(s, INT32_MIN, INT32_MAX)));
        }
        // Flushed on the way in and on the way out, so a subnormal operand counts as zero and
        // infinity plus negative infinity gives the one NaN pattern.
        case 1: return flushed(std::bit_cast<uint32_t>(as_float(flushed(a)) + as_float(flushed(b))));
        case 2: return static_cast<uint32_t>(std::max(ia, ib));
        case 4: return static_cast<uint32_t>(std::min(ia, ib));
        default: {
          const uint32_t fa = flushed(a), fb = flushed(b);
          // Tested before the comparison, which is false for a NaN on either side and would
          // otherwise keep the earlier element.
          if (std::isnan(as_float(fa)) || std::isnan(as_float(fb))) return 0x7FC00000U;
          // Strict comparisons keep the earlier element on a tie.
          const bool take_b = op.kind == 3 ? as_float(fb) > as_float(fa) : as_float(fb) < as_float(fa);
          return flushed(take_b ? fb : fa);
        }
      }
    };
    if (count_of(sizes) != 0) {
      std::vector<uint64_t> index(rank, 0);
      size_t flat = 0;
      do {
        std::vector<uint64_t> out_index = index;
        for (size_t k = 0; k < rank; ++k)
          if (reduced[k]) out_index[k] = 0;
        // Inputs that differ only along reduced axes get the same output index and so share one
        // slot. With sizes {2, 3} reduced over axis 1, the inputs 3, 4 and 5 all fold into slot 1.
        std::optional<uint32_t>& slot = expected[row_major_offset(out_index, out_sizes)];
        // The first arrival is stored untouched. A position reached by a single 0x7FC00001 keeps
        // exactly that word, while folding it with a start word would have turned it into
        // 0x7FC00000 in the float operations.
        slot = slot ? step(*slot, input[flat]) : input[flat];
        // A running counter is enough, because next_index walks in the row-major order of the
        // input words.
        ++flat;
      } while (next_index(index, sizes));
    }
    std::vector<uint32_t> want;
    // Sizes {2, 0} reduced over axis 1 with max_i expect two words 0x80000000.
    for (const auto& slot : expected) want.push_back(slot.value_or(op.start));
    EXPECT_EQ(got.words, want);
  }
}

// Branch: the condition's tensor compared with the constant lane by lane, the kept words those
// of the true or the false value, bit for bit.
TEST(TensorKernelSweep, BranchesKeepTheWordsTheConditionChooses) {
  std::mt19937 rng(4107);
  const char* conditions[] = {"!=", "<=", ">=", "<=_unsigned", ">=_unsigned"};
  for (int round = 0; round < 300; ++round) {
    const uint64_t n = 1 + rng() % 6;
    const Shape shape = TaggedShape{{tagged_axis("x", n)}};
    std::vector<uint32_t> lhs(n), t(n), f(n);
    for (uint64_t i = 0; i < n; ++i) {
      lhs[i] = pick_word(rng);
      t[i] = pick_word(rng);
      f[i] = pick_word(rng);
    }
    // Indexes the condition texts and both switches below, so their orders must stay the same.
    const int op = static_cast<int>(rng() % 5);
    const bool float_constant = rng() % 2 == 0;
    // One word serves as either kind of constant, read as a float or as a signed integer.
    const uint32_t constant_word = pick_word(rng);
    const float cf = as_float(constant_word);
    const auto ci = static_cast<int32_t>(constant_word);
    if (float_constant && !std::isfinite(cf)) continue;  // the literal's text is not the point here
    // Nine significant digits are enough for a finite float to be read back from text as the same
    // value.
    const std::string constant =
        float_constant ? fmt::format("f{:.9g}", cf) : fmt::format("i{}", ci);
    // %0 is compared, %1 is the value where the condition holds and %2 the value where it does
    // not.
    const std::string text = std::string("%3 = if %0 ") + conditions[op] + " " + constant +
                             " {\n%1\n}\nelse {\n%2\n}";
    // The false value is RawInt32 on purpose: the result must still be Float32, so its kind does
    // not come from that branch.
    const Result32 got = run_program(text, {tensor(shape, ElementKind::Float32, lhs),
                                            tensor(shape, ElementKind::Float32, t),
                                            tensor(shape, ElementKind::RawInt32, f)});
    SCOPED_TRACE(text);
    ASSERT_EQ(got.error, "");
    EXPECT_EQ(got.kind, ElementKind::Float32);
    std::vector<uint32_t> want(n);
    // Skips the leading f and reads the number from the program's own text, so both sides compare
    // with the same constant. An integer constant does not use this value.
    const float parsed = std::strtof(constant.c_str() + 1, nullptr);
    for (uint64_t i = 0; i < n; ++i) {
      bool holds = false;
      if (float_constant) {
        const float x = as_float(lhs[i]);
        // Clears the sign bit only, so a NaN stays a NaN and the magnitude comparisons below are
        // false for it.
        const float xa = std::bit_cast<float>(lhs[i] & 0x7FFFFFFFU);
        const float ca = std::fabs(parsed);
        switch (op) {
          // True for a NaN on the left, while the ordered comparisons are all false for it, so a
          // NaN lane takes the true value here and the false value there.
          case 0: holds = !(x == parsed); break;
          case 1: holds = x <= parsed; break;
          case 2: holds = x >= parsed; break;
          case 3: holds = xa <= ca; break;
          default: holds = xa >= ca; break;
        }
      } else {
        const auto x = static_cast<int32_t>(lhs[i]);
        // The negation is done unsigned, where it wraps without signed overflow. INT32_MIN
        // therefore stays INT32_MIN, still negative, and counts as smaller than every other
        // magnitude in the signed comparisons below.
        const auto wabs = [](int32_t v) { return v < 0 ? static_cast<int32_t>(0U - static_cast<uint32_t>(v)) : v; };
        switch (op) {
          case 0: holds = x != ci; break;
          case 1: holds = x <= ci; break;
          case 2: holds = x >= ci; break;
          case 3: holds = wabs(x) <= wabs(ci); break;
          default: holds = wabs(x) >= wabs(ci); break;
        }
      }
      // The chosen word is taken as it is: a subnormal or a NaN payload passes through without a
      // flush.
      want[i] = holds ? t[i] : f[i];
    }
    EXPECT_EQ(got.words, want);
  }
}

// Two tensors: each operand's axes found in the result by tag, an axis of size 1 repeated.
TEST(TensorKernelSweep, TensorPairsMeetByTag) {
  std::mt19937 rng(4105);
  const char* labels[] = {"a", "b", "c"};
  // The size of an axis where it is not 1. Both operands take it from here, so sizes under one tag
  // either agree or one of them is 1.
  const uint64_t full[] = {2, 3, 4};
  const struct {
    const char* name;
    int kind;  // 0 xor, 1 wrapping sub, 2 f32 sub
  } ops[] = {{"^_i", 0}, {"-_fxp", 1}, {"-", 2}};
  for (int round = 0; round < 300; ++round) {
    // Each operand: a random order of a random subset, some sizes 1.
    const auto make = [&](std::vector<int>& axes, std::vector<uint64_t>& sizes) {
      std::vector<int> order{0, 1, 2};
      std::shuffle(order.begin(), order.end(), rng);
      for (const int a : order) {
        // Leaves out about one axis in three, so the operands may share some tags, all of them or
        // none.
        if (rng() % 3 == 0) continue;
        axes.push_back(a);
        // About one kept axis in three gets size 1 and must be repeated when the other operand has
        // the full size.
        sizes.push_back(rng() % 3 == 0 ? 1 : full[a]);
      }
    };
    std::vector<int> a_axes, b_axes;
    std::vector<uint64_t> a_sizes, b_sizes;
    make(a_axes, a_sizes);
    make(b_axes, b_sizes);
    // Both operands need at least one axis; a round in which either drew none is dropped.
    if (a_axes.empty() || b_axes.empty()) continue;
    TaggedShape a_shape, b_shape;
    for (size_t k = 0; k < a_axes.size(); ++k) a_shape.inner.push_back(tagged_axis(labels[a_axes[k]], a_sizes[k]));
    for (size_t k = 0; k < b_axes.size(); ++k) b_shape.inner.push_back(tagged_axis(labels[b_axes[k]], b_sizes[k]));
    std::vector<uint32_t> a_words(count_of(a_sizes)), b_words(count_of(b_sizes));
    for (uint32_t& w : a_words) w = pick_word(rng);
    for (uint32_t& w : b_words) w = pick_word(rng);
    const auto& op = ops[rng() % std::size(ops)];
    const std::string text = std::string("%2 = %0 ") + op.name + " %1";
    // The operands have different kinds, yet each operation works on the plain words: the
    // exclusive or runs on Float32 words and the float subtraction on RawInt32 words.
    const Result32 got = run_program(text, {tensor(Shape(a_shape), ElementKind::Float32, a_words),
                                            tensor(Shape(b_shape), ElementKind::RawInt32, b_words)});
    SCOPED_TRACE(text + fmt::format(" {} {}", Shape(a_shape), Shape(b_shape)));
    if (!got.error.empty()) continue;  // shapes the broadcast refuses are not the point here
    // The result's tags, read back through its sizes: the axes of both operands, by label.
    npu_ir::VectorOps probe;
    // The program is run a second time because the result's axis order is needed as tags, while
    // the checks on the first outcome go by sizes and words.
    const Shape result_shape = [&] {
      npu_ir::VectorOps program;
      program.insts = npu_ir::VectorOps::parse(text).value();
      program.inputs = {0, 1};
      const TensorLike a = tensor(Shape(a_shape), ElementKind::Float32, a_words);
      const TensorLike b = tensor(Shape(b_shape), ElementKind::RawInt32, b_words);
      // The program's inputs are bound in this order, %0 to the first and %1 to the second. The
      // pointers refer to locals, which live until the shape has been taken out.
      const TensorLike* bound[] = {&a, &b};
      return calculate_vector_ops(program, bound).value().shape;
    }();
    std::vector<int> result_axes;
    for (const npu_ir_common::AxisTag* tag : result_shape.iter_axis_tags()) {
      const std::string text_tag = fmt::format("{}", *tag);
      // Turns a tag's text back into its place in the label list, the same numbers a_axes and
      // b_axes hold.
      result_axes.push_back(static_cast<int>(std::find(std::begin(labels), std::end(labels), text_tag) - labels));
    }
    // Finds the one word of an operand that a result index names, by way of the tags and not of
    // axis positions.
    const auto element = [&](const std::vector<int>& axes, const std::vector<uint64_t>& sizes,
                             const std::vector<uint32_t>& words, const std::vector<uint64_t>& out_index) {
      std::vector<uint64_t> index(axes.size());
      for (size_t k = 0; k < axes.size(); ++k) {
        const size_t at = std::find(result_axes.begin(), result_axes.end(), axes[k]) - result_axes.begin();
        // For an operand with axes c, a of sizes 1, 2 and a result ordered a, b, c, the index {1,
        // 2, 3} becomes {0, 1}, offset 1. The checked access throws if an operand's axis is not in
        // the result.
        index[k] = sizes[k] == 1 ? 0 : out_index.at(at);
      }
      return words[row_major_offset(index, sizes)];
    };
    std::vector<uint32_t> want;
    std::vector<uint64_t> out_index(got.sizes.size(), 0);
    if (count_of(got.sizes) != 0) {
      do {
        const uint32_t x = element(a_axes, a_sizes, a_words, out_index);
        const uint32_t y = element(b_axes, b_sizes, b_words, out_index);
        switch (op.kind) {
          case 0: want.push_back(x ^ y); break;
          // Unsigned, so a difference below zero wraps: 0 - 5 gives 0xFFFFFFFB.
          case 1: want.push_back(x - y); break;
          default:
            want.push_back(flushed(std::bit_cast<uint32_t>(as_float(flushed(x)) - as_float(flushed(y)))));
            break;
        }
      } while (next_index(out_index, got.sizes));
    }
    EXPECT_EQ(got.words, want);
  }
}

// Reads: paddings on the declared dense axes, then slides, strides and tiles over the padded
// values, each result element found from its own index.
TEST(TensorKernelSweep, ReadsAddressThePaddedValues) {
  std::mt19937 rng(4102);
  const char* labels[] = {"a", "b", "c"};
  for (int round = 0; round < 300; ++round) {
    const size_t rank = 1 + rng() % 3;
    std::vector<uint64_t> sizes(rank);
    std::vector<npu_ir_common::TaggedAxis> axes;
    for (size_t k = 0; k < rank; ++k) {
      // Sizes start at 1, so the array is never empty and the padding loop below needs no test
      // before its first visit.
      sizes[k] = 1 + rng() % 4;
      axes.push_back(tagged_axis(labels[k], sizes[k]));
    }
    const bool floats = rng() % 2 == 0;
    npu_ir::tensor_kernel::Read read = kernel_read(axes, floats ? ElementKind::Float32 : ElementKind::RawInt32);
    std::vector<uint32_t> values(count_of(sizes));
    // Distinct words from 100 up, while fills lie between 7 and 11, so a wrong address shows up as
    // a wrong word. Read as floats they are all subnormal, and the read must carry them unchanged.
    for (uint32_t k = 0; k < values.size(); ++k) values[k] = 100 + k;

    // The padded dense array, padding after padding.
    std::vector<uint64_t> padded_sizes = sizes;
    std::vector<uint32_t> padded = values;
    // Zero to two paddings. Both may fall on the same axis, and then the second goes around the
    // first, so their order counts.
    for (int p = static_cast<int>(rng() % 3); p-- > 0;) {
      const size_t axis = rng() % rank;
      const uint64_t left = rng() % 3, right = rng() % 3;
      const uint32_t fill = 7 + static_cast<uint32_t>(rng() % 5);
      read.paddings.push_back({label_tag(labels[axis]), left, right, npu_ir_common::PadCustom{fill}});
      std::vector<uint64_t> grown = padded_sizes;
      grown[axis] += left + right;
      // The larger array starts full of the fill and the old elements are copied over it. The row
      // 100, 101 with 1 before, 2 after and fill 7 becomes 7, 100, 101, 7, 7.
      std::vector<uint32_t> next(count_of(grown), fill);
      std::vector<uint64_t> index(rank, 0);
      size_t flat = 0;
      do {
        std::vector<uint64_t> at = index;
        // Only the padded axis shifts, and only by the part in front; the part behind just makes
        // the array longer.
        at[axis] += left;
        next[row_major_offset(at, grown)] = padded[flat++];
      } while (next_index(index, padded_sizes));
      // Updated after the copy, because the loop above still walks the old sizes.
      padded_sizes = grown;
      padded = std::move(next);
    }
    // The result's axes as (label, size, stride over the padded array).
    struct Axis {
      std::string label;
      uint64_t size;
      uint64_t stride;
    };
    // From here on nothing is copied in the reference: slides, strides and tiles only change sizes
    // and strides over the padded array.
    std::vector<Axis> result;
    {
      uint64_t stride = 1;
      std::vector<uint64_t> strides(rank);
      // From the last axis to the first, each stride is the product of the sizes after it: sizes
      // {2, 3} give {3, 1}.
      for (size_t k = rank; k-- > 0;) {
        strides[k] = stride;
        stride *= padded_sizes[k];
      }
      for (size_t k = 0; k < rank; ++k) result.push_back({labels[k], padded_sizes[k], strides[k]});
    }
    if (rng() % 2 == 0) {
      const size_t axis = rng() % rank;
      // The window is between 1 and the axis size, so at least one position remains.
      const uint64_t window = 1 + rng() % result[axis].size;
      read.slides.push_back({label_tag(labels[axis]), window});
      // Copied before its entry is overwritten, since both new axes are built from the old size
      // and stride.
      const Axis old = result[axis];
      // Size 5 with window 3 gives 3 positions. Place w in window f is element f + w, so both axes
      // keep the old stride.
      result[axis] = {old.label + "/f", old.size - window + 1, old.stride};
      result.insert(result.begin() + static_cast<ptrdiff_t>(axis) + 1, {old.label + "/w", window, old.stride});
    }
    if (rng() % 2 == 0) {
      // Chosen among the axes left after the slide, so a step may fall on a position axis or a
      // window axis, named by its compound label.
      const size_t axis = rng() % result.size();
      const uint64_t step = 1 + rng() % 3;
      read.strides.push_back({npu_ir_common::AxisTag::new_label(result[axis].label), step});
      // Rounded up, so a last partial step still counts: size 5 with step 2 keeps elements 0, 2
      // and 4, a size of 3.
      result[axis].size = (result[axis].size + step - 1) / step;
      result[axis].stride *= step;
    }
    if (rng() % 2 == 0) {
      const uint64_t size = 1 + rng() % 3;
      read.tiles.push_back({label_tag("t"), size});
      // Placed last with stride 0, so every tile index leads to the same element.
      result.push_back({"t", size, 0});
    }
    // The stored tensor has a single flat axis; the axes a, b and c come only from the read's
    // declared shape.
    const TensorLike input =
        floats ? tensor(dims({values.size()}), ElementKind::Float32, values)
               : tensor(dims({values.size()}), ElementKind::RawInt32, values);
    SCOPED_TRACE(fmt::format("{}", read.paddings.size()) + " paddings, read input " + fmt::format("{}", read.input));
    auto got = read_input(read, input, std::nullopt);
    ASSERT_TRUE(got) << got.error().message();
    std::vector<std::string> got_labels;
    for (const npu_ir_common::AxisTag* tag : got->shape.iter_axis_tags()) got_labels.push_back(fmt::format("{}", *tag));
    std::vector<std::string> want_labels;
    std::vector<uint64_t> want_sizes;
    for (const Axis& axis : result) {
      want_labels.push_back(axis.label);
      want_sizes.push_back(axis.size);
    }
    EXPECT_EQ(got_labels, want_labels);
    // Stops the test on a mismatch, because the word comparison below would mean nothing with
    // other sizes.
    ASSERT_EQ(got->shape.to_sizes(), want_sizes);
    // Views the result as plain words whatever its kind, so Float32 results compare by bits too.
    const base::NdView<uint32_t> view = got->view_unchecked<uint32_t>().value();
    std::vector<uint32_t> got_words(view.size());
    view.copy_to(got_words);
    std::vector<uint32_t> want;
    if (count_of(want_sizes) != 0) {
      std::vector<uint64_t> index(result.size(), 0);
      do {
        uint64_t at = 0;
        // The address is the sum of index times stride over the result's axes. The checked access
        // on the next step keeps an error in this reference from reading outside the padded array.
        for (size_t k = 0; k < result.size(); ++k) at += index[k] * result[k].stride;
        want.push_back(padded.at(at));
      } while (next_index(index, want_sizes));
    }
    EXPECT_EQ(got_words, want);
  }
}

// Rounding to bf16 precision, word by word from the rule: round to nearest with ties to even on
// the upper half, a NaN 0x7FC00000, a subnormal or a result without exponent the zero of its sign.
TEST(TensorKernelSweep, RoundingToBf16PrecisionFollowsTheWordRule) {
  std::mt19937 rng(4111);
  std::vector<uint32_t> words(1 << 16);
  for (size_t i = 0; i < words.size(); ++i) {
    // Random words, and words near the rounding boundaries of every exponent.
    words[i] = i % 2 == 0 ? static_cast<uint32_t>(rng()) : (static_cast<uint32_t>(rng()) & 0xFFFF0000U) | 0x8000U;
  }
  std::vector<uint32_t> want;
  for (const uint32_t b : words) {
    uint32_t d = 0;
    // NaNs go first: rounding a word such as 0x7F800001 by its upper half alone would give
    // infinity.
    if ((b & 0x7FFFFFFFU) > 0x7F800000U) {
      want.push_back(0x7FC00000U);
      continue;
    }
    if ((b & 0x7F800000U) == 0 && (b & 0x007FFFFFU) != 0) {
      // Only the sign is kept. Rounding first could carry a large subnormal such as 0x007FFFFF up
      // to 0x0080, the smallest normal number.
      d = (b >> 16) & 0x8000U;
    } else {
      // Bit 15 is the half. It rounds up if a lower bit is set, so the word is above the tie, or
      // if bit 16 is set, so the upper half is odd. 0x3F808000 gives 0x3F80, 0x3F808001 gives
      // 0x3F81 and 0x3F818000 gives 0x3F82.
      d = (b >> 16) + (((b & 0x8000U) != 0 && (b & 0x17FFFU) != 0) ? 1U : 0U);
    }
    // Strictly above, so infinity passes, as does the largest finite value, which carries to
    // exactly 0x7F80.
    if ((d & 0x7FFFU) > 0x7F80U) {
      want.push_back(0x7FC00000U);
    } else if ((d & 0x7F80U) == 0) {
      want.push_back((d & 0x8000U) != 0 ? 0x80000000U : 0U);
    } else {
      want.push_back(d << 16);
    }
  }
  TensorLike t = tensor(dims({words.size()}), ElementKind::Float32, words);
  ASSERT_TRUE(round_to_bfloat16(t));
  EXPECT_EQ(values_of<uint32_t>(t.buffer), want);
  // The same words go through the second entry point, which rounds a run of floats in place and
  // must agree with the tensor form bit for bit.
  std::vector<float> in_place(words.size());
  for (size_t i = 0; i < words.size(); ++i) in_place[i] = std::bit_cast<float>(words[i]);
  round_words_to_bfloat16(in_place);
  std::vector<uint32_t> in_place_words;
  for (const float f : in_place) in_place_words.push_back(std::bit_cast<uint32_t>(f));
  EXPECT_EQ(in_place_words, want);
}

}  // namespace sweep_cases
}  // namespace npu_executor_common
