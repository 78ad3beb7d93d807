/*
 * Builds multi-shape axes from tags and tagged axes, prints them, and reads them from JSON. The
 * conversions visit the tag of the source axis and pass most cases on to new_axis or new_sym_axis,
 * so the stride checks sit in one place for each kind of size. Printing is recursive: an axis
 * prints its sub-shape or windows, and those print their axes in turn. Reading nests in the same
 * way and shares a per-thread depth counter, which bounds the recursion and tells the outermost
 * axis from the inner ones.
 */
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/json_read.h"
#include "base/overloaded.h"
#include "base/panic.h"

namespace npu_ir_common {

namespace {

// A bare LabelTag does not count, which is why from_axis turns one into a label stride of 1 before
// it calls new_axis.
bool has_label_stride(const AxisTag& tag) {
  return std::holds_alternative<LabelStrideTag>(tag) || std::holds_alternative<LabelSymbolicStrideTag>(tag) ||
         std::holds_alternative<SparseLabelStrideTag>(tag);
}

// Goes by the label text alone, whatever the kind of the axis. A tag without a label gives false.
bool is_hash_label(const AxisTag& tag) {
  const AxisTagLabel* label = tag.find_label();
  return label != nullptr && label->text() == "#";
}

fmt::appender format_labels(fmt::appender out, const std::vector<AxisTagLabel>& labels) {
  if (labels.empty()) return out;
  return fmt::format_to(out, "<{}>", fmt::join(labels, ", "));
}

// Packs and windows being read, on this thread.
thread_local std::size_t t_read_depth = 0;

// Ties the count to a scope, so that each return path of the reader, errors included, lowers it
// again. Copying is deleted because a copy would lower the count without having raised it.
struct ReadDepth {
  ReadDepth() { ++t_read_depth; }
  ~ReadDepth() { --t_read_depth; }
  ReadDepth(const ReadDepth&) = delete;
  ReadDepth& operator=(const ReadDepth&) = delete;
};

}  // namespace

fmt::appender format_display(fmt::appender out, const MultiShapeAxisKind& kind) {
  // Doubled braces print as single ones, so a packed stride of 4 gives "*{_4}". An Orig kind
  // matches neither test and prints nothing.
  if (const PackAliasKind* alias = kind.if_pack_alias()) return fmt::format_to(out, "*{{_{}}}", alias->packed_stride);
  if (kind.is_tile()) return fmt::format_to(out, "#");
  return out;
}

base::Result<OffsetAxis, base::Report> SymOffsetAxis::to_offset_axis() const {
  const uint64_t start = VL_TRY(offset.to_constant());
  return OffsetAxis{tag, start, VL_TRY(size.to_constant())};
}

fmt::appender format_display(fmt::appender out, const OffsetAxis& axis) {
  // The tag is left out because a Tile kind has already printed "#": a tile of size 4 reads "#=4".
  // The offset is not shown in this form, even when it is not 0.
  if (is_hash_label(axis.tag)) return fmt::format_to(out, "={}", axis.size);
  if (axis.offset == 0) return fmt::format_to(out, "{}={}", axis.tag, axis.size);
  return fmt::format_to(out, "{}=({},{})", axis.tag, axis.offset, axis.size);
}

fmt::appender format_display(fmt::appender out, const SymOffsetAxis& axis) {
  if (is_hash_label(axis.tag)) return fmt::format_to(out, "dyn_={}", axis.size);
  // Only an offset that is the constant 0 is left out; one that is still symbolic prints as the
  // pair.
  if (axis.offset.is_const(0)) return fmt::format_to(out, "dyn_{}={}", axis.tag, axis.size);
  return fmt::format_to(out, "dyn_{}=({},{})", axis.tag, axis.offset, axis.size);
}

// --- construction ------------------------------------------------------------------------

MultiShapeAxis MultiShapeAxis::new_axis(MultiShapeAxisKind kind, AxisTag tag, uint64_t offset, uint64_t size) {
  // A tag without an integer stride passes this test, since an empty optional never equals 0; the
  // label-stride test below then decides about it.
  if (tag.integer_stride() == uint64_t{0}) base::panic_assertion_failed("tag.stride() != 0");
  if (!has_label_stride(tag)) base::panic_assertion_failed("tag.has_label_stride()");
  return PlainAxis{std::move(kind), OffsetAxis{std::move(tag), offset, size}, {}};
}

MultiShapeAxis MultiShapeAxis::new_sym_axis(AxisTag tag, SymExpr size) {
  return SymbolicAxis{OrigKind{}, SymOffsetAxis{std::move(tag), SymExpr::constant(0), std::move(size)}, {}};
}

MultiShapeAxis MultiShapeAxis::new_sym_axis(AxisTagLabel label, const SymExpr& stride, SymExpr size) {
  // The stride becomes a plain number here, so the tag holds an integer stride even when it came
  // from a symbolic one; only the size stays symbolic.
  const uint64_t constant = stride.to_constant().value();
  if (constant == 0) base::panic_assertion_failed("stride != 0");
  return new_sym_axis(AxisTag::label_stride(std::move(label), constant), std::move(size));
}

MultiShapeAxis MultiShapeAxis::from_packed_tag(AxisTag tag, uint64_t factor, uint64_t offset, uint64_t size) {
  // The kind keeps the tag's own stride while the new tag gets the multiplied one: stride 4 with
  // factor 8 gives PackAlias {4} on a tag of stride 32. The old stride has to be kept because
  // label and packed stride together name the filed group.
  const uint64_t stride = tag.integer_stride().value_or(1);
  AxisTag packed = AxisTag::label_stride(tag.label(), base::strict_mul(stride, factor));
  return PlainAxis{PackAliasKind{stride}, OffsetAxis{std::move(packed), offset, size}, {}};
}

MultiShapeAxis MultiShapeAxis::pack_axes(std::vector<MultiShapeAxis> axes) {
  // With both paddings 0 the volume is just the product of the axis volumes, which is 1 for an
  // empty list.
  return PackAxis{SubShape{0, std::move(axes), 0}, {}};
}

MultiShapeAxis MultiShapeAxis::from_axis(AnonymKind origin, uint64_t position, const TaggedAxis& axis) {
  // Labelled cases keep the whole axis, offset 0 and the full size. The position matters only for
  // an unlabelled axis, where it goes into the made-up label.
  const auto orig = [&](AxisTag tag) { return new_axis(OrigKind{}, std::move(tag), 0, axis.size); };
  return std::visit(base::Overloaded{
                        [&](const NoneTag&) { return orig(AxisTag::anonym(origin, position)); },
                        [&](const LabelTag& tag) { return orig(AxisTag::label_stride(tag.inner, 1)); },
                        [&](const LabelStrideTag&) { return orig(axis.tag); },
                        [&](const SparseLabelStrideTag&) { return orig(axis.tag); },
                        [&](const BroadcastTag&) {
                          // The stride of 1 is there to satisfy new_axis, which refuses a tag
                          // without a label stride.
                          return new_axis(TileKind{}, AxisTag::label_stride(AxisTagLabel::shared("#"), 1), 0,
                                          axis.size);
                        },
                        [](const LabelSymbolicStrideTag&) -> MultiShapeAxis { base::panic_todo(); },
                        // One valid position followed by padding up to the size.
                        [&](const DummyTag&) { return compose(axis.size); },
                    },
                    static_cast<const AxisTag::variant&>(axis.tag));
}

MultiShapeAxis MultiShapeAxis::from_sym_axis(AnonymKind origin, uint64_t position, const DynamicTaggedAxis& axis) {
  // All labelled cases go through the overload that takes a stride, so its test for 0 covers
  // integer and symbolic strides alike. An integer stride is wrapped as an expression here and
  // unwrapped again there.
  const auto labelled = [&](AxisTagLabel label, const SymExpr& stride) {
    return new_sym_axis(std::move(label), stride, axis.size);
  };
  const SymExpr one = SymExpr::constant(1);
  return std::visit(base::Overloaded{
                        [&](const NoneTag&) { return new_sym_axis(AxisTag::anonym(origin, position), axis.size); },
                        [&](const LabelTag& tag) { return labelled(tag.inner, one); },
                        [&](const LabelStrideTag& tag) { return labelled(tag.label, SymExpr::from_size(tag.stride)); },
                        [&](const LabelSymbolicStrideTag& tag) { return labelled(tag.inner.label, tag.inner.stride); },
                        [](const SparseLabelStrideTag&) -> MultiShapeAxis {
                          base::panic_not_implemented("sparse_label_stride is not supported in axis of symbolic");
                        },
                        [](const BroadcastTag&) -> MultiShapeAxis {
                          base::panic_not_implemented("broadcast is not supported in axis of symbolic");
                        },
                        [](const DummyTag&) -> MultiShapeAxis {
                          base::panic_not_implemented("dummy axis is not supported in axis of symbolic");
                        },
                    },
                    static_cast<const AxisTag::variant&>(axis.tag));
}

// --- variants -------------------------------------------------------------------------------

const SubShape* MultiShapeAxis::if_sub_shape() const {
  // The pointer looks into the box this axis owns, so it must not be used after the axis is
  // destroyed or assigned another variant.
  const auto* pack = std::get_if<PackAxis>(this);
  return pack == nullptr ? nullptr : &*pack->sub_shape;
}

SubShape* MultiShapeAxis::if_sub_shape() {
  auto* pack = std::get_if<PackAxis>(this);
  return pack == nullptr ? nullptr : &*pack->sub_shape;
}

const UnSlideWindows* MultiShapeAxis::if_windows() const {
  const auto* unslide = std::get_if<UnSlideAxis>(this);
  return unslide == nullptr ? nullptr : &*unslide->windows;
}

const AliasList& MultiShapeAxis::aliases() const {
  // One generic lambda serves because each variant has an aliases field; a new variant needs one
  // too. The explicit return type matters: without it the lambda would return a copy, and the
  // caller would get a reference to a dead temporary.
  return std::visit([](const auto& axis) -> const AliasList& { return axis.aliases; },
                    static_cast<const variant&>(*this));
}

AliasList& MultiShapeAxis::aliases() {
  return std::visit([](auto& axis) -> AliasList& { return axis.aliases; }, static_cast<variant&>(*this));
}

// --- printed forms --------------------------------------------------------------------------

fmt::appender format_display(fmt::appender out, const MultiShapeAxis& axis) {
  out = format_labels(out, outer_alias_labels(axis.aliases()));
  out = std::visit(
      base::Overloaded{
          [&](const PlainAxis& plain) { return fmt::format_to(out, "{}{}", plain.kind, plain.axis); },
          [&](const PackAxis& pack) { return fmt::format_to(out, "{}", *pack.sub_shape); },
          [&](const UnSlideAxis& unslide) { return fmt::format_to(out, "$[{}]={}", *unslide.windows, axis.volume()); },
          [&](const SymbolicAxis& sym) { return fmt::format_to(out, "{}{}", sym.kind, sym.axis); },
      },
      static_cast<const MultiShapeAxis::variant&>(axis));
  return format_labels(out, inner_alias_labels(axis.aliases()));
}

std::string axes_text(std::span<const MultiShapeAxis> axes) { return fmt::format("[{}]", fmt::join(axes, ", ")); }

fmt::appender format_display(fmt::appender out, const SubShape& shape) {
  if (shape.lpad == 0 && shape.rpad == 0) return fmt::format_to(out, "{}={}", axes_text(shape.axes), shape.volume());
  // A side without padding prints neither its number nor its plus sign: axes h=2 and w=4 with only
  // a right padding of 3 give "[[h=2, w=4]+3]=11".
  const std::string lpad = shape.lpad == 0 ? "" : fmt::format("{}+", shape.lpad);
  const std::string rpad = shape.rpad == 0 ? "" : fmt::format("+{}", shape.rpad);
  return fmt::format_to(out, "[{}{}{}]={}", lpad, axes_text(shape.axes), rpad, shape.volume());
}

fmt::appender format_display(fmt::appender out, const UnSlideWindows& windows) {
  // The shorter list sets the count, so lists of unequal length are never indexed past their end;
  // the surplus entries are not printed.
  const std::size_t n = std::min(windows.axes.size(), windows.window_strides.size());
  for (std::size_t i = 0; i < n; ++i) {
    out = fmt::format_to(out, "{}({}:{})", i == 0 ? "" : "+", windows.axes[i], windows.window_strides[i]);
  }
  // The break is written even for no windows, and lands before the "]=" that the enclosing UnSlide
  // axis prints.
  return fmt::format_to(out, "\n");
}

// --- reading ---------------------------------------------------------------------------------

std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<MultiShapeAxis>,
                                                    MultiShapeAxis& axis) {
  // Must come before the test below, so that the count includes this axis: the outermost one reads
  // at depth 1.
  const ReadDepth depth;
  // Tested before descending, which keeps the recursion bounded on deeply nested input. Plain axes
  // count as well, so with a limit of 16 a plain axis may sit inside at most 15 packs.
  if (t_read_depth > kMaxAxisNesting) {
    return base::json::ReadError::message(fmt::format("multi-shape axes nest deeper than {} levels", kMaxAxisNesting));
  }
  if (std::optional<base::json::ReadError> error = base::json::read_by_rules_into(value, axis)) return error;
  // The measures are checked once, for the outermost axis, which covers the nested ones.
  if (t_read_depth == 1) {
    // The axis has already been filled in at this point, so a caller that gets an error must not
    // use its contents.
    if (auto checked = axis.check_measures(); !checked)
      return base::json::ReadError::message(checked.error().message());
  }
  return std::nullopt;
}

}  // namespace npu_ir_common
