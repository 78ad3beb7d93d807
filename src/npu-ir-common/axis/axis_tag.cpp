#include "npu-ir-common/axis/axis_tag.h"

#include "base/debug.h"
#include "base/json_read.h"
#include "base/overloaded.h"
#include "base/panic.h"

namespace npu_ir_common {

namespace {

const AxisTag::variant& as_variant(const AxisTag& tag) { return tag; }

}  // namespace

VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(AxisTag)

bool operator==(const AxisTag& a, const AxisTag& b) { return as_variant(a) == as_variant(b); }

std::strong_ordering operator<=>(const AxisTag& a, const AxisTag& b) { return as_variant(a) <=> as_variant(b); }

AxisTag AxisTag::anonym(AnonymKind origin, uint64_t number) {
  return label_stride(AxisTagLabel::owned(fmt::format("anonym{}({})", anonym_text(origin), number)), 1);
}

const AxisTagLabel* AxisTag::find_label() const {
  return std::visit(
      base::Overloaded{[](const LabelTag& t) { return &t.inner; }, [](const LabelStrideTag& t) { return &t.label; },
                       [](const LabelSymbolicStrideTag& t) { return &t.inner.label; },
                       [](const SparseLabelStrideTag& t) { return &t.inner->label; },
                       [](const auto&) -> const AxisTagLabel* { return nullptr; }},
      as_variant(*this));
}

AxisTagLabel AxisTag::label() const {
  const AxisTagLabel* label = find_label();
  if (label == nullptr) base::panic_unwrap_none();
  return *label;
}

std::optional<uint64_t> AxisTag::integer_stride() const {
  if (const auto* t = std::get_if<LabelStrideTag>(this)) return t->stride;
  if (const auto* t = std::get_if<SparseLabelStrideTag>(this)) return t->inner->stride;
  return std::nullopt;
}

uint64_t AxisTag::stride() const {
  const std::optional<uint64_t> stride = integer_stride();
  if (!stride) base::panic_unwrap_none();
  return *stride;
}

std::optional<SymExpr> AxisTag::symbolic_stride() const {
  if (const auto* t = std::get_if<LabelSymbolicStrideTag>(this)) return t->inner.stride;
  if (const std::optional<uint64_t> stride = integer_stride()) return SymExpr::from_size(*stride);
  return std::nullopt;
}

fmt::appender format_display(fmt::appender out, const AxisTag& tag) {
  return std::visit(
      base::Overloaded{[&](const NoneTag&) { return fmt::format_to(out, "None"); },
                       [&](const LabelTag& t) { return fmt::format_to(out, "{}", t.inner.text()); },
                       [&](const LabelStrideTag& t) { return fmt::format_to(out, "{}_{}", t.label.text(), t.stride); },
                       [&](const LabelSymbolicStrideTag& t) {
                         return fmt::format_to(out, "sym_{}_{}", t.inner.label.text(), t.inner.stride);
                       },
                       [&](const SparseLabelStrideTag& t) {
                         return fmt::format_to(out, "{}${}_{}", t.inner->sparse_axis, t.inner->label.text(),
                                               t.inner->stride);
                       },
                       [&](const BroadcastTag&) { return fmt::format_to(out, "Broadcast"); },
                       [&](const DummyTag&) { return fmt::format_to(out, "Dummy"); }},
      as_variant(tag));
}

void hash_into(base::WordHasher& hasher, const AxisTag& tag) {
  hasher.write_word(tag.index());
  std::visit(base::Overloaded{[&](const LabelTag& t) { hash_into(hasher, t.inner); },
                              [&](const LabelStrideTag& t) {
                                hash_into(hasher, t.label);
                                hasher.write_word(t.stride);
                              },
                              [&](const LabelSymbolicStrideTag& t) {
                                hash_into(hasher, t.inner.label);
                                hash_into(hasher, t.inner.stride);
                              },
                              [&](const SparseLabelStrideTag& t) {
                                hash_into(hasher, t.inner->sparse_axis);
                                hash_into(hasher, t.inner->label);
                                hasher.write_word(t.inner->stride);
                              },
                              [](const auto&) {}},
             as_variant(tag));
}

bool AxisTag::render_rules(base::DebugWriter& writer, const AxisTag& tag) { return base::render_by_rules(writer, tag); }

std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<AxisTag>,
                                                    AxisTag& tag) {
  return base::json::read_by_rules_into(value, tag);
}

}  // namespace npu_ir_common
