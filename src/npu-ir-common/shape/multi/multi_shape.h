// The multi-part shape: how a tensor lies over the levels of the chip's memory system. Its
// axes are grouped by axis class (chip, cluster, split, partitioning, in-slice, the rows of the
// register file's MAC array, access), the classes kept in the order of their insertion, each
// class's axes outermost first. Packed groups that axes stand for are filed in the packing
// table under their tags.
//
// Stored as {"shape": [[class, [axes]], ...], "packing": {"map": [{"key": tag, "value": axis},
// ...]}, "tail_alignment": n, "calculation_buffer_config": "NoConfig"}. A class listed twice
// keeps its first position and its last axes; a tag listed twice in the packing table keeps
// its last axis. Printed (and rendered) as
//   [ Partitioning: [p=4] | InSlice: [h=3, w=8] ] (8), packing: [*C{_4} -> ...], calc_buffer: ..
// the packing and the calculation-buffer setting only when present.
//
// Two shapes are equal when their classes (in order, with equal axes) and their packing tables
// are; the tail alignment and the calculation-buffer setting take no part.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/core.h>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir_common {

class ElementType;
struct BufferShape;
struct StreamPackOptions;
struct StridedAxis;
struct StridedAxes;
struct StridedShape;
struct ShapeWithStride;

VL_ENUM_CLASS(CalculationBufferConfig, uint8_t, NoConfig, TileAsStrideZero)

inline fmt::appender format_display(fmt::appender out, CalculationBufferConfig config) {
  return fmt::format_to(out, "{}", base::reflect::enumerator_name(config));
}

// The memory a tensor lives in; printed in lower case ("dram" .. "vacc"), stored by name.
VL_ENUM_CLASS(MemoryKind, uint8_t, Dram, Spm, Sram, Trf, Vrf, Acc, VAcc)

fmt::appender format_display(fmt::appender out, MemoryKind kind);

// Axes by tag, in tag order.
class MultiShapeAxisMap {
 public:
  using Map = std::map<AxisTag, MultiShapeAxis>;

  const MultiShapeAxis* find(const AxisTag& tag) const;
  void insert_or_assign(AxisTag tag, MultiShapeAxis axis) { map_.insert_or_assign(std::move(tag), std::move(axis)); }
  // Removes the entry of the tag and gives its axis; none when absent.
  std::optional<MultiShapeAxis> take(const AxisTag& tag) {
    auto node = map_.extract(tag);
    if (node.empty()) return std::nullopt;
    return std::move(node.mapped());
  }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  Map::const_iterator begin() const { return map_.begin(); }
  Map::const_iterator end() const { return map_.end(); }

  friend bool operator==(const MultiShapeAxisMap&, const MultiShapeAxisMap&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const MultiShapeAxisMap& map);
  // An array of {"key": tag, "value": axis} objects: "key value pair" expected of another
  // element; an absent key or value is a missing field; a key without a label is refused
  // (packed groups are filed under labelled tags). The first bad element ends the read.
  friend base::Result<MultiShapeAxisMap, base::json::ReadError> read_json(const base::json::Value& value,
                                                                          base::json::Tag<MultiShapeAxisMap>);

 private:
  Map map_;
};

struct Packing {
  MultiShapeAxisMap map;

  // The key with the tag's label and the largest stride not above the tag's (1 for tags
  // without one); of equal strides the last in key order. The tag must carry a label.
  const AxisTag* find_by_label_stride(const AxisTag& tag) const;
  // Files the entry of the tag again when it is a pack of one axis: the entry leaves the table,
  // its axis is normalised and registered anew, and the new tag is given (or the register
  // error). None, and the table unchanged, for any other entry or a tag not filed.
  base::Result<std::optional<AxisTag>, base::Report> refresh_single_pack(const AxisTag& tag);

  friend bool operator==(const Packing&, const Packing&) = default;
};
VL_RECORD(Packing, "Packing", map)

struct ClassEntry {
  AxisClass axis_class = AxisClass::Chip;
  std::vector<MultiShapeAxis> axes;
  friend bool operator==(const ClassEntry&, const ClassEntry&) = default;
  // "InSlice: [h=3, w=8]".
  friend fmt::appender format_display(fmt::appender out, const ClassEntry& entry);
};
VL_RECORD(ClassEntry, "ClassEntry", axis_class, axes)

// The classes of a multi-part shape in the order of their insertion, each at most once.
class MultiShapeClasses {
 public:
  MultiShapeClasses() = default;
  MultiShapeClasses(std::initializer_list<ClassEntry> entries);

  const std::vector<MultiShapeAxis>* find(AxisClass axis_class) const;
  std::vector<MultiShapeAxis>* find(AxisClass axis_class);
  // A new class goes last; a present one keeps its position and takes the axes.
  void insert_or_assign(AxisClass axis_class, std::vector<MultiShapeAxis> axes);
  std::size_t size() const { return entries_.size(); }
  std::span<const ClassEntry> entries() const { return entries_; }
  std::span<ClassEntry> entries() { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

  friend bool operator==(const MultiShapeClasses&, const MultiShapeClasses&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const MultiShapeClasses& classes);
  // An array of [class, [axes]] pairs ("an array of length 2"; further items ignored).
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                             base::json::Tag<MultiShapeClasses>,
                                                             MultiShapeClasses& classes);

 private:
  std::vector<ClassEntry> entries_;
};

// An axis list inside a shape: a class's own list, a Pack's sub-shape or an UnSlide's windows.
using AxisListRef = std::variant<std::vector<MultiShapeAxis>*, SubShape*, UnSlideWindows*>;

// The volume a packed range of a class must hold; with `exact` the range's extent must be a
// multiple of it. Printed "Some((6, true))".
struct PackVolume {
  uint64_t volume = 1;
  bool exact = false;
  friend bool operator==(const PackVolume&, const PackVolume&) = default;
  friend fmt::appender format_display(fmt::appender out, const PackVolume& size);
};
VL_RECORD(PackVolume, "PackVolume", volume, exact)

// How a class is padded to an alignment: the whole class; `count` axes `skip` axes away from
// the inner end; `count` axes from position `start`; axis by axis, innermost first, to powers
// of two whose product is the alignment.
struct WholeClassAlignment {
  friend bool operator==(const WholeClassAlignment&, const WholeClassAlignment&) = default;
};
VL_RECORD(WholeClassAlignment, "WholeClass")
struct InnerRunAlignment {
  uint64_t skip = 0;
  uint64_t count = 0;
  friend bool operator==(const InnerRunAlignment&, const InnerRunAlignment&) = default;
};
VL_RECORD(InnerRunAlignment, "InnerRun", skip, count)
struct OuterRunAlignment {
  uint64_t start = 0;
  uint64_t count = 0;
  friend bool operator==(const OuterRunAlignment&, const OuterRunAlignment&) = default;
};
VL_RECORD(OuterRunAlignment, "OuterRun", start, count)
struct PowerOfTwoAxesAlignment {
  friend bool operator==(const PowerOfTwoAxesAlignment&, const PowerOfTwoAxesAlignment&) = default;
};
VL_RECORD(PowerOfTwoAxesAlignment, "PowerOfTwoAxes")
using ClassAlignment = std::variant<WholeClassAlignment, InnerRunAlignment, OuterRunAlignment, PowerOfTwoAxesAlignment>;

struct MultiShape {
  MultiShapeClasses shape;
  Packing packing;
  uint64_t tail_alignment = 8;
  CalculationBufferConfig calculation_buffer_config = CalculationBufferConfig::NoConfig;

  // --- classes and axes ------------------------------------------------------------------
  std::vector<AxisClass> classes() const;
  // Empty for a class the shape does not have.
  std::span<const MultiShapeAxis> axes_of_class(AxisClass axis_class) const;
  // "axis_class {} is not member of shape {}" for a class the shape does not have.
  base::Result<std::span<const MultiShapeAxis>, base::Report> class_axes(AxisClass axis_class) const;
  base::Result<std::vector<MultiShapeAxis>*, base::Report> class_axes_mut(AxisClass axis_class);
  // The axes of a class with the packing table their pack aliases refer to (the class_axes
  // error for a class the shape does not have).
  struct ClassShape {
    std::span<const MultiShapeAxis> axes;
    const Packing* packing;
  };
  base::Result<ClassShape, base::Report> class_shape(AxisClass axis_class) const;
  // Removes the axis at `position` of the InSlice class and gives it: the class_axes error
  // without that class; a position past its axes is a broken invariant.
  base::Result<MultiShapeAxis, base::Report> take_in_slice_axis(std::size_t position);
  // Removes the label from the aliases of every axis of the class that carries it (also inside
  // its packs), then drains the neighbourhood of each such axis, in ascending order of the
  // positions they had before. The class_axes error without the class (nothing changed); a
  // draining error ends the work with the aliases already removed.
  base::Result<void, base::Report> remove_alias(AxisClass axis_class, std::string_view label);
  // The top-level axes of all classes (a Pack counts once).
  std::size_t axis_count() const;
  // The leaf axes (packs replaced by their leaves, recursively) of the classes, in the order
  // of the list.
  std::vector<const MultiShapeAxis*> leaf_axes(std::span<const AxisClass> classes) const;
  std::vector<MultiShapeAxis*> leaf_axes_mut(std::span<const AxisClass> classes);
  // The leaf axis at a position over all classes in map order; a position past them is a
  // broken invariant.
  const MultiShapeAxis& axis_at(uint8_t position) const;
  MultiShapeAxis& axis_at_mut(uint8_t position);
  // The axis at a deep index: a position in the class, then positions inside packs and
  // windows. An empty index, a position past its list and a plain axis with positions left
  // are errors.
  base::Result<const MultiShapeAxis*, base::Report> find_axis_at_deep_index(AxisClass axis_class,
                                                                            std::span<const uint64_t> deep_index) const;
  base::Result<std::pair<MultiShapeAxis*, Packing*>, base::Report> axis_at_deep_index(
      AxisClass axis_class, std::span<const uint64_t> deep_index);
  // The sub-shape or windows of the Pack or UnSlide at the deep index; the class's own list for
  // an empty index.
  base::Result<AxisListRef, base::Report> sub_shape_at_deep_index_mut(AxisClass axis_class,
                                                                      std::span<const uint64_t> deep_index);
  // (deep index, axis list) of the class's list and every list inside its packs and windows,
  // in pre-order.
  std::vector<std::pair<std::vector<uint64_t>, const std::vector<MultiShapeAxis>*>> nested_axis_lists(
      AxisClass axis_class) const;

  // Where an alignment of `alignment` elements cuts the class: the first axis, from the
  // innermost, whose volume does not fit the alignment (with `strict`, does not fit below it),
  // its position, and the factor splitting it by which aligns the class.
  struct AlignedAxis {
    const MultiShapeAxis* axis;
    std::size_t position;
    uint64_t factor;
  };
  std::optional<AlignedAxis> aligned_inner_axes(AxisClass axis_class, uint64_t alignment, bool strict) const;
  bool is_partitioned() const;
  // The bytes of all element positions of the shape: two 4-bit elements a byte; the types
  // without a whole-byte size stop. An overflow is an error.
  base::Result<uint64_t, base::Report> size_in_bytes(const ElementType& element_type) const;
  // The volume of every top-level axis, classes in map order.
  std::vector<uint64_t> axis_volumes() const;

  // --- class queries and placement --------------------------------------------------------
  // Volumes are products of axis volumes (1 for an absent or empty class); a product beyond
  // 64 bits is an error.
  base::Result<uint64_t, base::Report> volume() const;
  base::Result<uint64_t, base::Report> volume_of_classes(AxisClass axis_class) const;
  base::Result<uint64_t, base::Report> in_slice_volume() const;
  base::Result<uint64_t, base::Report> chip_cluster_volume() const;
  // The product of the sizes of the class's plain Tile axes (symbolic ones do not count).
  base::Result<uint64_t, base::Report> tile_volume(AxisClass axis_class) const;
  // The product of the volumes of the axes after the innermost axis equal to `axis`; "cannot
  // find axis {}" when no axis of the class is equal.
  base::Result<uint64_t, base::Report> axis_stride(AxisClass axis_class, const MultiShapeAxis& axis) const;

  struct PositionedAxis {
    std::size_t position;
    const MultiShapeAxis* axis;
  };
  // The first axis, from the innermost, at which the running volume is a multiple of the
  // divisor; none without one. A divisor of 0 is an error.
  base::Result<std::optional<PositionedAxis>, base::Report> divisible_prefix(AxisClass axis_class,
                                                                             uint64_t divisor) const;
  // The first axis of volume other than 1, from the outermost, whose volume with the axes
  // inside it divides the value; none without one. An axis of volume 0 is an error.
  base::Result<std::optional<PositionedAxis>, base::Report> class_volume_split(AxisClass axis_class,
                                                                               uint64_t value) const;
  // The axis at `index` counted from the outermost, or from the innermost with `from_end`:
  // "i < shape.len() ({}) != true ({})" past the axes or for an absent class.
  base::Result<PositionedAxis, base::Report> axis_of_class_at(AxisClass axis_class, bool from_end,
                                                              std::size_t index) const;
  // The smallest volume of innermost InSlice axes that is a multiple of the tail alignment:
  // "tail_alignment aligned part not found" without one; a tail alignment of 0 is an error.
  base::Result<uint64_t, base::Report> tail_aligned_volume() const;
  // Some axis of some class is a pack alias of the tag.
  bool refers_to(const AxisTag& tag) const;
  // The axis becomes the outermost of the class / the axis at `index` (the class length
  // appends it); the class_axes error for an absent class. An index past the class length is
  // a broken invariant.
  base::Result<void, base::Report> push_front_axis(AxisClass axis_class, MultiShapeAxis axis);
  base::Result<void, base::Report> insert_axis(AxisClass axis_class, std::size_t index, MultiShapeAxis axis);

  // --- class packing ------------------------------------------------------------------------
  // Where a tag lies in a class: its parts (positions and axes, outermost first), and how many
  // positions of the innermost part one step of the tag spans.
  struct LocatedTag {
    std::vector<PositionedAxis> parts;
    uint64_t ratio = 1;
  };
  std::optional<LocatedTag> locate_tag(AxisClass axis_class, const AxisTag& tag) const;
  // Where each of the tags lies, in order: "cannot find tag {}" for the first one the class
  // does not hold (an empty list looks at nothing).
  base::Result<std::vector<LocatedTag>, base::Report> find_tags_in_class(AxisClass axis_class,
                                                                         std::span<const AxisTag> tags) const;
  // Packs the run of class axes that the tags (outermost first) lie on into one axis that
  // carries `name` as Outer and Inner alias, files what it packs in the packing table and
  // gives that axis. On an error the class keeps the steps made before it.
  base::Result<const MultiShapeAxis*, base::Report> pack_range(AxisClass axis_class, std::vector<AxisTag> tags,
                                                               AxisTagLabel name, PackVolume custom_size);
  // Splits the axis at `position` (inside the class) into an outer part inserted before it and
  // an inner part of volume `inner_size` in place (MultiShapeAxis::split).
  base::Result<void, base::Report> split_axis_at(AxisClass axis_class, std::size_t position, uint64_t inner_size,
                                                 std::span<const AxisTagLabel> labels,
                                                 std::optional<AxisTagLabel> outer_label,
                                                 std::optional<AxisTagLabel> inner_label);
  // The first axis of the class whose own aliases carry the label text; none, or "cannot find
  // {}" from the find form.
  std::optional<PositionedAxis> position_of_alias(AxisClass axis_class, std::string_view label) const;
  base::Result<PositionedAxis, base::Report> find_axis_with_alias(AxisClass axis_class, std::string_view label) const;
  // The same searching packed axes too, for changing the axis with the packing table.
  struct FoundAxis {
    MultiShapeAxis* axis;
    std::size_t position;
    Packing* packing;
  };
  base::Result<FoundAxis, base::Report> find_axis_with_alias_deep(AxisClass axis_class, std::string_view label);

  // --- class alignment ----------------------------------------------------------------------
  // Pads the class to the alignment (mode: ClassAlignment). An alignment of 0 and run bounds
  // past the class are errors; PowerOfTwoAxes wants a power of two.
  base::Result<void, base::Report> align_class(AxisClass axis_class, const ClassAlignment& mode, uint64_t alignment);
  // Replaces the `count` axes at `start` (`after` axes follow them) by one pack padded to a
  // multiple of the alignment.
  static base::Result<void, base::Report> pack_aligned_run(Packing& packing, std::vector<MultiShapeAxis>& axes,
                                                           std::size_t start, std::size_t count, std::size_t after,
                                                           uint64_t alignment);

  // --- conversions --------------------------------------------------------------------------
  // The five-part buffer shape: the classes validated and expanded; Chip, Cluster and
  // Partitioning as the first three parts; TrfMacRows, then the in-slice axes outside the tail,
  // as the in-slice part; the innermost in-slice axes that reach the tail alignment as the tail.
  // The buffer shape must agree with the configuration (its error carries the printed buffer
  // shape). A tail alignment of 0 and an expansion that fails are errors.
  base::Result<BufferShape, base::Report> to_buffer_shape() &&;

  // --- stream packing -----------------------------------------------------------------------
  // Where each element of `stream` lies in `ram`, walked in stream order: the stream's packed
  // groups are packed in the ram first, then both are flattened into access records, aligned and
  // checked; each stream record becomes one axis whose memory step is found among the ram
  // records. A write projection that reaches past the ram's volume is an error.
  static base::Result<StridedAxes, base::Report> stream_pack(MultiShape ram, const MultiShape& stream,
                                                             const StreamPackOptions& options);
  // stream_pack over one class of both shapes, the class's base stride 1.
  static base::Result<StridedAxes, base::Report> stream_pack_class(MultiShape ram, const MultiShape& stream,
                                                                   AxisClass axis_class, uint64_t unit,
                                                                   bool write_projection = false);
  // The class in its own layout, packs of packs only standing as plain axes.
  base::Result<StridedAxes, base::Report> self_projection(AxisClass axis_class) const;
  // The sizes and strides (one per projected axis) and the element offset of the shape
  // projected onto itself; with `trim_padding` the packs dissolved and the trailing padding left
  // out. A negative offset is an error.
  base::Result<std::pair<ShapeWithStride, uint64_t>, base::Report> to_shape_with_stride(bool trim_padding) const;

  // --- aliases and the packing table -----------------------------------------------------
  // Every axis, and every axis packed in it, holds both markers.
  MultiShape with_anonymous_aliases() &&;
  // The keys of the packing table that no axis of any class is a pack alias of.
  std::vector<AxisTag> orphan_packing_tags() const;
  // Files the axis under its tag (tag_unchecked) and gives the tag. A tag already filed with
  // another axis is the error "prev ({}) != &sub_shape ({})" and changes nothing.
  static base::Result<AxisTag, base::Report> register_packing(Packing& packing, MultiShapeAxis axis);

  // --- building and class-wide rewrites --------------------------------------------------
  // A shape of the classes in order (a class given twice keeps its first position and its
  // last axes), every class refolded; tail alignment 8.
  static MultiShape from_class_axes(std::vector<ClassEntry> entries);
  // The same after giving every axis, and every axis packed in it, both unnamed markers.
  static MultiShape from_class_axes_marked(std::vector<ClassEntry> entries);
  // One class of the axes (from_axis, positions from 0), unmarked when `unmarked`; tail
  // alignment 1.
  static MultiShape from_axes(std::span<const TaggedAxis> axes, AxisClass axis_class, bool unmarked);
  static MultiShape from_sym_axes(std::span<const DynamicTaggedAxis> axes, AxisClass axis_class, bool unmarked);
  // The five parts of a buffer shape as classes: Chip and Cluster (only with at least two chips,
  // clusters in the configuration), Partitioning, InSlice; the chip, cluster and partitioning
  // axes widened to a power of two, the tail axes packed into one innermost InSlice axis padded
  // to a multiple of the tail alignment. Volumes beyond 64 bits are an error.
  static base::Result<MultiShape, base::Report> from_buffer_shape(const BufferShape& buffer, bool unmarked);
  // One InSlice class of the axes in order, each an axis of its label and tag stride (1 for a
  // tag without one) over its size: Orig, or Tile for stride 0; with `marked` every axis gets
  // both unnamed markers. Tiles count as stride 0 in its calculation buffer. An axis without a
  // label, or of tag stride 0, is a broken invariant.
  static MultiShape from_strided_axes(std::span<const StridedAxis> axes, bool marked);
  // The memory layout of a strided shape as one InSlice axis: the axes nested from the smallest
  // stride outward, each packed around the layout inside it (padded up to its stride) or, when
  // its stride steps inside that layout, unslid over it; the offset as leading padding. Errors:
  // "negative stride is not supported yet", an axis without a label or of tag stride 0, an
  // empty axis that overlaps the layout inside it, a negative offset and volumes beyond 64
  // bits.
  static base::Result<MultiShape, base::Report> from_strided(const StridedShape& strided);
  // The class's axes folded; packing entries no axis is a pack alias of any more leave the
  // table. The class_axes error for a class the shape does not have.
  base::Result<void, base::Report> refold_class(AxisClass axis_class);
  // The same for the axes first ..= last only (both clamped to the class); a first past
  // last + 1 is a broken invariant.
  base::Result<void, base::Report> drain_axes(AxisClass axis_class, std::size_t first, std::size_t last);
  // drain_axes over the axis at `position` and its two neighbours.
  base::Result<void, base::Report> drain_axes_around(AxisClass axis_class, std::size_t position);
  // Every named alias removed (also inside packs; the unnamed markers stay) and every class
  // refolded.
  void validate();
  // The class in its canonical form: the unnamed markers removed, the packs of one axis that
  // its pack aliases stand for filed anew and those aliases relabelled, then refolded. A pack
  // alias of packed stride 0, or whose tag has no integer stride, is an error.
  base::Result<void, base::Report> normalize_class(AxisClass axis_class);
  // Every class in order; the first error ends it, the classes after it left as they are.
  base::Result<void, base::Report> normalize();
  // Axes (also packed ones) whose tag the map files become pack aliases; the map's entries are
  // filed, replacing an entry of the same tag.
  void update_axes_from_map(const MultiShapeAxisMap& map);
  // The class takes the axes; a new class is moved to `position` (past the class count is a
  // broken invariant). The entries of `source` that the axes are pack aliases of are filed;
  // the first register error is the result.
  base::Result<void, base::Report> set_class_axes(std::size_t position, AxisClass axis_class,
                                                  std::vector<MultiShapeAxis> axes, const MultiShapeAxisMap* source);
  // set_class_axes with a copy of the source's axes of the class and its packing table.
  base::Result<void, base::Report> copy_class_from(std::size_t position, AxisClass axis_class,
                                                   const MultiShape& source);
  // Adjacent axes of the class merged where they can be one axis.
  base::Result<void, base::Report> merge_class(AxisClass axis_class);

  // --- projection ----------------------------------------------------------------------
  // The options of projecting `stream` onto this shape (the ram): every class of the ram in
  // order, each with the product of the volumes of the classes inside it as its stride (with
  // the ram's tiles as stride 0 a class's volume counts without its Tile axes; a tile volume of
  // 0 is a broken invariant); every class of the stream in order; tiles as stride 0 on the side
  // whose calculation buffer says so; keep_class and normalize_first off. A product past 64
  // bits is "the multi-shape {} spans more element positions than 64 bits count".
  base::Result<StreamPackOptions, base::Report> project_axes(const MultiShape& stream, bool write_projection,
                                                             uint64_t projection_unit, bool trim_padding = false) const;
  // Every axis of the class replaced by its expansion through the packing table; on an error
  // the class is left without axes.
  base::Result<void, base::Report> expand_class(AxisClass axis_class);

  friend bool operator==(const MultiShape& a, const MultiShape& b) {
    return a.shape == b.shape && a.packing == b.packing;
  }
  friend fmt::appender format_display(fmt::appender out, const MultiShape& shape);
  friend bool debug_fmt(base::DebugWriter& writer, const MultiShape& shape);
  // The fields by their rules; a shape whose element positions exceed 64 bits is refused.
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                             base::json::Tag<MultiShape>, MultiShape& shape);
};
VL_RECORD(MultiShape, "MultiShape", shape, packing, tail_alignment, calculation_buffer_config)

// The partitioning axes as a Partitioning shape and the in-slice axes as an InSlice shape, both
// marked (MultiShape::from_axes).
std::pair<MultiShape, MultiShape> partitioning_and_in_slice_shapes(std::span<const TaggedAxis> partitioning,
                                                                   std::span<const TaggedAxis> in_slice);

// "axis_class {} is not member of shape {}".
base::Report class_not_member(AxisClass axis_class, const MultiShape& shape);

}  // namespace npu_ir_common
