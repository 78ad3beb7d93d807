// The description of one einsum: two operands whose axes carry integer labels, and the
// labels of the output's axes; every other label is contracted. Equal labels name the same
// axis. Nothing here touches element data: alignment rewrites only labels and view layouts.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/nd_view.h"
#include "base/panic.h"
#include "vod-izodo/view_layout.h"

namespace vod_izodo {

using Label = uint64_t;

struct LabelSize {
  Label label;
  size_t size;
  friend bool operator==(const LabelSize&, const LabelSize&) = default;
};

namespace einsum_detail {

[[noreturn]] void panic_invalid_output_axis(Label label);
[[noreturn]] void panic_invalid_axis(Label label);
[[noreturn]] void panic_invalid_permutation(std::span<const Label> from, std::span<const Label> to);
[[noreturn]] void panic_label_count(size_t rank, size_t labels);
[[noreturn]] void panic_transform_of_converted_copy();
// The order check of with_contraction_order: the operands' label set against the set of
// output and order labels.
void check_contraction_order(std::span<const Label> lhs, const std::vector<Label>* rhs, std::span<const Label> output,
                             std::span<const Label> order, const std::string& description);
std::string describe(std::span<const Label> lhs, const std::vector<Label>* rhs, std::span<const Label> output,
                     const std::optional<std::vector<Label>>& order);
// Output labels, then the contracted labels in `source` order, each once.
std::vector<Label> label_sequence(std::span<const Label> output, std::span<const Label> source);
// The order that brings `labels` to `target`, applied to `labels`; stops with the invalid
// permutation text when `labels` is no rearrangement of `target`.
std::vector<size_t> alignment_order(std::vector<Label>& labels, std::span<const Label> target);

}  // namespace einsum_detail

// Rewrites elements in place, each from its own value alone.
template <class T>
using ElementTransform = void (*)(std::span<T>);

template <class T>
struct EinsumOperand {
  using Element = T;
  std::vector<Label> labels;
  base::NdView<T> view;
  // When set, every element of the view enters the products as transform gives it (the view
  // itself is left as it is): the copies an evaluation makes of the operand are transformed,
  // which spares a transformed copy of the whole operand beforehand. Only folds whose copies
  // hold the operand's own element type take one (f32 folds); others stop.
  ElementTransform<T> transform = nullptr;

  // One label per axis of the view.
  static EinsumOperand make(base::NdView<T> view, std::vector<Label> labels) {
    if (labels.size() != view.rank()) einsum_detail::panic_label_count(view.rank(), labels.size());
    return EinsumOperand{std::move(labels), std::move(view), nullptr};
  }

  // Brings the operand to the labels of `list`, in its order: a label the operand lacks
  // becomes an axis of the listed size with stride 0. Stops with "invalid permutation
  // from: [...], to [...]" when no such reordering exists (a repeated label, or a label
  // missing from the list).
  void align_to(std::span<const LabelSize> list);
};

template <class L, class R>
struct Einsum {
  EinsumOperand<L> lhs;
  std::optional<EinsumOperand<R>> rhs;
  std::vector<Label> output_equation;
  std::optional<std::vector<Label>> contraction_order;

  // Stops with "invalid output axis: {}" when an output label is carried by no operand.
  static Einsum make(EinsumOperand<L> lhs, EinsumOperand<R> rhs, std::vector<Label> output) {
    for (const Label label : output) {
      if (std::ranges::find(lhs.labels, label) == lhs.labels.end() &&
          std::ranges::find(rhs.labels, label) == rhs.labels.end()) {
        einsum_detail::panic_invalid_output_axis(label);
      }
    }
    return Einsum{std::move(lhs), std::move(rhs), std::move(output), std::nullopt};
  }

  // Fixes the order in which contracted labels are walked. The labels of the operands must
  // be those of the output and the order together.
  Einsum with_contraction_order(std::vector<Label> order) && {
    einsum_detail::check_contraction_order(lhs.labels, rhs_labels(), output_equation, order, debug_text());
    contraction_order = std::move(order);
    return std::move(*this);
  }

  // The output labels, then the contracted ones (in contraction order, else in order of
  // first appearance in lhs then rhs), each with the extent of its first axis in lhs,
  // else in rhs.
  std::vector<LabelSize> labels_with_sizes() const {
    std::vector<Label> source;
    if (contraction_order) {
      source = *contraction_order;
    } else {
      source = lhs.labels;
      if (rhs) source.insert(source.end(), rhs->labels.begin(), rhs->labels.end());
    }
    std::vector<LabelSize> sizes;
    for (const Label label : einsum_detail::label_sequence(output_equation, source)) {
      std::optional<size_t> size = extent_of(lhs, label);
      if (!size && rhs) size = extent_of(*rhs, label);
      if (!size) einsum_detail::panic_invalid_axis(label);
      sizes.push_back({label, *size});
    }
    return sizes;
  }

  // "Einsum { lhs: [0, 1], rhs: [1, 2], output_equation: [0, 2], contraction_order: None }"
  std::string debug_text() const {
    return einsum_detail::describe(lhs.labels, rhs_labels(), output_equation, contraction_order);
  }

 private:
  const std::vector<Label>* rhs_labels() const { return rhs ? &rhs->labels : nullptr; }

  template <class T>
  static std::optional<size_t> extent_of(const EinsumOperand<T>& operand, Label label) {
    const auto it = std::ranges::find(operand.labels, label);
    if (it == operand.labels.end()) return std::nullopt;
    return operand.view.shape()[static_cast<size_t>(it - operand.labels.begin())];
  }
};

// The block shapes of an evaluation over kept sizes K and reduced sizes R: the leading
// kept sizes whose running product (wrapping) stays below `limit` become unit entries of
// the per-item blocks.
struct ExpandedShape {
  // K then as many ones as R has entries: the shape of the result.
  std::vector<size_t> full;
  // `full` with the leading kept entries set to 1: the output block of one work item.
  std::vector<size_t> unit;
  // K then R, with the leading kept entries set to 1: the operand block of one work item.
  std::vector<size_t> inner;
  friend bool operator==(const ExpandedShape&, const ExpandedShape&) = default;
};
ExpandedShape einsum_expand_shape(std::span<const size_t> kept, std::span<const size_t> reduced, uint64_t limit);

template <class T>
void EinsumOperand<T>::align_to(std::span<const LabelSize> list) {
  std::vector<Label> target;
  for (const LabelSize& entry : list) {
    target.push_back(entry.label);
    if (std::ranges::find(labels, entry.label) == labels.end()) {
      insert_broadcast_axis(view, view.rank(), entry.size);
      labels.push_back(entry.label);
    }
  }
  const std::vector<size_t> order = einsum_detail::alignment_order(labels, target);
  select_axes(view, order);
}

}  // namespace vod_izodo
