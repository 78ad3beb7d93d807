/*
 * Reduces a stream of 32-bit words in two passes. Padding is first overwritten with the mode's
 * identity; neighbouring lanes are then combined in groups, and the group results are folded into
 * one accumulator row per slice and accumulation group. Small functors carry an identity and a
 * combination step, so the float and integer extrema share both passes, while the two sums have a
 * first pass of their own. Masking has to come first, because the passes read padded positions
 * like any others. A floating-point sum with a rounding mode ends after the first pass.
 */
#include "npu-executor-common/tu_stages/local_reduce_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "base/panic.h"
#include "base/reflect.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/tu_stages/local_reduce_tree_masking.h"
#include "npu-executor-common/tu_stages/reduce_word_rules.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/local_vector_reduce_tree.h"
#include "npu-mac-tree/mac_tree.h"

namespace npu_executor_common {
namespace local_reduce_tree_detail {
namespace {

using npu_ir::LvContractionMode;
using npu_ir_common::ElementKind;

float canonical(float value) { return canonical_f32(value); }

bool sign_of(float value) { return std::signbit(value); }

// The reduce tree's own float rules: NaN wins (as a sum, made canonical by the caller), equal
// values keep +0 over -0 for the maximum and -0 over +0 for the minimum.
float lane_maximum(float a, float b) {
  // A NaN on either side makes all three comparisons false, so control reaches the final addition,
  // which yields a NaN.
  if (a > b) return a;
  if (b > a) return b;
  // Among equal values only the zeros differ in bits: (+0, -0) returns a and (-0, +0) returns b,
  // so +0 wins in either order.
  if (a == b) return !sign_of(a) && sign_of(b) ? a : b;
  return a + b;
}

float lane_minimum(float a, float b) {
  if (a < b) return a;
  if (b < a) return b;
  // The tie runs the other way from the maximum: (-0, +0) returns a and (+0, -0) returns b.
  if (a == b) return sign_of(a) && !sign_of(b) ? a : b;
  return a + b;
}

// Operands and result are both flushed: 1.5e-38 + -1.2e-38 has normal operands but a subnormal
// sum, which becomes +0. Starting from +0 also means that a lane holding only -0 ends as +0.
struct FloatSum {
  static float identity() { return 0.0F; }
  float operator()(float acc, float x) const { return canonical(canonical(acc) + canonical(x)); }
};
// Operands are flushed before they are compared, so two subnormals of opposite sign rank as zeros.
// Negative infinity gives way to every number, and a NaN still gets through it.
struct FloatMaximum {
  static float identity() { return -std::numeric_limits<float>::infinity(); }
  float operator()(float acc, float x) const { return canonical(lane_maximum(canonical(acc), canonical(x))); }
};
struct FloatMinimum {
  static float identity() { return std::numeric_limits<float>::infinity(); }
  float operator()(float acc, float x) const { return canonical(lane_minimum(canonical(acc), canonical(x))); }
};
// Clamping at every step makes the order matter: 2147483647, then 1, then -1 ends at 2147483646,
// although the exact sum is 2147483647.
struct SaturatingSum {
  static int32_t identity() { return 0; }
  int32_t operator()(int32_t acc, int32_t x) const { return saturating_add_i32(acc, x); }
};
// The identity is the smallest i32, so an accumulator lane that receives no value reads
// -2147483648 in the output.
struct IntMaximum {
  static int32_t identity() { return std::numeric_limits<int32_t>::min(); }
  int32_t operator()(int32_t acc, int32_t x) const { return std::max(acc, x); }
};
struct IntMinimum {
  static int32_t identity() { return std::numeric_limits<int32_t>::max(); }
  int32_t operator()(int32_t acc, int32_t x) const { return std::min(acc, x); }
};

// Filled once per call and shared by both passes. The group must be nonzero before either pass
// runs, since both the group count and the values left per access are divisions by it.
struct Sizes {
  uint64_t access = 0;  // V, the lanes of one vector
  uint64_t group = 0;   // G
  uint64_t slices = 0;  // T
  uint64_t acc_groups = 1;
  uint64_t row = 0;  // E, the accumulator row
};

// The words as values of the stage's type, bit for bit.
template <class T>
std::vector<T> values_of(const std::vector<uint32_t>& words) {
  std::vector<T> values(words.size());
  // T must be four bytes wide. The guard keeps memcpy from being handed the possibly null data
  // pointer of an empty vector.
  if (!words.empty()) std::memcpy(values.data(), words.data(), words.size() * sizeof(uint32_t));
  return values;
}

// Level 1 of the modes other than LvAdd: one value per group of G, the last group maybe short.
template <class T, class Combine>
std::vector<T> reduce_lane_groups(std::span<const T> values, uint64_t group, Combine combine) {
  std::vector<T> reduced;
  // Rounds up to count a short last group: 10 values in groups of 4 give 3 results, from 4, 4 and
  // 2 values.
  reduced.reserve((values.size() + group - 1) / group);
  for (size_t start = 0; start < values.size(); start += group) {
    const size_t end = std::min<size_t>(start + group, values.size());
    // Starts from the group's first value, not the identity, so a group of one passes through
    // uncombined; for floats it is then flushed only in the accumulation pass.
    T acc = values[start];
    for (size_t i = start + 1; i < end; ++i) acc = combine(acc, values[i]);
    reduced.push_back(acc);
  }
  return reduced;
}

// The exact sum of each group, clamped once.
std::vector<int32_t> saturated_group_sums(std::span<const int32_t> values, uint64_t group) {
  std::vector<int32_t> reduced;
  reduced.reserve((values.size() + group - 1) / group);
  for (size_t start = 0; start < values.size(); start += group) {
    const size_t end = std::min<size_t>(start + group, values.size());
    // The 64-bit sum lets intermediate overflow cancel out: 2147483647, 1, -1 in one group gives
    // 2147483647, where clamping at each step would give 2147483646.
    int64_t sum = 0;
    for (size_t i = start; i < end; ++i) sum += values[i];
    reduced.push_back(static_cast<int32_t>(
        std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max())));
  }
  return reduced;
}

// Level 1 of LvAdd: every access of four canonical values through the vector engine's adder
// tree; the first `kept` of its four lanes stay.
std::vector<float> adder_tree_sums(std::span<const float> values, const Sizes& sizes, uint8_t rounding, uint64_t kept) {
  using npu_virtual_platform::kNumVeFpMaxAccessWidth;
  if (sizes.group > kNumVeFpMaxAccessWidth) {
    base::panic_assertion_failed("group_size <= NUM_VE_FP_MAX_ACCESS_WIDTH()");
  }
  std::vector<float> sums;
  for (size_t start = 0; start < values.size(); start += sizes.access) {
    const size_t length = std::min<size_t>(sizes.access, values.size() - start);
    // Also stops on a short last access: 10 values with an access of 4 leave 2 at the end. The
    // array below is filled only up to this length, so the check guarantees that all its lanes are
    // set.
    if (length != kNumVeFpMaxAccessWidth) {
      base::panic_assert_eq_failed(std::to_string(length), std::to_string(kNumVeFpMaxAccessWidth));
    }
    std::array<float, kNumVeFpMaxAccessWidth> access;
    for (size_t i = 0; i < length; ++i) access[i] = canonical(values[start + i]);
    const auto lanes = npu_mac_tree::ve_fp_adder_tree(access, static_cast<unsigned>(sizes.group), rounding);
    if (!lanes) base::panic_unwrap_err(fmt::format("{}", lanes.error()));
    // With groups of 2 in an access of 4, kept is 2 and the first two lanes stay; a kept of 4
    // takes the whole tree output.
    sums.insert(sums.end(), lanes->begin(), lanes->begin() + static_cast<ptrdiff_t>(std::min<uint64_t>(kept, 4)));
  }
  return sums;
}

// Level 2: per slice and accumulation group, its values in pieces of `per_access` folded lane
// by lane into a row of `row` identities, strictly in order.
template <class T, class Combine>
std::vector<T> accumulate_lanes(std::span<const T> values, const Sizes& sizes, uint64_t per_access, Combine combine) {
  // Each slice must own the same number of values. The zero test comes first because the remainder
  // would otherwise divide by zero.
  if (sizes.slices == 0 || values.size() % sizes.slices != 0) base::panic_unwrap_none();
  const uint64_t per_slice = values.size() / sizes.slices;
  if (sizes.acc_groups == 0) base::panic_remainder_by_zero();
  if (per_slice % sizes.acc_groups != 0) base::panic_unwrap_none();
  const uint64_t chunk = per_slice / sizes.acc_groups;
  // An empty input passes the remainder checks and stops here with a chunk of 0. A group larger
  // than the access makes per_access 0, with which the loop below would never advance.
  if (chunk == 0 || per_access == 0) base::panic_assertion_failed("size != 0");
  const uint64_t chunks = sizes.slices * sizes.acc_groups;
  // Example: 16 values, 2 slices, 2 accumulation groups, per_access 2 and a row of 4 give 4 chunks
  // of 4 values. Chunk v0..v3 becomes the row v0+v2, v1+v3, identity, identity, so lanes beyond
  // per_access keep the identity.
  std::vector<T> rows(chunks * sizes.row, Combine::identity());
  for (uint64_t c = 0; c < chunks; ++c) {
    T* row = rows.data() + c * sizes.row;
    const std::span<const T> values_of_chunk = values.subspan(c * chunk, chunk);
    for (uint64_t start = 0; start < chunk; start += per_access) {
      const uint64_t length = std::min(per_access, chunk - start);
      // Checked before the fold, as a longer piece would write into the next chunk's row, or past
      // the end for the last chunk.
      if (length > sizes.row) {
        base::panic_index_out_of_bounds(std::to_string(sizes.row), std::to_string(length - 1));
      }
      // The accumulator stays the left operand and pieces arrive in stream order; float rounding
      // and stepwise saturation both depend on that order.
      for (uint64_t lane = 0; lane < length; ++lane) row[lane] = combine(row[lane], values_of_chunk[start + lane]);
    }
  }
  return rows;
}

// The first pass leaves access / group values per access, which is the piece length of the second:
// an access of 8 in groups of 2 gives pieces of 4. One rule can serve both passes because a
// maximum or minimum does not depend on how its values are grouped.
template <class T, class Combine>
std::vector<T> grouped_then_accumulated(std::span<const T> values, const Sizes& sizes, Combine combine) {
  const std::vector<T> grouped = reduce_lane_groups(values, sizes.group, combine);
  return accumulate_lanes(std::span<const T>(grouped), sizes, sizes.access / sizes.group, combine);
}

template <class T>
npu_ir_common::IrBuffer buffer_of(std::vector<T> values) {
  return npu_ir_common::IrBuffer::from_vec(std::move(values));
}

}  // namespace
}  // namespace local_reduce_tree_detail

// Refuses unsupported type and mode pairs before touching the input, derives the sizes from the
// chip configuration and the record, then lets the mode select the passes. The element type is the
// same on input and output.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_local_vector_reduce_tree(
    const npu_ir::LocalVectorReduceTree& tree, const npu_ir_common::IrBuffer& input) {
  using namespace local_reduce_tree_detail;
  const ElementKind kind = tree.element_type.kind();
  const bool is_float = kind == ElementKind::Float32;
  const bool is_integer = kind == ElementKind::RawInt32 || kind == ElementKind::Int32;
  const LvContractionMode mode = tree.contraction_mode;
  const bool supported =
      (is_float && mode != LvContractionMode::LvAddSat) || (is_integer && mode != LvContractionMode::LvAdd);
  if (!supported) {
    return base::unexpected(unsupported_contraction(base::reflect::enumerator_name(mode), tree.element_type));
  }
  const npu_config::Config& config = npu_config::global_config();
  Sizes sizes;
  sizes.access = config.ve_max_access_width / 2;
  // Without a group size the whole access is one group, leaving one value per access.
  sizes.group = tree.group_size.value_or(sizes.access);
  if (sizes.group == 0) base::panic_divide_by_zero();
  sizes.slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  sizes.acc_groups = tree.acc_groups.value_or(1);
  sizes.row = tree.input_shape.tail_shape_alignment;

  std::vector<uint32_t> masked;
  // Refills the shared `masked` vector, so each mode must call it before reading that vector. The
  // type of the fill selects the float or int32 instance of the masking. The words are copied out
  // because the masked buffer ends with this lambda.
  const auto masked_words = [&](auto fill) -> base::Result<void, base::Report> {
    const npu_ir_common::IrBuffer buffer = VL_TRY(mask_invalid_elements(tree, input, fill));
    const auto words = buffer.as_typed_slice<uint32_t>();
    masked.assign(words.begin(), words.end());
    return {};
  };
  npu_ir_common::IrBuffer result;
  // Both passes with one combination rule, from its identity.
  const auto extremum = [&]<class Combine>(Combine combine) -> base::Result<void, base::Report> {
    using T = decltype(Combine::identity());
    VL_TRY(masked_words(Combine::identity()));
    result = buffer_of(grouped_then_accumulated(std::span<const T>(values_of<T>(masked)), sizes, combine));
    return {};
  };
  switch (mode) {
    case LvContractionMode::LvAdd: {
      VL_TRY(masked_words(FloatSum::identity()));
      const uint8_t rounding =
          static_cast<uint8_t>(tree.fxp_shift_rounding_mode.value_or(npu_ir::FxpShiftRoundingMode::AwayFromZero));
      // Whether a mode is present, not which one, decides the path: 16 values with an access of 4
      // give 16 sums when it is set; otherwise they are accumulated into rows. The default above
      // only supplies the adder tree's rounding argument.
      const bool keeps_all = tree.fxp_shift_rounding_mode.has_value();
      std::vector<float> sums = adder_tree_sums(std::span<const float>(values_of<float>(masked)), sizes, rounding,
                                                keeps_all ? 4 : sizes.access / sizes.group);
      if (keeps_all) {
        // Adding +0 turns -0 into +0 and changes no other number. The accumulating path gets the
        // same effect from its +0 starting row.
        for (float& sum : sums) sum += 0.0F;
        result = buffer_of(std::move(sums));
      } else {
        result =
            buffer_of(accumulate_lanes(std::span<const float>(sums), sizes, sizes.access / sizes.group, FloatSum{}));
      }
      break;
    }
    case LvContractionMode::LvAddSat: {
      VL_TRY(masked_words(SaturatingSum::identity()));
      const std::vector<int32_t> sums =
          saturated_group_sums(std::span<const int32_t>(values_of<int32_t>(masked)), sizes.group);
      result = buffer_of(
          accumulate_lanes(std::span<const int32_t>(sums), sizes, sizes.access / sizes.group, SaturatingSum{}));
      break;
    }
    // The support check has already limited the types, so anything not float here is a 32-bit
    // integer.
    case LvContractionMode::LvMax: VL_TRY(is_float ? extremum(FloatMaximum{}) : extremum(IntMaximum{})); break;
    case LvContractionMode::LvMin: VL_TRY(is_float ? extremum(FloatMinimum{}) : extremum(IntMinimum{})); break;
  }
  // The output shape is derived last, so a stop in the passes comes before any error of the shape.
  return npu_ir_common::TensorLike::with_buffer(VL_TRY(tree.output_shape()), tree.element_type, std::move(result));
}

}  // namespace npu_executor_common
