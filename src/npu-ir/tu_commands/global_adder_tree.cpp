/*
 * Derives the output shape of a global adder tree, and the axis bookkeeping behind it, from the
 * stored record. The last num_contraction_axes partitioning axes form the contracted range; the
 * output keeps the axes before it and rebuilds the range from broadcast axes and promoted in-slice
 * axes. Apart from contraction_size, the public methods first run checked_gat_input, and the
 * helpers rely on its checks when they subtract and index.
 */
#include "npu-ir/tu_commands/global_adder_tree.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <tuple>

#include "base/arith.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::TaggedAxis;

// The input's tags and sizes, with the record's contraction and promotion checked against them.
base::Result<BufferShape, base::Report> checked_gat_input(const GlobalAdderTree& tree) {
  BufferShape input = VL_TRY(tree.input_shape.to_buffer_shape());
  const uint64_t partitioning = input.partitioning_shape.inner.size();
  // Keeps the unsigned subtraction in contraction_start from wrapping around.
  if (tree.num_contraction_axes > partitioning) {
    return base::unexpected(base::Report(
        fmt::format("num_contraction_axes ({}) exceeds the partitioning axes of the global adder tree's input ({})",
                    tree.num_contraction_axes, partitioning)));
  }
  const uint64_t in_slice = input.in_slice_shape.inner.size();
  // One flag per in-slice axis catches repeats, since output_shape erases by index and a repeated
  // index would remove a second, unrelated axis.
  std::vector<bool> promoted(in_slice, false);
  for (const uint64_t index : tree.promoted_axes) {
    if (index >= in_slice) {
      return base::unexpected(base::Report(fmt::format(
          "promoted axis {} is not below the in-slice axes of the global adder tree's input ({})", index, in_slice)));
    }
    if (promoted[index]) {
      return base::unexpected(base::Report(fmt::format("promoted axis {} is listed twice", index)));
    }
    promoted[index] = true;
  }
  return input;
}

uint64_t contraction_start(const GlobalAdderTree& tree, const BufferShape& input) {
  // With 5 partitioning axes and 2 contracted, the range starts at 3 and covers positions 3 and 4.
  return input.partitioning_shape.inner.size() - tree.num_contraction_axes;
}

std::vector<uint64_t> gat_broadcast_positions(const GlobalAdderTree& tree, const BufferShape& input) {
  const uint64_t end = input.partitioning_shape.inner.size();
  std::vector<uint64_t> positions;
  const auto* partial = std::get_if<promotion_info::PartialBroadcast>(&tree.promotion_info);
  const bool reshaped = !tree.promoted_axes.empty() || !tree.output_padding.empty();
  // Without promotion or padding the whole range is broadcast, whatever promotion_info holds.
  // Otherwise a partial broadcast is needed to keep any position, and this return also guards the
  // dereference of `partial` in the loop.
  if (reshaped && partial == nullptr) return positions;
  for (uint64_t p = contraction_start(tree, input); p < end; ++p) {
    if (reshaped && std::ranges::find(partial->destinations, p) != partial->destinations.end()) continue;
    positions.push_back(p);
  }
  return positions;
}

std::vector<std::pair<uint64_t, uint64_t>> gat_promotion_pairs(const GlobalAdderTree& tree, const BufferShape& input) {
  std::vector<std::pair<uint64_t, uint64_t>> pairs;
  if (const auto* partial = std::get_if<promotion_info::PartialBroadcast>(&tree.promotion_info)) {
    // Pairs the lists index by index and stops at the shorter one; surplus entries yield no pair.
    const std::size_t count = std::min(partial->destinations.size(), tree.promoted_axes.size());
    for (std::size_t i = 0; i < count; ++i) pairs.emplace_back(partial->destinations[i], tree.promoted_axes[i]);
    return pairs;
  }
  const uint64_t start = contraction_start(tree, input);
  // Without a partial broadcast, promoted axes fill the range from its start in listed order:
  // start 3 with promoted axes {2, 0} gives (3, 2) and (4, 0).
  for (std::size_t i = 0; i < tree.promoted_axes.size(); ++i) pairs.emplace_back(start + i, tree.promoted_axes[i]);
  return pairs;
}

}  // namespace

base::Result<std::vector<uint64_t>, base::Report> GlobalAdderTree::broadcast_positions() const {
  return gat_broadcast_positions(*this, VL_TRY(checked_gat_input(*this)));
}

base::Result<std::vector<std::pair<uint64_t, uint64_t>>, base::Report> GlobalAdderTree::promotion_pairs() const {
  return gat_promotion_pairs(*this, VL_TRY(checked_gat_input(*this)));
}

base::Result<uint64_t, base::Report> GlobalAdderTree::contraction_size() const {
  const std::vector<npu_ir_common::StridedAxis>& axes = input_shape.partitioning_shape.axes;
  // This method skips checked_gat_input, so the count is clamped to keep the start index from
  // wrapping. Sizes 2, 4, 8 with 2 contracted axes give 32; no contracted axes give 1.
  const std::size_t count = std::min<uint64_t>(num_contraction_axes, axes.size());
  uint64_t size = 1;
  for (std::size_t i = axes.size() - count; i < axes.size(); ++i) {
    const std::optional<uint64_t> product = base::checked_mul(size, axes[i].size);
    if (!product) return base::unexpected(base::Report("the contraction size of a global adder tree passes 64 bits"));
    size = *product;
  }
  return size;
}

base::Result<BufferShape, base::Report> GlobalAdderTree::output_shape() const {
  const BufferShape input = VL_TRY(checked_gat_input(*this));
  BufferShape output = input;
  std::vector<TaggedAxis>& partitioning = output.partitioning_shape.inner;
  // Drops the contracted range from the output; its axes are still read from `input` below, which
  // is why that copy stays untouched.
  partitioning.resize(contraction_start(*this, input));

  std::vector<std::pair<uint64_t, TaggedAxis>> placed;
  for (const uint64_t p : gat_broadcast_positions(*this, input))
    placed.emplace_back(p, input.partitioning_shape.inner[p]);
  for (const auto& [p, k] : gat_promotion_pairs(*this, input)) placed.emplace_back(p, input.in_slice_shape.inner[k]);
  // Merges both sources by position. Tag and size break ties, so the order does not depend on
  // which source came first.
  std::ranges::stable_sort(placed, [](const auto& a, const auto& b) {
    return std::tie(a.first, a.second.tag, a.second.size) < std::tie(b.first, b.second.tag, b.second.size);
  });
  for (auto& entry : placed) partitioning.push_back(std::move(entry.second));

  std::vector<uint64_t> promoted = promoted_axes;
  // Erasing from the highest index down leaves the lower indices valid: for {0, 2}, removing 0
  // first would shift axis 2 to index 1.
  std::ranges::sort(promoted, std::greater<>());
  std::vector<TaggedAxis>& in_slice = output.in_slice_shape.inner;
  for (const uint64_t k : promoted) in_slice.erase(in_slice.begin() + static_cast<std::ptrdiff_t>(k));

  for (const auto& [tag, before, after] : output_padding) {
    // Padding runs last so that it can also reach axes just promoted into the partitioning. The
    // first axis with the tag grows: size 6 with 1 before and 1 after becomes 8.
    const auto target = std::ranges::find(partitioning, tag, &TaggedAxis::tag);
    if (target == partitioning.end()) {
      return base::unexpected(base::Report(fmt::format("cannot find padding target axis {} in output partitioning ({})",
                                                       tag, output.partitioning_shape)));
    }
    const std::optional<uint64_t> grown = base::checked_add(target->size, before);
    const std::optional<uint64_t> padded = grown ? base::checked_add(*grown, after) : std::nullopt;
    if (!padded) {
      return base::unexpected(base::Report(fmt::format("the padding of output axis {} passes 64 bits", tag)));
    }
    target->size = *padded;
  }
  return output;
}

}  // namespace npu_ir
