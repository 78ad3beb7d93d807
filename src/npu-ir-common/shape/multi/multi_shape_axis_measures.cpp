// The measures of one multi-shape axis, its accessors and its tagged forms. The measures are
// computed in checked arithmetic once: the public ones stop on a fault (a broken invariant
// for an axis built in code), check_measures reports it (for an axis read from the IR).
#include <algorithm>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/axis/axis_tag_edit.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

namespace {

// Computes how many positions an axis spans with and without its padding, and derives tags from
// the axes nested in it. Measure walks the nested axes recursively and hands the first fault up as
// a value; a pack's size is its volume less the padding found at its two ends. The public measures
// pass the result through strict, which panics on a fault, while check_measures runs the same walk
// leniently and turns the fault into a report. The tagged forms pair a representative tag with one
// of these measures. Nothing is cached, so each call walks the axis again.
enum class Fault : uint8_t { AddOverflow, MulOverflow, EmptyWindow, UnpairedWindows };

using Measured = base::Result<uint64_t, Fault>;

// Symbolic sizes: evaluated (a size that is not a constant is a broken invariant), or, when
// checking an axis read from the IR, counted as 1.
enum class SymSizes : uint8_t { Evaluate, CountAsOne };

Measured add(uint64_t a, uint64_t b) {
  if (const std::optional<uint64_t> sum = base::checked_add(a, b)) return *sum;
  return base::unexpected(Fault::AddOverflow);
}

Measured mul(uint64_t a, uint64_t b) {
  if (const std::optional<uint64_t> product = base::checked_mul(a, b)) return *product;
  return base::unexpected(Fault::MulOverflow);
}

class Measure {
 public:
  explicit Measure(SymSizes sym) : sym_(sym) {}

  Measured size(const MultiShapeAxis& axis) const {
    // std::visit needs one return type for all alternatives, hence the explicit Measured on the
    // lambdas that return a plain number.
    return std::visit(base::Overloaded{
                          [](const PlainAxis& plain) -> Measured { return plain.axis.size; },
                          [&](const PackAxis& pack) -> Measured { return pack_size(*pack.sub_shape); },
                          [&](const UnSlideAxis& unslide) { return unslide_size(*unslide.windows); },
                          [&](const SymbolicAxis& sym) -> Measured {
                            // A size without a constant does not become a Fault: it is unwrapped
                            // right here, so strict never gets to see it.
                            if (sym_ == SymSizes::Evaluate) return sym.axis.size.to_constant().value();
                            return sym.axis.size.to_constant().value_or(1);
                          },
                      },
                      static_cast<const MultiShapeAxis::variant&>(axis));
  }

  Measured volume(const MultiShapeAxis& axis) const {
    if (const SubShape* sub = axis.if_sub_shape()) return sub_volume(*sub);
    return size(axis);
  }

  Measured axes_volume(std::span<const MultiShapeAxis> axes) const {
    uint64_t product = 1;
    // Factors are the volumes with inner padding included, and no axes give 1. They are multiplied
    // in order, so an overflow is reported even when a later volume is 0.
    for (const MultiShapeAxis& axis : axes) {
      const uint64_t factor = VL_TRY(volume(axis));
      product = VL_TRY(mul(product, factor));
    }
    return product;
  }

  // With lpad 1, axes of volume 2 and 3, and rpad 2, the volume is 1 + 2 + 2 * 3 = 9. A sub-shape
  // without axes still counts one position besides its pads.
  Measured sub_volume(const SubShape& sub) const {
    const uint64_t pads = VL_TRY(add(sub.lpad, sub.rpad));
    const uint64_t product = VL_TRY(axes_volume(sub.axes));
    return add(pads, product);
  }

  // The padding at the start (leading) or the end of a sub-shape: its own, plus that of the
  // packs of its leading run (the first axes of size at most 1 and the first one larger),
  // each times its stride.
  Measured padding(const SubShape& sub, bool leading) const {
    // Example: lpad 1, rpad 0, axes [pack {1, [2], 1}, plain 3]. The pack has volume 4 and size 2,
    // so the run ends at it, and its pads count with stride 3: leading is 1 + 1 * 3 = 4, trailing
    // 0 + 1 * 3 = 3. The volume is 1 + 4 * 3 = 13 and the size 13 - 4 - 3 = 6.
    uint64_t result = leading ? sub.lpad : sub.rpad;
    const std::size_t n = sub.axes.size();
    if (n == 0) return result;
    std::size_t run_end = 0;
    // Past an axis with more than one position, the padding of a further pack repeats between
    // those positions and no longer lies only at the ends, so the run stops there. The last axis
    // is never measured: it belongs to the run when all before it have size at most 1.
    while (run_end + 1 < n) {
      const uint64_t run_size = VL_TRY(size(sub.axes[run_end]));
      if (run_size > 1) break;
      ++run_end;
    }
    // The stride is the product of the volumes of the axes further in, so the walk has to go from
    // the innermost axis outwards, including the axes behind the run.
    uint64_t stride = 1;
    for (std::size_t i = n; i-- > 0;) {
      const MultiShapeAxis& axis = sub.axes[i];
      if (i <= run_end) {
        if (const SubShape* inner = axis.if_sub_shape()) {
          const uint64_t inner_padding = VL_TRY(padding(*inner, leading));
          const uint64_t scaled = VL_TRY(mul(inner_padding, stride));
          result = VL_TRY(add(result, scaled));
        }
      }
      // The outermost volume is left out because no axis remains that would use the stride;
      // multiplying it in could report an overflow for a padding that fits.
      if (i > 0) {
        const uint64_t axis_volume = VL_TRY(volume(axis));
        stride = VL_TRY(mul(stride, axis_volume));
      }
    }
    return result;
  }

  Measured pack_size(const SubShape& sub) const {
    // Agrees with the general path, where the volume lpad + rpad + 1 less both pads is 1, but
    // needs no addition that could overflow.
    if (sub.axes.empty()) return 1;
    // The size is not the product of the packed sizes: for [plain 2, pack {1, [2], 1}] the volume
    // is 8 and no padding lies in the leading run, so the size is 8, with the inner pads counted.
    const uint64_t whole = VL_TRY(sub_volume(sub));
    const uint64_t leading = VL_TRY(padding(sub, true));
    const uint64_t trailing = VL_TRY(padding(sub, false));
    return whole - leading - trailing;
  }

  // 1 + the sum of (volume - 1) * stride over the windows.
  Measured unslide_size(const UnSlideWindows& windows) const {
    // Must come first, since the loop indexes the strides by the position of the window axis.
    if (windows.axes.size() != windows.window_strides.size()) return base::unexpected(Fault::UnpairedWindows);
    uint64_t result = 1;
    for (std::size_t i = 0; i < windows.axes.size(); ++i) {
      const uint64_t window = VL_TRY(volume(windows.axes[i]));
      // Keeps window - 1 from wrapping around at 0. Windows of volume 3 and 2 with strides 1 and 4
      // give 1 + 2 * 1 + 1 * 4 = 7.
      if (window == 0) return base::unexpected(Fault::EmptyWindow);
      const uint64_t extent = VL_TRY(mul(window - 1, windows.window_strides[i]));
      result = VL_TRY(add(result, extent));
    }
    return result;
  }

 private:
  SymSizes sym_;
};

// Written to end the report of check_measures after its colon. Both overflows read the same there,
// while strict tells them apart.
std::string_view fault_text(Fault fault) {
  switch (fault) {
    case Fault::AddOverflow:
    case Fault::MulOverflow: return "its measures exceed 64 bits";
    case Fault::EmptyWindow: return "a window axis has volume 0";
    case Fault::UnpairedWindows: return "its window axes and window strides differ in number";
  }
  base::panic_unreachable();
}

// The value of a measure of an axis built in code, where a fault is a broken invariant.
uint64_t strict(Measured measured) {
  if (measured) return *measured;
  // The cases have no break; they rely on the panic functions not returning.
  switch (measured.error()) {
    case Fault::AddOverflow: base::panic_overflow("add");
    case Fault::MulOverflow: base::panic_overflow("multiply");
    case Fault::EmptyWindow: base::panic("kernel(0) > 0");
    case Fault::UnpairedWindows: base::panic(std::string(fault_text(Fault::UnpairedWindows)));
  }
  base::panic_unreachable();
}

const Measure kEvaluate{SymSizes::Evaluate};

// Used by to_axis for the tags it builds from packs and windows; tag_unchecked returns the same
// tags without this test.
AxisTag checked_label_stride(AxisTag tag) {
  if (!std::holds_alternative<LabelStrideTag>(tag) && !std::holds_alternative<LabelSymbolicStrideTag>(tag) &&
      !std::holds_alternative<SparseLabelStrideTag>(tag)) {
    base::panic_assertion_failed("tag.has_label_stride()");
  }
  return tag;
}

// The windows' tags merged, the first with itself first.
AxisTag merged_window_tags(const UnSlideWindows& windows, bool checked) {
  if (windows.axes.empty()) base::panic_index_out_of_bounds("0", "0");
  const auto window_tag = [&](const MultiShapeAxis& axis) {
    // Taken directly, because to_axis would have to unwrap a constant size just to reach the tag.
    if (std::holds_alternative<SymbolicAxis>(axis)) return std::get<SymbolicAxis>(axis).axis.tag;
    return checked ? axis.to_axis().tag : axis.tag_unchecked();
  };
  // The loop visits the first window again, so even a single window goes through one merge.
  // window_tags_merge repeats this pattern; the two must stay alike, or an axis that passes
  // check_measures could panic here.
  AxisTag merged = window_tag(windows.axes.front());
  for (const MultiShapeAxis& axis : windows.axes) {
    std::optional<AxisTag> next = merge(merged, window_tag(axis));
    if (!next) base::panic_unwrap_none();
    merged = std::move(*next);
  }
  return merged;
}

// The axis inside packs of exactly one axis.
template <class Axis>
Axis* through_single_packs(Axis* axis) {
  // Padding and aliases of the packs passed through are dropped. A pack with no axes or with
  // several ends the walk and is itself the result.
  while (const auto* sub = axis->if_sub_shape()) {
    if (sub->axes.size() != 1) return axis;
    // Fetched again through axis, not sub, which is const: this way the result is mutable exactly
    // when Axis is.
    axis = &axis->if_sub_shape()->axes.front();
  }
  return axis;
}

}  // namespace

// --- measures -------------------------------------------------------------------------------

uint64_t MultiShapeAxis::size() const { return strict(kEvaluate.size(*this)); }
uint64_t MultiShapeAxis::volume() const { return strict(kEvaluate.volume(*this)); }
// Does not need symbolic sizes to be constant: a pack of a non-constant symbol and a plain axis of
// size 4 gives 4. A symbol that does have a constant value counts with that value.
uint64_t MultiShapeAxis::volume_counting_symbols_as_one() const {
  return strict(Measure{SymSizes::CountAsOne}.volume(*this));
}

uint64_t MultiShapeAxis::unpacked_volume() const {
  // Leaves out this pack's own pads but keeps those of the packs inside: lpad 1, axes 2 and 3,
  // rpad 2 give 6 where volume gives 9.
  if (const SubShape* sub = if_sub_shape()) return strict(kEvaluate.axes_volume(sub->axes));
  return size();
}

uint64_t MultiShapeAxis::leading_padding() const {
  if (const SubShape* sub = if_sub_shape()) return sub->leading_padding();
  return 0;
}

// More than the field lpad, since the padding of packs in the leading run is added; the same holds
// for rpad below.
uint64_t SubShape::leading_padding() const { return strict(kEvaluate.padding(*this, true)); }
uint64_t SubShape::trailing_padding() const { return strict(kEvaluate.padding(*this, false)); }
uint64_t SubShape::volume() const { return strict(kEvaluate.sub_volume(*this)); }

SymExpr MultiShapeAxis::size_expr() const {
  if (const auto* sym = std::get_if<SymbolicAxis>(this)) return sym->axis.size;
  return SymExpr::from_size(size());
}

SymExpr MultiShapeAxis::volume_expr() const {
  const SubShape* sub = if_sub_shape();
  // Size plus both paddings equals volume for a pack, as in 6 + 3 + 4 = 13. A symbolic axis has no
  // sub-shape, so zeros are added and its size stays an expression. Callers test the result with
  // is_const(1), so it is simplified after each addition.
  SymExpr volume = SymExpr::binary(SymExprOp::Add, size_expr(), SymExpr::from_size(sub ? sub->trailing_padding() : 0));
  simplify(volume);
  volume = SymExpr::binary(SymExprOp::Add, std::move(volume), SymExpr::from_size(leading_padding()));
  simplify(volume);
  return volume;
}

namespace {

// Every UnSlide in the axis has window tags that merge into one tag (inner windows first).
bool window_tags_merge(const MultiShapeAxis& axis) {
  if (const SubShape* sub = axis.if_sub_shape())
    return std::all_of(sub->axes.begin(), sub->axes.end(), window_tags_merge);
  const UnSlideWindows* windows = axis.if_windows();
  if (windows == nullptr) return true;
  // Inner windows go first because tag_unchecked below panics on a nested UnSlide whose own tags
  // do not merge.
  if (!std::all_of(windows->axes.begin(), windows->axes.end(), window_tags_merge)) return false;
  if (windows->axes.empty()) return true;
  const auto window_tag = [](const MultiShapeAxis& window) {
    if (const auto* sym = std::get_if<SymbolicAxis>(&window)) return sym->axis.tag;
    return window.tag_unchecked();
  };
  std::optional<AxisTag> merged = window_tag(windows->axes.front());
  for (const MultiShapeAxis& window : windows->axes) {
    // Once a merge fails the optional stays empty, and the remaining windows are skipped.
    if (merged) merged = merge(*merged, window_tag(window));
  }
  return merged.has_value();
}

}  // namespace

base::Result<void, base::Report> MultiShapeAxis::check_measures() const {
  const Measure lenient{SymSizes::CountAsOne};
  Measured measured = lenient.volume(*this);
  // Needed besides the volume: only the size walks the padding of nested packs, which can overflow
  // separately. The tags are looked at only when both measures hold.
  if (measured) measured = lenient.size(*this);
  if (measured && !window_tags_merge(*this)) {
    return base::unexpected(base::Report(
        fmt::format("the multi-shape axis {} is malformed: its window tags do not merge", fmt::format("{:?}", *this))));
  }
  if (measured) return {};
  return base::unexpected(base::Report(fmt::format("the multi-shape axis {} is malformed: {}",
                                                   fmt::format("{:?}", *this), fault_text(measured.error()))));
}

// --- accessors -----------------------------------------------------------------------------

std::optional<std::pair<const MultiShapeAxisKind*, const OffsetAxis*>> MultiShapeAxis::base_axis() const {
  // Empty for a symbolic axis, an UnSlide, or a pack that does not narrow down to one plain axis.
  // The pointers lead into this axis and last only as long as it is left in place.
  const auto* plain = std::get_if<PlainAxis>(through_single_packs(this));
  if (plain == nullptr) return std::nullopt;
  return std::pair{&plain->kind, &plain->axis};
}

std::optional<std::pair<MultiShapeAxisKind*, OffsetAxis*>> MultiShapeAxis::base_axis() {
  auto* plain = std::get_if<PlainAxis>(through_single_packs(this));
  if (plain == nullptr) return std::nullopt;
  return std::pair{&plain->kind, &plain->axis};
}

uint64_t& MultiShapeAxis::valid_size_mut() {
  auto* plain = std::get_if<PlainAxis>(through_single_packs(this));
  if (plain == nullptr) base::panic("cannot get mutable valid_size");
  // The pads of the packs around it stay: in pack {1, [4], 1}, writing 3 takes the volume from 6
  // to 5.
  return plain->axis.size;
}

OffsetAxis MultiShapeAxis::to_axis() const {
  // Pads of single-axis packs are lost here: pack {1, [plain 4], 1} gives the plain axis with size
  // 4 and its own offset, whereas a pack of several axes gives its whole volume with offset 0.
  const MultiShapeAxis* axis = through_single_packs(this);
  return std::visit(
      base::Overloaded{
          [](const PlainAxis& plain) { return plain.axis; },
          [&](const PackAxis& pack) {
            return OffsetAxis{checked_label_stride(group_tag(pack.sub_shape->axes)), 0, pack.sub_shape->volume()};
          },
          [&](const UnSlideAxis& unslide) {
            return OffsetAxis{checked_label_stride(merged_window_tags(*unslide.windows, true)), 0, axis->volume()};
          },
          [](const SymbolicAxis& sym) { return sym.axis.to_offset_axis().value(); },
      },
      static_cast<const MultiShapeAxis::variant&>(*axis));
}

AxisTag MultiShapeAxis::tag() const {
  if (const auto* sym = std::get_if<SymbolicAxis>(this)) return sym->axis.tag;
  return to_axis().tag;
}

// Reads no sizes and accepts any kind of tag, but still panics when window tags do not merge.
AxisTag MultiShapeAxis::tag_unchecked() const {
  return std::visit(base::Overloaded{
                        [](const PlainAxis& plain) { return plain.axis.tag; },
                        [](const PackAxis& pack) { return group_tag(pack.sub_shape->axes); },
                        [](const UnSlideAxis& unslide) { return merged_window_tags(*unslide.windows, false); },
                        [](const SymbolicAxis& sym) { return sym.axis.tag; },
                    },
                    static_cast<const MultiShapeAxis::variant&>(*through_single_packs(this)));
}

AxisTagLabel MultiShapeAxis::label() const { return tag().label(); }
uint64_t MultiShapeAxis::offset() const { return to_axis().offset; }
// A tag without an integer stride counts as stride 1.
uint64_t MultiShapeAxis::label_stride() const { return to_axis().tag.integer_stride().value_or(1); }

bool MultiShapeAxis::is_trivial() const {
  // The symbolic case compares expressions, so a size that is not constant makes the axis
  // non-trivial instead of failing. The offset comes last because it goes through to_axis, which
  // is then reached only for unit axes.
  const bool unit_volume = std::holds_alternative<SymbolicAxis>(*this) ? volume_expr().is_const(1) : volume() == 1;
  return unit_volume && aliases().empty() && offset() == 0;
}

bool MultiShapeAxis::is_padded() const {
  // Sees padding at the ends only: [plain 2, pack {1, [2], 1}] has inner pads but counts as
  // unpadded.
  if (leading_padding() != 0) return true;
  const SubShape* sub = if_sub_shape();
  return sub != nullptr && sub->trailing_padding() != 0;
}

bool MultiShapeAxis::is_fully_packed() const {
  const SubShape* sub = if_sub_shape();
  // Recurses through all_packed and ends at a pack without axes, for which all_of is true. So pack
  // {2, [], 1} is fully packed, with volume 4, and a pack holding a plain axis is not.
  return sub != nullptr && all_packed(sub->axes);
}

bool all_packed(std::span<const MultiShapeAxis> axes) {
  return std::all_of(axes.begin(), axes.end(), [](const MultiShapeAxis& axis) { return axis.is_fully_packed(); });
}

AxisTag group_tag(std::span<const MultiShapeAxis> axes) {
  std::vector<AxisTag> tags;
  for (const MultiShapeAxis& axis : axes) {
    // Axes that are padding throughout add nothing to the label. The order of the others is part
    // of it, so swapping two axes with different tags gives another label.
    if (!axis.is_fully_packed()) tags.push_back(axis.tag_unchecked());
  }
  if (tags.empty()) return AxisTag::label_stride(AxisTagLabel::shared("dummy"), 1);
  return AxisTag::label_stride(AxisTagLabel::owned(fmt::format("[{}]", fmt::join(tags, ","))), 1);
}

// --- tagged forms ---------------------------------------------------------------------------

AxisTag MultiShapeAxis::representative_tag() const {
  // Tests this axis alone; a tile inside a single-axis pack falls through to its own tag below.
  if (const auto* plain = std::get_if<PlainAxis>(this); plain != nullptr && plain->kind.is_tile()) {
    const AxisTagLabel* label = plain->axis.tag.find_label();
    if (label != nullptr && label->text() == "#") return BroadcastTag{};
  }
  // Has to precede to_axis, which would give a label-stride tag with the dummy label instead.
  if (is_fully_packed()) return DummyTag{};
  if (const auto* sym = std::get_if<SymbolicAxis>(this)) return sym->axis.tag;
  return to_axis().tag;
}

TaggedAxis MultiShapeAxis::to_tagged_axis() const { return {representative_tag(), volume()}; }
DynamicTaggedAxis MultiShapeAxis::to_dynamic_tagged_axis() const { return {representative_tag(), volume_expr()}; }
TaggedAxis MultiShapeAxis::to_sized_tagged_axis() const { return {representative_tag(), size()}; }
TaggedAxis MultiShapeAxis::to_packed_tagged_axis() const {
  // For pack {1, [4], 1} this gives 4, like the size, while to_tagged_axis gives 6. For pack {2,
  // [], 1} the size would be only 1, so the volume 4 is used.
  return {representative_tag(), is_fully_packed() ? volume() : size()};
}

bool MultiShapeAxis::is_pack_alias_of(const AxisTag& key) const {
  const uint64_t key_stride = key.integer_stride().value_or(1);
  const auto aliases_key = [&](const MultiShapeAxisKind& kind, const AxisTag& tag) {
    const PackAliasKind* alias = kind.if_pack_alias();
    const AxisTagLabel* label = tag.find_label();
    // The key is compared with the packed stride of the alias, not with the stride in the axis's
    // own tag. Two tags without labels do not match.
    const AxisTagLabel* key_label = key.find_label();
    return alias != nullptr && alias->packed_stride == key_stride && label != nullptr && key_label != nullptr &&
           *label == *key_label;
  };
  // Searches windows as well as packs, at any depth, and one match is enough.
  const auto any_inside = [&](const std::vector<MultiShapeAxis>& axes) {
    return std::any_of(axes.begin(), axes.end(),
                       [&](const MultiShapeAxis& axis) { return axis.is_pack_alias_of(key); });
  };
  return std::visit(base::Overloaded{
                        [&](const PlainAxis& plain) { return aliases_key(plain.kind, plain.axis.tag); },
                        [&](const PackAxis& pack) { return any_inside(pack.sub_shape->axes); },
                        [&](const UnSlideAxis& unslide) { return any_inside(unslide.windows->axes); },
                        [&](const SymbolicAxis& sym) { return aliases_key(sym.kind, sym.axis.tag); },
                    },
                    static_cast<const variant&>(*this));
}

}  // namespace npu_ir_common
