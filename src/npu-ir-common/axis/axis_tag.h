// The tag of an axis: it names the axis so that axes of different shapes can be matched, and
// records how a named axis was derived (a stride inside the full axis it came from, a split, a
// merge, a sliding window, a broadcast).
//
// Seven variants, in this order (the order is part of the total order and of the hash):
//   None | Label {inner: label} | LabelStride {label, stride} |
//   LabelSymbolicStride {inner: {label, stride: SymExpr}} |
//   SparseLabelStride {inner: boxed {sparse_axis, label, stride}} | Broadcast | Dummy
// The stride of LabelStride and SparseLabelStride is a step counted in elements of the full
// axis that the label names (not the sparse axis's own stride).
//
// Text form ("{}"): None, Broadcast, Dummy; the label; label "_" stride; "sym_" label "_"
// expression; sparse axis "$" label "_" stride. The rendering ("{:?}") is the structural form.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/core.h>

#include "base/boxed.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/word_hash.h"
#include "npu-ir-common/axis/anonym_kind.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/axis/sparse_axis.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

struct NoneTag {
  friend auto operator<=>(const NoneTag&, const NoneTag&) = default;
};
VL_RECORD(NoneTag, "None")

struct LabelTag {
  AxisTagLabel inner;
  friend auto operator<=>(const LabelTag&, const LabelTag&) = default;
};
VL_RECORD(LabelTag, "Label", inner)

struct LabelStrideTag {
  AxisTagLabel label;
  uint64_t stride = 0;
  friend auto operator<=>(const LabelStrideTag&, const LabelStrideTag&) = default;
};
VL_RECORD(LabelStrideTag, "LabelStride", label, stride)

struct LabelSymbolicStride {
  AxisTagLabel label;
  SymExpr stride;
  friend bool operator==(const LabelSymbolicStride&, const LabelSymbolicStride&) = default;
  friend std::strong_ordering operator<=>(const LabelSymbolicStride&, const LabelSymbolicStride&) = default;
};
VL_RECORD(LabelSymbolicStride, "LabelSymbolicStride", label, stride)

struct LabelSymbolicStrideTag {
  LabelSymbolicStride inner;
  friend bool operator==(const LabelSymbolicStrideTag&, const LabelSymbolicStrideTag&) = default;
  friend std::strong_ordering operator<=>(const LabelSymbolicStrideTag&, const LabelSymbolicStrideTag&) = default;
};
VL_RECORD(LabelSymbolicStrideTag, "LabelSymbolicStride", inner)

struct SparseLabelStride {
  SparseAxis sparse_axis;
  AxisTagLabel label;
  uint64_t stride = 0;
  friend auto operator<=>(const SparseLabelStride&, const SparseLabelStride&) = default;
};
VL_RECORD(SparseLabelStride, "SparseLabelStride", sparse_axis, label, stride)

// Held in its own allocation so that the other variants stay small.
struct SparseLabelStrideTag {
  base::Boxed<SparseLabelStride> inner;
  friend bool operator==(const SparseLabelStrideTag&, const SparseLabelStrideTag&) = default;
  friend std::strong_ordering operator<=>(const SparseLabelStrideTag& a, const SparseLabelStrideTag& b) {
    return *a.inner <=> *b.inner;
  }
};
VL_RECORD(SparseLabelStrideTag, "SparseLabelStride", inner)

struct BroadcastTag {
  friend auto operator<=>(const BroadcastTag&, const BroadcastTag&) = default;
};
VL_RECORD(BroadcastTag, "Broadcast")

struct DummyTag {
  friend auto operator<=>(const DummyTag&, const DummyTag&) = default;
};
VL_RECORD(DummyTag, "Dummy")

struct AxisTag : std::variant<NoneTag, LabelTag, LabelStrideTag, LabelSymbolicStrideTag, SparseLabelStrideTag,
                              BroadcastTag, DummyTag> {
  using variant::variant;
  AxisTag() : variant(NoneTag{}) {}

  // A Label holding an owned copy of the text.
  static AxisTag new_label(std::string_view text) { return LabelTag{AxisTagLabel::owned(std::string(text))}; }
  static AxisTag label_stride(AxisTagLabel label, uint64_t stride) { return LabelStrideTag{std::move(label), stride}; }
  static AxisTag label_symbolic_stride(AxisTagLabel label, SymExpr stride) {
    return LabelSymbolicStrideTag{{std::move(label), std::move(stride)}};
  }
  static AxisTag sparse_label_stride(SparseAxis sparse_axis, AxisTagLabel label, uint64_t stride) {
    return SparseLabelStrideTag{SparseLabelStride{std::move(sparse_axis), std::move(label), stride}};
  }
  // LabelStride {"anonym" + origin text + "(" + number + ")", 1}.
  static AxisTag anonym(AnonymKind origin, uint64_t number);

  bool is_none() const { return std::holds_alternative<NoneTag>(*this); }
  bool is_broadcast() const { return std::holds_alternative<BroadcastTag>(*this); }
  bool is_dummy() const { return std::holds_alternative<DummyTag>(*this); }
  // Label, LabelStride, LabelSymbolicStride or SparseLabelStride.
  bool is_labelled() const { return find_label() != nullptr; }
  // LabelStride or SparseLabelStride: the variants with an integer stride.
  bool has_integer_stride() const { return integer_stride().has_value(); }

  // The label of a labelled tag, else null.
  const AxisTagLabel* find_label() const;
  // A copy of the label (a shared label stays shared); unlabelled tags are a broken invariant.
  AxisTagLabel label() const;
  // The stride of LabelStride and SparseLabelStride.
  std::optional<uint64_t> integer_stride() const;
  // The same; other variants are a broken invariant.
  uint64_t stride() const;
  // The integer stride, 1 for the variants without one.
  uint64_t integer_stride_or_one() const { return integer_stride().value_or(1); }
  // The expression of LabelSymbolicStride, or the integer stride as a constant.
  std::optional<SymExpr> symbolic_stride() const;

  VL_OUT_OF_LINE_SPECIAL_MEMBERS(AxisTag)
  friend bool operator==(const AxisTag& a, const AxisTag& b);
  // Variant order, then field by field in declaration order; texts bytewise.
  friend std::strong_ordering operator<=>(const AxisTag& a, const AxisTag& b);

  friend fmt::appender format_display(fmt::appender out, const AxisTag& tag);
  friend void hash_into(base::WordHasher& hasher, const AxisTag& tag);
  // The generic rendering and reading, compiled once (axis_tag.cpp) for the many records
  // that hold tags. The rendering hook is defined here, hidden, so that where the rendering is
  // instantiated it is no candidate for the variants, which convert to a tag.
  friend bool debug_fmt(base::DebugWriter& writer, const AxisTag& tag) { return render_rules(writer, tag); }
  static bool render_rules(base::DebugWriter& writer, const AxisTag& tag);
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<AxisTag>,
                                                             AxisTag& tag);
};

}  // namespace npu_ir_common
