/*
 * Supplies the steps shared by the float and Int8 contractions: parsing equations into labels,
 * aligning and adding a bias by its letters, and comparing the result's shape with the output's.
 * Parsing comes first, as its labels drive the contraction. The bias is then added to the
 * contracted values, and the shape is checked after that. Failures come back as reports, and no
 * state is kept between calls.
 */
#include <fmt/format.h>

#include <algorithm>

#include "npu-executor-common/kernels/internal/einsum_steps.h"
#include "vod-izodo/view_layout.h"

namespace npu_executor_common {

namespace {

// Shared by the operand and output parsers, so a wrong letter count, a character outside a to z
// and a letter repeated within an operand all read the same.
base::Report invalid_einsum_string() { return base::Report("Invalid string"); }

// One label per letter, each letter once.
base::Result<std::vector<vod_izodo::Label>, base::Report> operand_labels(std::string_view letters, size_t rank) {
  // Together with the duplicate test below, this gives each axis its own label, so a diagonal such
  // as "aa" is refused.
  if (letters.size() != rank) return base::unexpected(invalid_einsum_string());
  std::vector<vod_izodo::Label> labels;
  for (const char letter : letters) {
    if (letter < 'a' || letter > 'z') return base::unexpected(invalid_einsum_string());
    const auto label = static_cast<vod_izodo::Label>(letter - 'a');
    if (std::ranges::find(labels, label) != labels.end()) return base::unexpected(invalid_einsum_string());
    labels.push_back(label);
  }
  return labels;
}

}  // namespace

base::Result<EinsumLabels, base::Report> einsum_labels(const EinsumEquations& equations, size_t lhs_rank,
                                                       size_t rhs_rank) {
  EinsumLabels labels;
  // Error messages quote this text once parsing has succeeded; on failure it is discarded along
  // with the labels.
  labels.text = fmt::format("{},{}->{}", equations.lhs, equations.rhs, equations.output);
  labels.lhs = VL_TRY(operand_labels(equations.lhs, lhs_rank));
  labels.rhs = VL_TRY(operand_labels(equations.rhs, rhs_rank));
  // The output's letter count is not compared with a rank here; a mismatch shows up later in
  // check_einsum_output. An empty output equation is accepted and sums over every letter.
  for (const char letter : equations.output) {
    if (letter < 'a' || letter > 'z') return base::unexpected(invalid_einsum_string());
    const auto label = static_cast<vod_izodo::Label>(letter - 'a');
    // An output axis takes its size from an operand, so its letter has to occur in at least one of
    // them. A letter found in both may still be kept.
    if (std::ranges::find(labels.lhs, label) == labels.lhs.end() &&
        std::ranges::find(labels.rhs, label) == labels.rhs.end()) {
      return base::unexpected(base::Report("Requested output contains an index not found in inputs"));
    }
    if (std::ranges::find(labels.output, label) != labels.output.end()) {
      return base::unexpected(base::Report("Requested output has duplicate index"));
    }
    labels.output.push_back(label);
  }
  return labels;
}

// Surplus letters are cut off, so "abc" with rank 2 yields "ab", and the letters themselves are
// not validated. The result points into the equation's characters and must not outlive them.
base::Result<std::string_view, base::Report> axis_letters(std::string_view equation, size_t rank) {
  if (equation.size() < rank) {
    return base::unexpected(
        base::Report(fmt::format("equation \"{}\" names fewer than the tensor's {} axes", equation, rank)));
  }
  return equation.substr(0, rank);
}

// Finds, for each accumulator axis, the addend axis with the same letter, then permutes and
// broadcasts the addend to fit. With accumulator tags "abc" and addend tags "ca", order is [1, 0]
// and unit_axes is [1]: the addend is viewed as a, c, gains a unit axis in the middle and repeats
// along b.
template <class T>
base::Result<base::NdArray<T>, base::Report> accumulate_by_tags(base::NdArray<T> accumulator,
                                                                std::string_view accumulator_tags,
                                                                base::NdView<T> addend, std::string_view addend_tags) {
  std::vector<size_t> order;
  // Each addend axis can be claimed once; one left unclaimed, because its letter is repeated or
  // absent from the accumulator, causes the rejection below.
  std::vector<bool> matched(addend_tags.size(), false);
  std::vector<size_t> unit_axes;
  for (size_t axis = 0; axis < accumulator_tags.size(); ++axis) {
    size_t found = addend_tags.size();
    for (size_t k = 0; k < addend_tags.size(); ++k) {
      if (!matched[k] && addend_tags[k] == accumulator_tags[axis]) {
        found = k;
        break;
      }
    }
    if (found == addend_tags.size()) {
      unit_axes.push_back(axis);
    } else {
      matched[found] = true;
      order.push_back(found);
    }
  }
  if (order.size() != addend.rank() || std::ranges::count(matched, false) != 0) {
    return base::unexpected(base::Report("invalid permutation"));
  }
  base::NdResult<base::NdView<T>> aligned = addend.permute(order);
  if (!aligned) return base::unexpected(base::Report("invalid permutation"));
  // The positions refer to the final axis order, so they must be inserted in ascending order,
  // which is how the loop above collected them.
  for (const size_t axis : unit_axes) vod_izodo::insert_broadcast_axis(*aligned, axis, 1);
  // Addend axes of size 1 stretch here as well; a size that cannot be broadcast becomes the
  // returned error.
  base::NdResult<base::NdView<T>> spread = aligned->broadcast_to(accumulator.shape());
  if (!spread) return base::unexpected(base::Report(fmt::format("{}", spread.error())));
  // A dense copy in the accumulator's shape lets the loop pair both arrays by one flat index.
  const base::NdArray<T> values = base::NdArray<T>::copy_of(*spread);
  std::span<T> sums = accumulator.elements();
  for (size_t k = 0; k < sums.size(); ++k) {
    // Integer sums wrap modulo 2^32 through uint32_t, as signed overflow would be undefined.
    if constexpr (std::is_same_v<T, int32_t>) {
      sums[k] = static_cast<int32_t>(static_cast<uint32_t>(sums[k]) + static_cast<uint32_t>(values.elements()[k]));
    } else {
      sums[k] += values.elements()[k];
    }
  }
  return accumulator;
}

// The template's body lives in this source file, so callers elsewhere can link only against the
// element types instantiated here; a further type needs its own line.
template base::Result<base::NdArray<float>, base::Report> accumulate_by_tags(base::NdArray<float>, std::string_view,
                                                                             base::NdView<float>, std::string_view);
template base::Result<base::NdArray<int32_t>, base::Report> accumulate_by_tags(base::NdArray<int32_t>, std::string_view,
                                                                               base::NdView<int32_t>, std::string_view);

// The rank counts as well as the sizes: [2, 3] does not match [2, 3, 1]. The message names the
// computed shape first and the declared one second.
base::Result<void, base::Report> check_einsum_output(std::span<const size_t> result,
                                                     const npu_ir_common::TensorLike& output) {
  const std::vector<uint64_t> expected = output.shape.to_sizes();
  if (std::ranges::equal(result, expected)) return {};
  return base::unexpected(base::Report(fmt::format("output shape([{}]) is not equal to expected shape([{}])",
                                                   fmt::join(result, ", "), fmt::join(expected, ", "))));
}

}  // namespace npu_executor_common
