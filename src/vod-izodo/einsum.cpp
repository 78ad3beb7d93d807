/*
 * Does the label and shape bookkeeping for an einsum: it checks that the labels of an equation
 * agree, orders them, aligns an operand's axes with a target order and derives the shapes for
 * splitting the loops. Labels identify axes throughout, and an inconsistent equation ends in a
 * panic whose message shows the labels involved.
 */
#include "vod-izodo/einsum.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <unordered_set>

#include "vod-izodo/permutation.h"

namespace vod_izodo {

namespace einsum_detail {

void panic_invalid_output_axis(Label label) { base::panic(fmt::format("invalid output axis: {}", label)); }

void panic_invalid_axis(Label label) { base::panic(fmt::format("invalid axis: {}", label)); }

void panic_invalid_permutation(std::span<const Label> from, std::span<const Label> to) {
  base::panic(fmt::format("invalid permutation from: [{}], to [{}]", fmt::join(from, ", "), fmt::join(to, ", ")));
}

void panic_label_count(size_t rank, size_t labels) {
  base::panic_assert_eq_failed(std::to_string(rank), std::to_string(labels));
}

void panic_transform_of_converted_copy() {
  base::panic("an operand's element transform needs copies of its own element type");
}

// The labels of the operands must be exactly those named by the output and the contraction order
// together. With lhs [a, b], rhs [b, c] and output [a, c], the order [b] passes and an empty order
// panics because b is unnamed. A null rhs means a single operand.
void check_contraction_order(std::span<const Label> lhs, const std::vector<Label>* rhs, std::span<const Label> output,
                             std::span<const Label> order, const std::string& description) {
  // Sets ignore repeats and position, and their sorted order keeps the panic text stable.
  std::set<Label> operands(lhs.begin(), lhs.end());
  if (rhs != nullptr) operands.insert(rhs->begin(), rhs->end());
  std::set<Label> named(output.begin(), output.end());
  named.insert(order.begin(), order.end());
  if (operands != named) {
    base::panic_assert_eq_failed(fmt::format("{{{}}}", fmt::join(operands, ", ")),
                                 fmt::format("{{{}}}", fmt::join(named, ", ")), "invalid Einsum: " + description);
  }
}

std::string describe(std::span<const Label> lhs, const std::vector<Label>* rhs, std::span<const Label> output,
                     const std::optional<std::vector<Label>>& order) {
  std::string text = fmt::format("Einsum {{ lhs: [{}], ", fmt::join(lhs, ", "));
  if (rhs != nullptr) text += fmt::format("rhs: [{}], ", fmt::join(*rhs, ", "));
  text += fmt::format("output_equation: [{}], contraction_order: ", fmt::join(output, ", "));
  // The closing brace is doubled only in the text that goes through fmt::format; the plain string
  // has a single one.
  text += order ? fmt::format("Some([{}]) }}", fmt::join(*order, ", ")) : std::string("None }");
  return text;
}

// Output labels come first, then the labels of source not yet taken, in order of first appearance:
// output [c, a] and source [a, b, c, b] give [c, a, b].
std::vector<Label> label_sequence(std::span<const Label> output, std::span<const Label> source) {
  std::vector<Label> sequence(output.begin(), output.end());
  std::unordered_set<Label> taken(output.begin(), output.end());
  for (const Label label : source) {
    if (taken.insert(label).second) sequence.push_back(label);
  }
  return sequence;
}

// Reorders labels in place to match target and returns the permutation used, so that the caller
// can apply the same order to the axes.
std::vector<size_t> alignment_order(std::vector<Label>& labels, std::span<const Label> target) {
  base::Result<Permutation, base::Report> order = permutation_between(labels, target);
  // Checked before labels is changed, so the message shows the order as it was given.
  if (!order) panic_invalid_permutation(labels, target);
  apply_permutation<Label>(*order, labels);
  return std::move(*order);
}

}  // namespace einsum_detail

// Splits the kept axes into leading ones for an outer loop and the rest for an inner one. With
// kept {8, 16, 4}, reduced {32} and limit 100, the product reaches 8 and then 128, so two axes go
// outside: full is {8, 16, 4, 1}, unit {1, 1, 4, 1} and inner {1, 1, 4, 32}.
ExpandedShape einsum_expand_shape(std::span<const size_t> kept, std::span<const size_t> reduced, uint64_t limit) {
  // A limit of 0 or 1 puts no axis outside. A kept length of 0 holds the product at 0, so under a
  // larger limit all kept axes go outside.
  size_t outside = 0;
  uint64_t product = 1;
  while (outside < kept.size() && product < limit) product *= kept[outside++];
  ExpandedShape shape;
  shape.full.assign(kept.begin(), kept.end());
  shape.full.resize(kept.size() + reduced.size(), 1);
  // Copied before the leading lengths are set to 1, because full must keep them.
  shape.unit = shape.full;
  shape.inner.assign(kept.begin(), kept.end());
  shape.inner.insert(shape.inner.end(), reduced.begin(), reduced.end());
  std::fill_n(shape.unit.begin(), outside, 1);
  std::fill_n(shape.inner.begin(), outside, 1);
  return shape;
}

}  // namespace vod_izodo
