/*
 * Combines the 32-bit words of a buffer across groups of neighbouring positions and lays the
 * result out anew. calculate_global_adder_tree checks the mode against the element type, derives
 * the geometry and the validity flags, and hands them to combine_groups, which picks an operator
 * and runs reduce_groups. place_result then gives the flat result its axes, pads, broadcasts and
 * permutes them, and attaches the output shape. Between these steps words travel as raw bits, read
 * as float or int32_t only where their value matters. combine_slice_groups offers the reduction
 * alone.
 */
#include "npu-executor-common/tu_stages/global_adder_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/nd_array.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "npu-executor-common/tu_stages/reduce_word_rules.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/global_adder_tree.h"
#include "npu-ir/tu_commands/valid_count_generator.h"
#include "vod-izodo/pad.h"

namespace npu_executor_common {
namespace global_adder_tree_detail {
namespace {

using npu_ir::GatContractionMode;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;

float flush_f32(float value) { return canonical_f32(value); }

// Compares bits, because -0.0 == 0.0 holds for floats and would not tell the two zeros apart.
bool is_positive_zero(float value) { return std::bit_cast<uint32_t>(value) == 0; }
bool is_negative_zero(float value) { return std::bit_cast<uint32_t>(value) == 0x80000000U; }

// The adder tree's own extremum rules: NaN becomes the canonical NaN, equal values give the
// accumulated one except that maximum prefers +0 and minimum -0.
float tree_maximum(float acc, float x) {
  const float a = flush_f32(x);
  const float b = flush_f32(acc);
  // Both comparisons are false when either side is NaN, so such a pair falls through to the test a
  // != a, which holds for NaN alone.
  if (a > b) return a;
  if (b > a) return b;
  if (a != a || b != b) return std::bit_cast<float>(0x7FC00000U);
  // Among equal values only the zeros still differ: an accumulated -0 with an x of +0 gives +0,
  // and the other way round b is already +0.
  return is_positive_zero(a) && is_negative_zero(b) ? a : b;
}

float tree_minimum(float acc, float x) {
  const float a = flush_f32(x);
  const float b = flush_f32(acc);
  if (a < b) return a;
  if (b < a) return b;
  if (a != a || b != b) return std::bit_cast<float>(0x7FC00000U);
  return is_negative_zero(a) && is_positive_zero(b) ? a : b;
}

// The first word of a group enters the accumulator raw, so acc needs canonical_f32 here just as x
// does.
struct FloatSum {
  float operator()(float acc, float x) const { return flush_f32(flush_f32(x) + flush_f32(acc)); }
};
struct FloatProduct {
  float operator()(float acc, float x) const { return flush_f32(flush_f32(x) * flush_f32(acc)); }
};
struct FloatMaximum {
  float operator()(float acc, float x) const { return tree_maximum(acc, x); }
};
struct FloatMinimum {
  float operator()(float acc, float x) const { return tree_minimum(acc, x); }
};
// Adds as unsigned because signed overflow is undefined; 2147483647 plus 1 gives -2147483648.
struct WrappingSum {
  int32_t operator()(int32_t acc, int32_t x) const {
    return static_cast<int32_t>(static_cast<uint32_t>(acc) + static_cast<uint32_t>(x));
  }
};
struct SaturatingSum {
  int32_t operator()(int32_t acc, int32_t x) const { return saturating_add_i32(acc, x); }
};
struct IntMaximum {
  int32_t operator()(int32_t acc, int32_t x) const { return std::max(acc, x); }
};
struct IntMinimum {
  int32_t operator()(int32_t acc, int32_t x) const { return std::min(acc, x); }
};

// The stream is a row of `slice` words for each of `positions` outer positions, and `contraction`
// successive rows fold into one. With slice 4, contraction 2 and positions 6, 24 words form 3
// groups and leave 12.
struct Geometry {
  uint64_t slice = 0;        // S
  uint64_t contraction = 0;  // C
  uint64_t positions = 0;    // P
};

// One flag per value of the stream: all true without a valid count, else the layout's mask.
base::Result<std::vector<uint8_t>, base::Report> valid_flags(const npu_ir::GlobalAdderTree& tree,
                                                             const BufferShape& input, uint64_t volume) {
  const auto* original = std::get_if<npu_ir::valid_count_info::OriginalShape>(&tree.valid_count);
  if (original == nullptr) return std::vector<uint8_t>(volume, 1);
  const npu_ir::ValidCountGenerator generator =
      VL_TRY(npu_ir::to_buffer_strided_shape(input, original->shape.inner, false));
  return generator.validity_mask();
}

// Folds each group row by row, word k of a row meeting only word k of the others. `valid` runs
// parallel to `words`. The contraction must not be 0, as the group count divides by it.
template <class T, class Combine>
std::vector<uint32_t> reduce_groups(std::span<const uint32_t> words, std::span<const uint8_t> valid,
                                    const Geometry& geometry, Combine combine) {
  const auto combine_words = [&](uint32_t acc, uint32_t x) {
    return std::bit_cast<uint32_t>(combine(std::bit_cast<T>(acc), std::bit_cast<T>(x)));
  };
  const uint64_t s = geometry.slice;
  const uint64_t c = geometry.contraction;
  std::vector<uint32_t> reduced;
  if (geometry.positions < c) return reduced;
  // The division drops an incomplete last group: 7 positions with a contraction of 2 give 3
  // groups. calculate_global_adder_tree stops on such a remainder before it gets here.
  const uint64_t groups = geometry.positions / c;
  reduced.reserve(groups * s);
  std::vector<uint8_t> seen(s);
  // A stream or mask shorter than the geometry stops here instead of being read past its end.
  const auto range = [](auto span, uint64_t start, uint64_t count) {
    if (start + count > span.size()) {
      base::panic(fmt::format("range end index {} out of range for slice of length {}", start + count, span.size()));
    }
    return span.subspan(start, count);
  };
  for (uint64_t g = 0; g < groups; ++g) {
    const uint64_t base = g * c * s;
    const std::span<const uint32_t> first = range(words, base, s);
    const std::span<const uint8_t> first_valid = range(valid, base, s);
    const size_t row_start = reduced.size();
    // The first row is taken over whatever its flags say. With a contraction of 1 it is also the
    // result, bit for bit, as no operator runs.
    reduced.insert(reduced.end(), first.begin(), first.end());
    std::ranges::copy(first_valid, seen.begin());
    // Taken after the insert, which may move the storage; nothing is appended while the pointer is
    // in use.
    uint32_t* acc = reduced.data() + row_start;
    // With empty rows there is nothing to fold, and the test on s spares the loop over the
    // contraction.
    for (uint64_t j = 1; j < c && s != 0; ++j) {
      const std::span<const uint32_t> row = range(words, base + j * s, s);
      const std::span<const uint8_t> v = range(valid, base + j * s, s);
      for (uint64_t k = 0; k < s; ++k) {
        // The first valid word replaces whatever the invalid ones before it built up, and later
        // invalid words are skipped. For a sum, words 5, 7, 10, 99, 3 with flags 0, 0, 1, 0, 1
        // take the accumulator through 5, 12, 10, 10, 13. If no word is valid, the result is the
        // combination of them all.
        if (v[k] != 0 && seen[k] == 0) {
          acc[k] = row[k];
          seen[k] = 1;
        } else if (v[k] != 0 || seen[k] == 0) {
          acc[k] = combine_words(acc[k], row[k]);
        }
      }
    }
  }
  return reduced;
}

// Works on one array that each step replaces. The step order matters, as axis numbers refer to the
// array at that moment: in-slice axis i stands at d + i until the broadcast puts h axes in front,
// and at h + d + i afterwards.
template <class T>
base::Result<npu_ir_common::TensorLike, base::Report> place_result(const npu_ir::GlobalAdderTree& tree,
                                                                   const BufferShape& input,
                                                                   std::span<const uint32_t> reduced, T fill) {
  const size_t cp = input.chip_shape.inner.size();
  const size_t cl = input.cluster_shape.inner.size();
  const size_t pa = input.partitioning_shape.inner.size();
  const size_t n = tree.num_contraction_axes;
  // More contracted axes than partitioning axes leave no count of surviving outer axes.
  if (n > pa) {
    return base::unexpected(base::Report(
        fmt::format("num_contraction_axes ({}) exceeds the partitioning axes of the global adder tree's input ({})", n,
                    pa)));
  }
  // Unsigned, so the test above has to come first. With one chip axis, one cluster axis, three
  // partitioning axes and n 2, d is 3.
  const size_t d = cp + cl + pa - n;
  // 1-2. The reduced values over the surviving outer axes, the in-slice axes and a flat tail.
  std::vector<size_t> sizes;
  for (const auto* part : {&input.chip_shape, &input.cluster_shape, &input.partitioning_shape, &input.in_slice_shape}) {
    for (const npu_ir_common::TaggedAxis& axis : part->inner) sizes.push_back(axis.size);
  }
  sizes.push_back(VL_TRY(input.aligned_tail_volume()));
  // Removes the innermost n partitioning axes, whose positions vary fastest and so are the ones
  // folded together. In the example above these are entries 3 and 4.
  sizes.erase(sizes.begin() + static_cast<ptrdiff_t>(d), sizes.begin() + static_cast<ptrdiff_t>(d + n));
  std::vector<T> values(reduced.size());
  std::ranges::transform(reduced, values.begin(), [](uint32_t word) { return std::bit_cast<T>(word); });
  auto shaped = base::NdArray<T>::from_elements(sizes, std::span<const T>(values));
  if (!shaped) return base::unexpected(base::Report(fmt::format("{}", shaped.error())));
  base::NdArray<T> array = std::move(*shaped);
  // Pads a single axis with `fill` and leaves the others alone. As it replaces `array`, later
  // calls see the grown extent.
  const auto pad_axis = [&](size_t axis, uint64_t before, uint64_t after) -> base::Result<void, base::Report> {
    if (axis >= array.rank()) base::panic_index_out_of_bounds(std::to_string(array.rank()), std::to_string(axis));
    std::vector<vod_izodo::PadPair> padding(array.rank(), {0, 0});
    padding[axis] = {static_cast<int64_t>(before), static_cast<int64_t>(after)};
    array = VL_TRY(vod_izodo::pad_array(array.view(), padding, fill));
    return {};
  };
  // 3. Output padding of in-slice axes named by tag.
  const std::vector<npu_ir_common::TaggedAxis>& in_slice = input.in_slice_shape.inner;
  // Entries apply one after the other, so two with the same tag add up.
  for (const auto& [tag, before, after] : tree.output_padding) {
    const auto target = std::ranges::find(in_slice, tag, &npu_ir_common::TaggedAxis::tag);
    if (target == in_slice.end()) {
      return base::unexpected(base::Report(
          fmt::format("cannot find padding target axis {} in input in-slice ({})", tag, input.in_slice_shape)));
    }
    VL_TRY(pad_axis(d + static_cast<size_t>(target - in_slice.begin()), before, after));
  }
  // 4. Promoted axes stored with power-of-two extents.
  for (const uint64_t p : tree.promoted_axes) {
    const size_t axis = d + p;
    if (axis >= array.rank()) base::panic_index_out_of_bounds(std::to_string(array.rank()), std::to_string(axis));
    const uint64_t size = array.shape()[axis];
    // Runs after the output padding, so it rounds the padded extent: 3 values padded by 2 make 5,
    // and 3 more fill values make 8. An extent of 0 becomes 1, and a power of two stays as it is.
    const uint64_t rounded = size == 0 ? 1 : std::bit_ceil(size);
    if (rounded != size) VL_TRY(pad_axis(axis, 0, rounded - size));
  }
  // 5. The result repeated over the contracted positions that keep it.
  const std::vector<uint64_t> broadcast = VL_TRY(tree.broadcast_positions());
  const size_t h = broadcast.size();
  if (h > 0) {
    std::vector<size_t> target;
    std::vector<size_t> unit(h, 1);
    for (const uint64_t b : broadcast) {
      if (b >= pa) base::panic_index_out_of_bounds(std::to_string(pa), std::to_string(b));
      target.push_back(input.partitioning_shape.inner[b].size);
    }
    // The array first gets h leading axes of size 1, which are then stretched: shape (2, 8) with
    // one broadcast axis of 4 goes through (1, 2, 8) to (4, 2, 8).
    unit.insert(unit.end(), array.shape().begin(), array.shape().end());
    target.insert(target.end(), array.shape().begin(), array.shape().end());
    const auto view = array.view().reshape(unit).value().broadcast_to(target).value();
    // The copy is complete before the assignment replaces the array that the view was made from.
    array = base::NdArray<T>::copy_of(view);
  }
  // 6. Surviving outer axes, then the broadcast and promoted axes by partitioning position,
  // then the in-slice axes left and the tail.
  std::vector<size_t> perm;
  // perm lists, for each output axis, the array axis it comes from. Take h 1, d 2, two in-slice
  // axes and the tail: 0 is the broadcast axis, 1 and 2 are outer, 3 and 4 in-slice, 5 the tail.
  // With broadcast key 3 and in-slice axis 0 promoted at key 2, perm is 1, 2, 3, 0, 4, 5.
  for (size_t i = 0; i < d; ++i) perm.push_back(h + i);
  std::vector<std::pair<uint64_t, size_t>> keyed;
  for (size_t i = 0; i < h; ++i) keyed.emplace_back(broadcast[i], i);
  for (const auto& [key, p] : VL_TRY(tree.promotion_pairs())) keyed.emplace_back(key, h + d + p);
  // Pairs sort by key first, which interleaves broadcast and promoted axes however the two lists
  // were ordered.
  std::ranges::sort(keyed);
  for (const auto& [key, axis] : keyed) perm.push_back(axis);
  for (size_t f = h + d; f < array.rank(); ++f) {
    // Promoted axes already have their place among the keyed ones; listing them here again would
    // double them.
    if (std::ranges::find(tree.promoted_axes, f - (h + d)) == tree.promoted_axes.end()) perm.push_back(f);
  }
  // Sorted, a valid permutation reads 0, 1, 2 and so on. A promotion pair whose axis is absent
  // from promoted_axes would appear twice and stop here.
  std::vector<size_t> sorted = perm;
  std::ranges::sort(sorted);
  for (size_t i = 0; i < sorted.size(); ++i) {
    if (sorted.size() != array.rank() || sorted[i] != i) base::panic("each axis must be listed exactly once");
  }
  // Copying the permuted view puts the elements themselves into the new order, which the flat word
  // list below takes over.
  const base::NdArray<T> ordered = base::NdArray<T>::copy_of(array.view().permute(perm).value());
  // 7-8. The output layout over the values in their new order.
  BufferShape output_shape = VL_TRY(tree.output_shape());
  std::vector<uint32_t> words(ordered.size());
  std::ranges::transform(ordered.elements(), words.begin(), [](T value) { return std::bit_cast<uint32_t>(value); });
  return npu_ir_common::TensorLike::with_buffer(std::move(output_shape), tree.element_type,
                                                npu_ir_common::IrBuffer::from_vec(std::move(words)));
}

// The last two modes ignore is_float: a product is computed as float and a saturating sum as
// int32_t, so the caller must pass words of that type.
std::vector<uint32_t> combine_groups(GatContractionMode mode, bool is_float, std::span<const uint32_t> words,
                                     std::span<const uint8_t> valid, const Geometry& geometry) {
  switch (mode) {
    case GatContractionMode::GatAdd:
      return is_float ? reduce_groups<float>(words, valid, geometry, FloatSum{})
                      : reduce_groups<int32_t>(words, valid, geometry, WrappingSum{});
    case GatContractionMode::GatMax:
      return is_float ? reduce_groups<float>(words, valid, geometry, FloatMaximum{})
                      : reduce_groups<int32_t>(words, valid, geometry, IntMaximum{});
    case GatContractionMode::GatMin:
      return is_float ? reduce_groups<float>(words, valid, geometry, FloatMinimum{})
                      : reduce_groups<int32_t>(words, valid, geometry, IntMinimum{});
    case GatContractionMode::GatMul: return reduce_groups<float>(words, valid, geometry, FloatProduct{});
    case GatContractionMode::GatAddSat: return reduce_groups<int32_t>(words, valid, geometry, SaturatingSum{});
  }
  base::panic_unreachable();
}

}  // namespace
}  // namespace global_adder_tree_detail

// Runs the reduction on plain words, without the check of mode against element type that
// calculate_global_adder_tree makes. The caller supplies one flag per word and a non-zero
// contraction.
std::vector<uint32_t> combine_slice_groups(npu_ir::GatContractionMode mode, bool is_float,
                                           std::span<const uint32_t> words, std::span<const uint8_t> valid,
                                           uint64_t slice, uint64_t contraction, uint64_t positions) {
  return global_adder_tree_detail::combine_groups(mode, is_float, words, valid, {slice, contraction, positions});
}

base::Result<npu_ir_common::TensorLike, base::Report> calculate_global_adder_tree(
    const npu_ir::GlobalAdderTree& tree, const npu_ir_common::IrBuffer& input) {
  using namespace global_adder_tree_detail;
  const ElementKind kind = tree.element_type.kind();
  const bool is_float = kind == ElementKind::Float32;
  const bool is_integer = kind == ElementKind::RawInt32 || kind == ElementKind::Int32;
  const GatContractionMode mode = tree.contraction_mode;
  // Float32 has no saturating sum and the two integer kinds have no product, which matches the
  // fixed types in combine_groups.
  const bool supported =
      (is_float && mode != GatContractionMode::GatAddSat) || (is_integer && mode != GatContractionMode::GatMul);
  if (!supported) {
    return base::unexpected(unsupported_contraction(base::reflect::enumerator_name(mode), tree.element_type));
  }
  const BufferShape shape = VL_TRY(tree.input_shape.to_buffer_shape());
  const uint64_t contraction = VL_TRY(tree.contraction_size());
  const uint64_t volume = VL_TRY(shape.volume());
  // Has to precede the two remainder tests, which divide by the contraction.
  if (contraction == 0) base::panic_remainder_by_zero();
  if (volume % contraction != 0) base::panic_unwrap_none();
  // positions starts at 1 as the seed of the product below, so a shape without outer axes counts
  // as one position.
  Geometry geometry{VL_TRY(shape.slice_volume()), contraction, 1};
  for (const auto* part : {&shape.chip_shape, &shape.cluster_shape, &shape.partitioning_shape}) {
    for (const npu_ir_common::TaggedAxis& axis : part->inner) geometry.positions *= axis.size;
  }
  if (geometry.positions % contraction != 0) base::panic_unwrap_none();
  const std::vector<uint8_t> valid = VL_TRY(valid_flags(tree, shape, volume));
  // The words are read as uint32_t for either type; the operators restore the real type bit by
  // bit.
  const std::vector<uint32_t> reduced =
      combine_groups(mode, is_float, input.as_typed_slice<uint32_t>(), valid, geometry);
  // The padding fill depends on the element type alone, not on the mode: the lowest finite float,
  // or -2147483648 for integers.
  if (is_float) return place_result<float>(tree, shape, reduced, std::numeric_limits<float>::lowest());
  return place_result<int32_t>(tree, shape, reduced, std::numeric_limits<int32_t>::min());
}

}  // namespace npu_executor_common
