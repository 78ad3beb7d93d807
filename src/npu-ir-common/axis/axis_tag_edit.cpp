/*
 * Derives new axis tags by visiting the alternative a tag holds and rebuilding it with one part
 * exchanged. Two helpers carry most of the work: with_label exchanges the text and keeps the
 * stride, restrided exchanges the stride under a given label. Suffixing goes through the first,
 * truncation, stride changes and strided splits through the second. merge and split_outer_inner
 * turn the tags of adjacent axes into one and back into two. Inputs are const, so a caller may
 * keep using the old tag beside the new one.
 */
#include "npu-ir-common/axis/axis_tag_edit.h"

#include <algorithm>

#include "base/arith.h"
#include "base/overloaded.h"
#include "npu-ir-common/axis/label_text.h"

namespace npu_ir_common {

namespace {

const AxisTag::variant& tag_variant(const AxisTag& tag) { return tag; }

// The suffix is appended without looking at the present ending, so "x/f" with "/f" gives "x/f/f".
std::optional<AxisTag> with_suffix(const AxisTag& tag, std::string_view suffix) {
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return std::nullopt;
  return with_label(tag, AxisTagLabel::owned(fmt::format("{}{}", label->text(), suffix)));
}

bool has_suffix(const AxisTag& tag, std::string_view suffix) {
  const AxisTagLabel* label = tag.find_label();
  return label != nullptr && label->text().size() > 1 && label->text().ends_with(suffix);
}

// base_label returns a view into the label's own text, so the cut text is copied into an owned
// label that no longer depends on the argument.
AxisTagLabel base_of(const AxisTagLabel& label) { return AxisTagLabel::owned(std::string(base_label(label.text()))); }

// The tag with its stride (integer or symbolic) replaced; unlabelled tags are copied.
AxisTag restrided(const AxisTag& tag, const AxisTagLabel& label, uint64_t stride) {
  // A LabelTag has no stride to replace: it takes the new label and the stride argument is
  // dropped. truncate_label relies on this to turn Label "x/o" into Label "x".
  return std::visit(
      base::Overloaded{[&](const LabelStrideTag&) { return AxisTag::label_stride(label, stride); },
                       [&](const LabelSymbolicStrideTag&) {
                         return AxisTag::label_symbolic_stride(label, SymExpr::from_size(stride));
                       },
                       [&](const SparseLabelStrideTag& t) {
                         return AxisTag::sparse_label_stride(t.inner->sparse_axis, label, stride);
                       },
                       [&](const LabelTag&) { return AxisTag(LabelTag{label}); }, [&](const auto&) { return tag; }},
      tag_variant(tag));
}

}  // namespace

std::optional<AxisTag> with_label(const AxisTag& tag, AxisTagLabel label) {
  // The lambdas capture the label by reference and move from it; this is sound because std::visit
  // runs exactly one of them.
  return std::visit(
      base::Overloaded{[&](const LabelTag&) -> std::optional<AxisTag> { return LabelTag{std::move(label)}; },
                       [&](const LabelStrideTag& t) -> std::optional<AxisTag> {
                         return AxisTag::label_stride(std::move(label), t.stride);
                       },
                       [&](const LabelSymbolicStrideTag& t) -> std::optional<AxisTag> {
                         return AxisTag::label_symbolic_stride(std::move(label), t.inner.stride);
                       },
                       [&](const SparseLabelStrideTag& t) -> std::optional<AxisTag> {
                         return AxisTag::sparse_label_stride(t.inner->sparse_axis, std::move(label), t.inner->stride);
                       },
                       [](const auto&) -> std::optional<AxisTag> { return std::nullopt; }},
      tag_variant(tag));
}

std::optional<AxisTag> with_f_suffix(const AxisTag& tag) { return with_suffix(tag, "/f"); }
std::optional<AxisTag> with_w_suffix(const AxisTag& tag) { return with_suffix(tag, "/w"); }
bool has_f_suffix(const AxisTag& tag) { return has_suffix(tag, "/f"); }
bool has_w_suffix(const AxisTag& tag) { return has_suffix(tag, "/w"); }

AxisTag truncate_label(const AxisTag& tag) {
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return tag;
  // For example, LabelStride "x/f" with stride 4 becomes "x" with stride 1.
  return restrided(tag, base_of(*label), 1);
}

std::optional<AxisTag> with_stride(const AxisTag& tag, uint64_t stride) {
  const AxisTagLabel* label = tag.find_label();
  if (label == nullptr) return std::nullopt;
  // A plain label has to change variant to hold a stride, and its segments are cut on the way:
  // "x/o" with stride 4 becomes LabelStride "x" with 4. The other labelled variants keep their
  // whole text.
  if (std::holds_alternative<LabelTag>(tag)) return AxisTag::label_stride(base_of(*label), stride);
  return restrided(tag, *label, stride);
}

std::optional<AxisTag> merge(const AxisTag& outer, const AxisTag& inner) {
  // A none tag is neutral: the other side wins unchanged, and two none tags give none.
  if (inner.is_none()) return outer;
  if (outer.is_none()) return inner;
  if (const auto* o = std::get_if<LabelTag>(&outer)) {
    const auto* i = std::get_if<LabelTag>(&inner);
    if (i == nullptr) return std::nullopt;
    // Plain labels are joined with the outer text first, even when equal: "a" and "b" give "a+b".
    return AxisTag::new_label(fmt::format("{}+{}", o->inner.text(), i->inner.text()));
  }
  if (const auto* o = std::get_if<LabelStrideTag>(&outer)) {
    const auto* i = std::get_if<LabelStrideTag>(&inner);
    if (i == nullptr) return std::nullopt;
    // The merged axis steps like its finer part, so strides 8 and 2 give 2. Sizes are unknown
    // here; whether the axes really adjoin must be checked by the caller, as
    // StridedAxis::merge_outer does.
    if (o->label == i->label) return AxisTag::label_stride(o->label, std::min(o->stride, i->stride));
    // The two halves of a window split carry different labels and are joined by name, provided
    // their strides agree: "x/f" and "x/w" with stride 2 give "x/f+x/w" with stride 2.
    if (o->stride == i->stride && is_f_w_pair(o->label.text(), i->label.text())) {
      return AxisTag::label_stride(AxisTagLabel::owned(fmt::format("{}+{}", o->label.text(), i->label.text())),
                                   o->stride);
    }
    return std::nullopt;
  }
  if (const auto* o = std::get_if<SparseLabelStrideTag>(&outer)) {
    const auto* i = std::get_if<SparseLabelStrideTag>(&inner);
    // Both label and sparse axis must agree, since the result has room for one of each.
    if (i == nullptr || o->inner->label != i->inner->label || o->inner->sparse_axis != i->inner->sparse_axis) {
      return std::nullopt;
    }
    return AxisTag::sparse_label_stride(o->inner->sparse_axis, o->inner->label,
                                        std::min(o->inner->stride, i->inner->stride));
  }
  if ((outer.is_broadcast() && inner.is_broadcast()) || (outer.is_dummy() && inner.is_dummy())) return outer;
  return std::nullopt;
}

std::pair<AxisTag, AxisTag> split_outer_inner(const AxisTag& tag, uint64_t factor) {
  if (const auto* t = std::get_if<LabelTag>(&tag)) {
    return {AxisTag::new_label(fmt::format("{}/o", t->inner.text())),
            AxisTag::new_label(fmt::format("{}/i", t->inner.text()))};
  }
  // The inner axis keeps its stride and the outer one steps over the whole inner axis: stride 2
  // split by 4 gives outer 8 and inner 2. Dereferencing find_label relies on a tag with an integer
  // stride having a label.
  if (const std::optional<uint64_t> stride = tag.integer_stride()) {
    return {restrided(tag, *tag.find_label(), base::wrapping_mul(*stride, factor)), tag};
  }
  // Tags without an integer stride cannot express the factor, so both halves get the same tag.
  return {tag, tag};
}

}  // namespace npu_ir_common
