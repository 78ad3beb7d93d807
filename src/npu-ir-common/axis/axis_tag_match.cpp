/*
 * Decides whether two axis tags describe related axes, with rules of differing strictness. Most
 * start from full equality or the variant kinds and then compare label texts, while continues_axis
 * also relates strides through the axis size. Texts are read through find_label only after the
 * kinds show that both tags have one.
 */
#include "npu-ir-common/axis/axis_tag_match.h"

#include "base/arith.h"
#include "npu-ir-common/axis/label_text.h"

namespace npu_ir_common {

namespace {

bool is_strided_label(const AxisTag& tag) { return tag.has_integer_stride(); }

template <class SameText>
bool same_label_by(const AxisTag& a, const AxisTag& b, SameText same_text) {
  // Equality comes first so that tags outside the two pairings below, such as equal symbolic
  // strides, still match.
  if (a == b) return true;
  const bool labels = std::holds_alternative<LabelTag>(a) && std::holds_alternative<LabelTag>(b);
  const bool strided = is_strided_label(a) && is_strided_label(b);
  return (labels || strided) && same_text(a.find_label()->text(), b.find_label()->text());
}

}  // namespace

bool has_same_label(const AxisTag& a, const AxisTag& b) {
  return same_label_by(a, b, [](std::string_view x, std::string_view y) { return x == y; });
}

bool has_same_base_label(const AxisTag& a, const AxisTag& b) {
  // Texts with '+' take part here, unlike in same_base_label: "a/f+a/w" has base "a".
  return same_label_by(a, b, [](std::string_view x, std::string_view y) { return base_label(x) == base_label(y); });
}

bool same_kind_and_label(const AxisTag& a, const AxisTag& b) {
  if (a == b) return true;
  // This refuses the mix of LabelStride and SparseLabelStride that has_same_label accepts.
  if (a.index() != b.index()) return false;
  // Segments after the base are ignored, so the "x/o" and "x/i" halves of a split match each
  // other.
  if (std::holds_alternative<LabelTag>(a)) return same_base_label(a.find_label()->text(), b.find_label()->text());
  return is_strided_label(a) && a.find_label()->text() == b.find_label()->text();
}

bool label_is_prefix_of(const AxisTag& a, const AxisTag& b) {
  const bool pairs =
      (std::holds_alternative<SparseLabelStrideTag>(a) && std::holds_alternative<SparseLabelStrideTag>(b)) ||
      (std::holds_alternative<LabelStrideTag>(a) && std::holds_alternative<LabelStrideTag>(b)) ||
      (std::holds_alternative<LabelTag>(a) &&
       (std::holds_alternative<LabelTag>(b) || std::holds_alternative<LabelStrideTag>(b)));
  return pairs && label_segments_prefix(a.find_label()->text(), b.find_label()->text());
}

bool continues_axis(const AxisTag& tag, const AxisTag& axis_tag, uint64_t axis_size) {
  if (std::holds_alternative<LabelTag>(tag) && std::holds_alternative<LabelTag>(axis_tag)) {
    return tag.find_label()->text() == axis_tag.find_label()->text();
  }
  const auto* outer = std::get_if<LabelStrideTag>(&tag);
  const auto* inner = std::get_if<LabelStrideTag>(&axis_tag);
  if (outer && inner) {
    // For example, an axis with tag stride 2 and size 4 is continued by the same label with stride
    // 8.
    return outer->label == inner->label && outer->stride == base::wrapping_mul(inner->stride, axis_size);
  }
  return tag == axis_tag;
}

}  // namespace npu_ir_common
