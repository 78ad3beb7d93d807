// One axis of a multi-part shape. Four variants, in this order:
//   Axis     {kind, axis: OffsetAxis {tag, offset, size}, aliases}: a window of `size`
//            positions from `offset` on the axis the tag names;
//   Pack     {sub_shape: SubShape {lpad, axes, rpad}, aliases}: inner axes packed into one,
//            with padding before and after (packs nest);
//   UnSlide  {windows: UnSlideWindows {axes, window_strides}, aliases}: the axes of a
//            sliding-window split folded back into one, the windows overlapping;
//   SymAxis  {kind, axis: SymOffsetAxis {tag, offset, size as SymExpr}, aliases}.
// The kind of a plain axis is Orig, PackAlias {packed_stride} (a part of a group filed in the
// shape's packing table) or Tile.
//
// Measures. The volume of an axis is the number of element positions it spans, padding
// included; its size (the valid size) leaves out the leading and trailing padding. They differ
// only for a Pack. Inside a sub-shape the stride of an axis is the product of the volumes of
// the axes after it. A read axis has measures that fit 64 bits (the reader checks them); an
// axis built in code whose measures overflow is a broken invariant.
//
// Printed forms: "<outer labels>" body "<inner labels>", where the body is the sub-shape of a
// Pack ([1+[h=2, w=4]+3]=12), "$[" windows "]=" volume for an UnSlide, and the kind mark ("",
// "*{_p}", "#") and the axis (tag "=" size, or tag "=(" offset "," size ")"; "=" size for the
// label "#") for Axis and SymAxis (the latter with "dyn_" before the tag).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/boxed.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/anonym_kind.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/multi/axis_alias.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

// --- kinds of plain axes -----------------------------------------------------------------

struct OrigKind {
  friend bool operator==(const OrigKind&, const OrigKind&) = default;
};
VL_RECORD(OrigKind, "Orig")

struct PackAliasKind {
  uint64_t packed_stride = 0;
  friend bool operator==(const PackAliasKind&, const PackAliasKind&) = default;
};
VL_RECORD(PackAliasKind, "PackAlias", packed_stride)

struct TileKind {
  friend bool operator==(const TileKind&, const TileKind&) = default;
};
VL_RECORD(TileKind, "Tile")

struct MultiShapeAxisKind : std::variant<OrigKind, PackAliasKind, TileKind> {
  using variant::variant;
  MultiShapeAxisKind() : variant(OrigKind{}) {}

  bool is_tile() const { return std::holds_alternative<TileKind>(*this); }
  const PackAliasKind* if_pack_alias() const { return std::get_if<PackAliasKind>(this); }

  friend bool operator==(const MultiShapeAxisKind& a, const MultiShapeAxisKind& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
  // The kind mark: nothing, "*{_" stride "}", "#".
  friend fmt::appender format_display(fmt::appender out, const MultiShapeAxisKind& kind);
};

// --- the records ---------------------------------------------------------------------------

struct OffsetAxis {
  AxisTag tag;
  uint64_t offset = 0;
  uint64_t size = 0;

  friend bool operator==(const OffsetAxis&, const OffsetAxis&) = default;
  friend fmt::appender format_display(fmt::appender out, const OffsetAxis& axis);
};
VL_RECORD(OffsetAxis, "OffsetAxis", tag, offset, size)

struct SymOffsetAxis {
  AxisTag tag;
  SymExpr offset;
  SymExpr size;

  // The tag with the constant offset and size (the offset evaluated first): "SymExpr is not a
  // constant", or the integer conversion error for a negative constant.
  base::Result<OffsetAxis, base::Report> to_offset_axis() const;

  friend bool operator==(const SymOffsetAxis&, const SymOffsetAxis&) = default;
  friend fmt::appender format_display(fmt::appender out, const SymOffsetAxis& axis);
};
VL_RECORD(SymOffsetAxis, "SymOffsetAxis", tag, offset, size)

struct SubShape;
struct Packing;
struct UnSlideWindows;

struct PlainAxis {
  MultiShapeAxisKind kind;
  OffsetAxis axis;
  AliasList aliases;
  friend bool operator==(const PlainAxis&, const PlainAxis&) = default;
};
VL_RECORD(PlainAxis, "Axis", kind, axis, aliases)

struct PackAxis {
  base::Boxed<SubShape> sub_shape;
  AliasList aliases;
  friend bool operator==(const PackAxis&, const PackAxis&) = default;
};
VL_RECORD(PackAxis, "Pack", sub_shape, aliases)

struct UnSlideAxis {
  base::Boxed<UnSlideWindows> windows;
  AliasList aliases;
  friend bool operator==(const UnSlideAxis&, const UnSlideAxis&) = default;
};
VL_RECORD(UnSlideAxis, "UnSlide", windows, aliases)

struct SymbolicAxis {
  MultiShapeAxisKind kind;
  SymOffsetAxis axis;
  AliasList aliases;
  friend bool operator==(const SymbolicAxis&, const SymbolicAxis&) = default;
};
VL_RECORD(SymbolicAxis, "SymAxis", kind, axis, aliases)

// How far packs and windows may nest in a read axis.
inline constexpr std::size_t kMaxAxisNesting = 16;

struct MultiShapeAxis : std::variant<PlainAxis, PackAxis, UnSlideAxis, SymbolicAxis> {
  using variant::variant;
  MultiShapeAxis() : variant(PlainAxis{}) {}

  // --- construction (new axes have no aliases) ------------------------------------------
  // Axis {kind, {tag, offset, size}}. A LabelStride or SparseLabelStride tag of stride 0, and
  // a tag without a label stride, are broken invariants.
  static MultiShapeAxis new_axis(MultiShapeAxisKind kind, AxisTag tag, uint64_t offset, uint64_t size);
  // SymAxis {Orig, {tag, 0, size}}; from a label and a stride, the tag LabelStride {label,
  // stride} (the stride a positive constant).
  static MultiShapeAxis new_sym_axis(AxisTag tag, SymExpr size);
  static MultiShapeAxis new_sym_axis(AxisTagLabel label, const SymExpr& stride, SymExpr size);
  // Axis {PackAlias {s}, {LabelStride {label, s * factor}, offset, size}}, s the tag's stride
  // (1 without one); a tag without a label is a broken invariant.
  static MultiShapeAxis from_packed_tag(AxisTag tag, uint64_t factor, uint64_t offset, uint64_t size);
  // An Orig axis of LabelStride {the tag's label, its stride (1 without one)}, offset 0; the
  // tag carries a label and no stride of 0.
  static MultiShapeAxis from_labelled_tag(const AxisTag& tag, uint64_t size);
  static MultiShapeAxis from_tagged_axis(TaggedAxis axis);
  // A Pack of the axes, without padding.
  static MultiShapeAxis pack_axes(std::vector<MultiShapeAxis> axes);
  // The axis that stands for a tagged axis: an Orig axis of a label-stride tag (an unlabelled
  // axis labelled anonym<origin>(<position>)), a Tile axis labelled "#" for Broadcast, the
  // placeholder compose(size) for Dummy (size not 0). Symbolic strides are not converted (a
  // broken invariant here).
  static MultiShapeAxis from_axis(AnonymKind origin, uint64_t position, const TaggedAxis& axis);
  // A SymAxis of a label-stride tag for an axis of symbolic size (an unlabelled axis labelled as
  // above); sparse, broadcast and dummy tags are broken invariants here.
  static MultiShapeAxis from_sym_axis(AnonymKind origin, uint64_t position, const DynamicTaggedAxis& axis);

  // --- variants ---------------------------------------------------------------------------
  bool is_pack() const { return std::holds_alternative<PackAxis>(*this); }
  bool is_unslide() const { return std::holds_alternative<UnSlideAxis>(*this); }
  const SubShape* if_sub_shape() const;
  SubShape* if_sub_shape();
  const UnSlideWindows* if_windows() const;
  const AliasList& aliases() const;
  AliasList& aliases();

  // --- measures ---------------------------------------------------------------------------
  uint64_t size() const;
  uint64_t volume() const;
  // A Pack: the product of its sub-shape's axis volumes; other variants their size.
  uint64_t unpacked_volume() const;
  uint64_t leading_padding() const;
  SymExpr size_expr() const;
  SymExpr volume_expr() const;
  // The measures of the axis and everything inside it fit 64 bits, and every window axis of an
  // UnSlide has a stride and a non-zero volume; symbolic sizes that are not constants count
  // as 1.
  base::Result<void, base::Report> check_measures() const;
  // The volume with symbolic sizes that are not constants counted as 1, as check_measures
  // counts them: a bound for an axis read from the IR, whose sizes may be known only at run
  // time. Its faults stop as those of volume() do.
  uint64_t volume_counting_symbols_as_one() const;

  // --- accessors -----------------------------------------------------------------------
  // The plain Axis reached through packs of exactly one axis.
  std::optional<std::pair<const MultiShapeAxisKind*, const OffsetAxis*>> base_axis() const;
  std::optional<std::pair<MultiShapeAxisKind*, OffsetAxis*>> base_axis();
  // The size field of that axis; "cannot get mutable valid_size" without one.
  uint64_t& valid_size_mut();
  // The plain axis the axis stands for: a Pack of several axes as its group tag over its
  // volume, an UnSlide as the merged tags of its windows over its volume.
  OffsetAxis to_axis() const;
  AxisTag tag() const;
  // The same tag without the check that a group or window tag carries a label stride.
  AxisTag tag_unchecked() const;
  AxisTagLabel label() const;
  uint64_t offset() const;
  // The stride of a LabelStride or SparseLabelStride tag of to_axis, else 1.
  uint64_t label_stride() const;
  bool is_trivial() const;
  bool is_padded() const;
  bool is_fully_packed() const;

  // --- tagged forms ----------------------------------------------------------------------
  // Broadcast for a Tile axis labelled "#", Dummy for a fully packed Pack, a SymAxis's own
  // tag, else the tag of to_axis.
  AxisTag representative_tag() const;
  TaggedAxis to_tagged_axis() const;  // size: the volume
  DynamicTaggedAxis to_dynamic_tagged_axis() const;
  TaggedAxis to_sized_tagged_axis() const;   // size: the valid size
  TaggedAxis to_packed_tagged_axis() const;  // the volume for a fully packed Pack
  // A PackAlias Axis or SymAxis of the key's label and stride (1 without one), or a Pack or
  // UnSlide with such an axis inside.
  bool is_pack_alias_of(const AxisTag& key) const;

  // --- slicing, padding and striding (packing: the owning shape's table, or none) -------
  // Keeps the window [offset_diff, offset_diff + size) of the axis's positions (positions asked
  // past the end: a plain axis keeps what it has, a Pack grows its right padding). A window that
  // cuts across packed axes packs them into a PackAlias axis filed in `packing`. On an error the
  // axis may be partly rewritten and is to be dropped.
  base::Result<void, base::Report> slice(Packing* packing, uint64_t offset_diff, uint64_t size);
  // Padding before and after; a plain axis is packed first.
  void pad(uint64_t lpad, uint64_t rpad);
  void pad_left(uint64_t n);
  // Right padding up to a multiple of `alignment` (not 0).
  void align_volume(uint64_t alignment);
  // A Pack of one axis (one of the two without aliases) dissolves into that axis, its padding
  // moved onto the axis.
  void flatten();
  // A Pack of volume n with one valid position: {0, [], n - 1}; n is not 0.
  static MultiShapeAxis compose(uint64_t n);
  // Keeps every step-th position; gives the axes the stride steps over, outermost first.
  base::Result<std::vector<MultiShapeAxis>, base::Report> stride(Packing* packing, uint64_t step);
  // The axes packed, sliced to (step * start, step * size), strided by step and flattened.
  static MultiShapeAxis slice_and_stride(std::vector<MultiShapeAxis> axes, Packing* packing, uint64_t step,
                                         uint64_t start, uint64_t size);

  // --- packing queries (the groups filed in a shape's packing table) ---------------------
  // LabelStride {label, packed_stride} of the PackAlias axis under this one, or none.
  std::optional<AxisTag> packed_group_tag() const;
  // The PackAlias axis under this one ends at or past the valid end of its filed group.
  bool reaches_group_end(const Packing& packing) const;
  // The tags the axis stands for with filed groups resolved, and its valid size; a table whose
  // groups refer to each other in a cycle is an error.
  base::Result<std::pair<std::vector<AxisTag>, uint64_t>, base::Report> packed_tags(const Packing& packing) const;
  // Plain and symbolic axes (also inside) whose tag is filed become PackAlias {the key's stride}.
  void mark_packed_aliases(const Packing& packing);

  // --- folding -----------------------------------------------------------------------------
  // Merges the inner neighbour into this axis when the two can be one axis (trivial parts, two
  // parts of one labelled axis, an axis absorbed by a pack); gives it back otherwise.
  std::optional<MultiShapeAxis> merge(MultiShapeAxis inner);
  // A pack with no padding inside its valid range, or without named aliases, dissolved into its
  // axes (peeling inner axes whose volume divides the padding); other axes as they are.
  std::vector<MultiShapeAxis> unpack() &&;
  // The canonical form: a PackAlias axis covering its whole filed group becomes the group
  // (the entry leaves the table), packs fold their axes, windows that step over whole inner
  // windows are packed, single-axis packs flatten.
  void normalize(Packing* packing);

  // --- splitting ---------------------------------------------------------------------------
  // Cuts the axis into an outer part of volume V / inner_size, given back, and an inner part of
  // volume inner_size left in place; Outer aliases follow the outer part, Inner aliases the
  // inner one. The labels are removed first; the optional labels connect the two parts.
  base::Result<MultiShapeAxis, base::Report> split(uint64_t inner_size, Packing* packing,
                                                   std::span<const AxisTagLabel> labels,
                                                   std::optional<AxisTagLabel> outer_label,
                                                   std::optional<AxisTagLabel> inner_label);
  // A pack whose right padding is a multiple of its valid extent split into repeats of that
  // extent: [outer, the axis], or [the axis].
  base::Result<std::vector<MultiShapeAxis>, base::Report> expand_padding(Packing* packing) &&;
  // Moves padding along a carry counted in positions of `stride` (not 0); gives the part of the
  // carry consumed here.
  uint64_t rebalance_padding(uint64_t& carry, uint64_t stride);

  // --- aliases: named aliases are kept sorted, each once; markers are appended ----------
  void sort_aliases();
  MultiShapeAxis with_outer_alias(AxisTagLabel label) &&;
  MultiShapeAxis with_inner_alias(AxisTagLabel label) &&;
  MultiShapeAxis with_alias(AxisTagLabel label) &&;
  void add_alias(AxisTagLabel label);
  MultiShapeAxis with_outer_aliases_of(const MultiShapeAxis& other) &&;
  MultiShapeAxis with_inner_aliases_of(const MultiShapeAxis& other) &&;
  // Here and in every axis packed inside (windows are never visited).
  void remove_alias(std::string_view text);
  void clear_aliases();
  void set_unnamed_outer(bool present);
  MultiShapeAxis with_unnamed_inner(bool present) &&;
  MultiShapeAxis with_unnamed_aliases(bool present) &&;
  void set_unnamed_aliases_deep(bool present);
  bool has_unnamed_inner() const;
  // Some alias carries the text; with `deep`, also an axis packed inside.
  bool has_alias(std::string_view text, bool deep) const;

  friend bool operator==(const MultiShapeAxis& a, const MultiShapeAxis& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
  friend fmt::appender format_display(fmt::appender out, const MultiShapeAxis& axis);
  // The variant by its name; packs and windows nested deeper than kMaxAxisNesting, and
  // measures beyond 64 bits, are refused.
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                             base::json::Tag<MultiShapeAxis>, MultiShapeAxis& axis);
};

struct SubShape {
  uint64_t lpad = 0;
  std::vector<MultiShapeAxis> axes;
  uint64_t rpad = 0;

  uint64_t leading_padding() const;
  uint64_t trailing_padding() const;
  // lpad + rpad + the product of the axis volumes (1 for none).
  uint64_t volume() const;
  // An axis taken in as the single axis of a pack of packed axes only, or merged into the one
  // axis held; gives it back otherwise.
  std::optional<MultiShapeAxis> absorb(MultiShapeAxis inner);
  // Normalises, unpacks, drops trivial axes and merges neighbours; the paddings stay.
  void fold(Packing* packing);
  // The window [left, left + size) taken from the paddings first, the rest carried into the axes.
  base::Result<void, base::Report> slice(Packing* packing, uint64_t left, uint64_t size);

  friend bool operator==(const SubShape&, const SubShape&) = default;
  // [lpad+[axes]+rpad]=volume, the paddings only when not 0.
  friend fmt::appender format_display(fmt::appender out, const SubShape& shape);
};
VL_RECORD(SubShape, "SubShape", lpad, axes, rpad)

struct UnSlideWindows {
  std::vector<MultiShapeAxis> axes;
  std::vector<uint64_t> window_strides;

  friend bool operator==(const UnSlideWindows&, const UnSlideWindows&) = default;
  // (axis:stride)+(axis:stride) and a line break.
  friend fmt::appender format_display(fmt::appender out, const UnSlideWindows& windows);
};
VL_RECORD(UnSlideWindows, "UnSlideWindows", axes, window_strides)

// --- lists of axes --------------------------------------------------------------------------

// Every axis fully packed (true for none).
bool all_packed(std::span<const MultiShapeAxis> axes);
// The tag that names the axes as one packed group: LabelStride {"[" + the tags of the axes
// that are not fully packed, joined by "," + "]", 1}, or {"dummy", 1} when none is left.
AxisTag group_tag(std::span<const MultiShapeAxis> axes);
// The window [offset, offset + size) of the positions of the axes (outermost first), carried
// inwards through the axes it is aligned to; `kept` are axes already kept, innermost first.
base::Result<std::vector<MultiShapeAxis>, base::Report> slice_axes(std::vector<MultiShapeAxis> axes,
                                                                   std::vector<MultiShapeAxis> kept, Packing* packing,
                                                                   uint64_t offset, uint64_t size);
// Strides the axes (outermost first) by step in place; gives the axes stepped over.
base::Result<std::vector<MultiShapeAxis>, base::Report> stride_axes(std::vector<MultiShapeAxis>& axes, Packing* packing,
                                                                    uint64_t step);
// The axes folded as the axes of a sub-shape without padding.
std::vector<MultiShapeAxis> fold_axes(std::vector<MultiShapeAxis> axes, Packing* packing);
// fold_axes would give the axes back as they are and leave the packing table as it is: every
// axis plain (standing for no whole filed group) or a pack with a named alias that stays, none
// trivial, no two neighbours merging. A cheap check that may say false for axes that do fold
// unchanged, never true for axes that do not.
bool folds_unchanged(std::span<const MultiShapeAxis> axes, const Packing* packing);
// "[" the axes joined by ", " "]".
std::string axes_text(std::span<const MultiShapeAxis> axes);

}  // namespace npu_ir_common
