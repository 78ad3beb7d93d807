/*
 * Implements the multi-part shape: a list of axis classes, each with its axes, beside a packing
 * table that maps a tag to the packed axis it stands for. Axes are reached by class, by leaf
 * position counted across the classes, or by deep index, a path of positions through nested axis
 * lists. Mutable lookups hand out pointers into the shape, which end when the list they point into
 * grows or is replaced. Reading from JSON fills the shape first and then tests a bound on the
 * positions of all classes together.
 */
#include "npu-ir-common/shape/multi/multi_shape.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir-common/axis/packing_entry.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/internal/multi_shape_overflow.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/multi/multi_shape_list_rules.h"

namespace npu_ir_common {

namespace {

// Looks through Packs, outermost axis first, and takes everything else as a leaf. An UnSlide is a
// leaf too, although it holds a list, and a Pack without axes adds nothing.
template <class Axis>
void collect_leaves(Axis& axis, std::vector<Axis*>& leaves) {
  if (auto* sub = axis.if_sub_shape()) {
    for (auto& inner : sub->axes) collect_leaves(inner, leaves);
  } else {
    leaves.push_back(&axis);
  }
}

// The leaf axes of every class in map order.
template <class Shape>
auto all_leaves(Shape& shape) {
  using Axis = std::conditional_t<std::is_const_v<Shape>, const MultiShapeAxis, MultiShapeAxis>;
  // The pointers lead into the shape, so no axis may be added or removed while they are in use.
  std::vector<Axis*> leaves;
  for (auto& entry : shape.shape.entries()) {
    for (auto& axis : entry.axes) collect_leaves(axis, leaves);
  }
  return leaves;
}

// The axis list inside a Pack or an UnSlide; none for the other variants.
const std::vector<MultiShapeAxis>* inner_axes(const MultiShapeAxis& axis) {
  if (const SubShape* sub = axis.if_sub_shape()) return &sub->axes;
  if (const UnSlideWindows* windows = axis.if_windows()) return &windows->axes;
  return nullptr;
}

// Must accept the same variants as the const overload, or a deep index would name different axes
// in a const and in a mutable shape.
std::vector<MultiShapeAxis>* inner_axes(MultiShapeAxis& axis) {
  if (SubShape* sub = axis.if_sub_shape()) return &sub->axes;
  if (auto* unslide = std::get_if<UnSlideAxis>(&axis)) return &unslide->windows->axes;
  return nullptr;
}

// Prints the expected value as both text and value of the right side, as in "axis.is_pack() ||
// axis.is_unslide() (false) != true (true)".
base::Report check_failed(std::string_view expression, bool actual, bool expected) {
  return base::Report(fmt::format("{} ({}) != {} ({})", expression, actual, expected, expected));
}

// What a deep index must end at: an axis, or an axis that holds a list (Pack, UnSlide).
enum class DeepTarget : uint8_t { Axis, List };

base::Report not_a_list() { return check_failed("axis.is_pack() || axis.is_unslide()", false, true); }

// The walk of a deep index from a class's list: the axis it names, or why it names none.
template <class Axes>
auto walk_deep_index(Axes& axes, std::span<const uint64_t> deep_index, DeepTarget target)
    -> base::Result<decltype(&axes.front()), base::Report> {
  // Guards the read of deep_index[0] in the loop.
  if (deep_index.empty()) return base::unexpected(check_failed("deep_index.is_empty()", true, false));
  Axes* list = &axes;
  for (std::size_t k = 0;; ++k) {
    const uint64_t position = deep_index[k];
    if (position >= list->size()) {
      return base::unexpected(
          base::Report(fmt::format("index out of bounds: the len is {} but the index is {}", list->size(), position)));
    }
    auto& axis = (*list)[position];
    // The last position ends the walk before the axis is asked for a list, so [2, 0] gives the
    // first axis inside axis 2. A caller that needs a list must therefore check the returned axis
    // itself.
    if (k + 1 == deep_index.size()) return &axis;
    list = inner_axes(axis);
    // Positions are left but the axis holds no list. The target only chooses the message; the walk
    // fails either way.
    if (list == nullptr) {
      if (target == DeepTarget::List) return base::unexpected(not_a_list());
      return base::unexpected(check_failed("deep_index.is_empty()", false, true));
    }
  }
}

// Emits a list before the lists inside it. `path` is shared by the whole recursion and copied into
// each entry, so every push needs its pop. A class whose axis 1 is a Pack of plain axes gives the
// paths [] and [1].
void nested_lists(const std::vector<MultiShapeAxis>& axes, std::vector<uint64_t>& path,
                  std::vector<std::pair<std::vector<uint64_t>, const std::vector<MultiShapeAxis>*>>& out) {
  out.emplace_back(path, &axes);
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const std::vector<MultiShapeAxis>* inner = inner_axes(axes[i]);
    if (inner == nullptr) continue;
    path.push_back(i);
    nested_lists(*inner, path, out);
    path.pop_back();
  }
}

// The product of the volumes of every top-level axis, empty axes counting as 1: the bound of
// every class stride and volume. A symbolic size, known only at run time, counts as 1 here.
base::Result<uint64_t, base::Report> positions_bound(const MultiShape& shape) {
  uint64_t bound = 1;
  for (const ClassEntry& entry : shape.shape) {
    for (const MultiShapeAxis& axis : entry.axes) {
      // Raising 0 to 1 keeps an empty axis from hiding an overflow among the others: volumes 0,
      // 2^40 and 2^40 still fail.
      const std::optional<uint64_t> next =
          base::checked_mul(bound, std::max<uint64_t>(axis.volume_counting_symbols_as_one(), 1));
      if (!next) return base::unexpected(positions_overflow(shape));
      bound = *next;
    }
  }
  return bound;
}

}  // namespace

fmt::appender format_display(fmt::appender out, MemoryKind kind) {
  // Indexed by the enum value, so the texts must follow the order of the enumerators. With too few
  // texts the array still compiles, and the last kinds print as nothing.
  static constexpr std::array<std::string_view, kMemoryKindCount> kTexts = {"dram", "spm", "sram", "trf",
                                                                            "vrf",  "acc", "vacc"};
  return fmt::format_to(out, "{}", kTexts[static_cast<std::size_t>(kind)]);
}

// --- the packing table -----------------------------------------------------------------------

const MultiShapeAxis* MultiShapeAxisMap::find(const AxisTag& tag) const {
  const auto found = map_.find(tag);
  return found == map_.end() ? nullptr : &found->second;
}

bool debug_fmt(base::DebugWriter& writer, const MultiShapeAxisMap& map) { return base::render_debug(writer, map.map_); }

// Reads a list of objects with the members "key" and "value". When a key occurs twice, the later
// axis replaces the earlier one.
base::Result<MultiShapeAxisMap, base::json::ReadError> read_json(const base::json::Value& value,
                                                                 base::json::Tag<MultiShapeAxisMap>) {
  using base::json::ReadError;
  if (!value.is_array()) return base::unexpected(ReadError::wrong_kind("array"));
  MultiShapeAxisMap map;
  for (const base::json::Value element : value.as_array()) {
    if (!element.is_object()) return base::unexpected(ReadError::wrong_kind("key value pair"));
    const base::json::Object pair = element.as_object();
    const base::json::Value* key = pair.find("key");
    const base::json::Value* axis = pair.find("value");
    if (key == nullptr || axis == nullptr) return base::unexpected(ReadError(base::json::read_error::MissingMember{}));
    AxisTag tag = VL_TRY(base::json::read<AxisTag>(*key));
    // The lookup by label and stride passes over keys without a label, so such an entry could
    // never be found that way.
    if (!tag.is_labelled())
      return base::unexpected(ReadError::message(fmt::format("the packing key {} carries no label", tag)));
    map.insert_or_assign(std::move(tag), VL_TRY(base::json::read<MultiShapeAxis>(*axis)));
  }
  return map;
}

// Finds the key with the same label and the largest stride not above that of the tag; a missing
// integer stride counts as 1. Among strides 1, 4 and 16, a tag of stride 8 finds 4. Returns null
// when no key qualifies.
const AxisTag* Packing::find_by_label_stride(const AxisTag& tag) const {
  const AxisTagLabel* label = tag.find_label();
  // The tag must carry a label: without one this panics, while keys without a label are merely
  // skipped.
  if (label == nullptr) base::panic_unwrap_none();
  const uint64_t limit = tag.integer_stride().value_or(1);
  const AxisTag* best = nullptr;
  uint64_t best_stride = 0;
  for (const auto& [key, axis] : map) {
    const AxisTagLabel* key_label = key.find_label();
    const uint64_t stride = key.integer_stride().value_or(1);
    if (key_label == nullptr || *key_label != *label || stride > limit) continue;
    // With equal strides the later key in map order wins.
    if (best == nullptr || stride >= best_stride) {
      best = &key;
      best_stride = stride;
    }
  }
  return best;
}

// --- classes ---------------------------------------------------------------------------------

MultiShapeClasses::MultiShapeClasses(std::initializer_list<ClassEntry> entries) {
  // A class listed twice keeps its first place and takes the axes listed last.
  for (const ClassEntry& entry : entries) insert_or_assign(entry.axis_class, entry.axes);
}

const std::vector<MultiShapeAxis>* MultiShapeClasses::find(AxisClass axis_class) const {
  const auto found = std::find_if(entries_.begin(), entries_.end(),
                                  [&](const ClassEntry& entry) { return entry.axis_class == axis_class; });
  return found == entries_.end() ? nullptr : &found->axes;
}

std::vector<MultiShapeAxis>* MultiShapeClasses::find(AxisClass axis_class) {
  // The search lives in the const overload; casting const away is valid because this object is not
  // const here.
  return const_cast<std::vector<MultiShapeAxis>*>(std::as_const(*this).find(axis_class));
}

void MultiShapeClasses::insert_or_assign(AxisClass axis_class, std::vector<MultiShapeAxis> axes) {
  // A class already present keeps its place, so the entries stay in order of first insertion. Leaf
  // positions and the printed text follow that order.
  if (std::vector<MultiShapeAxis>* present = find(axis_class)) {
    *present = std::move(axes);
  } else {
    entries_.push_back({axis_class, std::move(axes)});
  }
}

bool debug_fmt(base::DebugWriter& writer, const MultiShapeClasses& classes) {
  return writer.write(fmt::format("{}", fmt::join(classes.entries_.begin(), classes.entries_.end(), " | ")));
}

// Returns the error, or none on success. After an error `classes` still holds the pairs read
// before it.
std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<MultiShapeClasses>,
                                                    MultiShapeClasses& classes) {
  using Pair = std::pair<AxisClass, std::vector<MultiShapeAxis>>;
  // As a list of pairs reads, each pair taken in as soon as it is read.
  if (!value.is_array()) return base::json::ReadError::wrong_kind("array");
  const base::json::Array pairs = value.as_array();
  // Repeated classes overwrite each other, so more entries than there are classes are never
  // needed, and a long input list does not decide how much is reserved.
  classes.entries_.reserve(std::min(pairs.size(), kAxisClassCount));
  for (const base::json::Value element : pairs) {
    base::Result<Pair, base::json::ReadError> pair = base::json::read<Pair>(element);
    if (!pair) return std::move(pair).error();
    classes.insert_or_assign(pair->first, std::move(pair->second));
  }
  return std::nullopt;
}

fmt::appender format_display(fmt::appender out, const ClassEntry& entry) {
  return fmt::format_to(out, "{}: {}", entry.axis_class, axes_text(entry.axes));
}

// --- the shape -------------------------------------------------------------------------------

base::Report class_not_member(AxisClass axis_class, const MultiShape& shape) {
  return base::Report(fmt::format("axis_class {} is not member of shape {}", axis_class, shape));
}

std::vector<AxisClass> MultiShape::classes() const { return axis_classes_of_entries(shape.entries()); }

// An absent class reads as an empty one here; class_axes reports it as an error instead.
std::span<const MultiShapeAxis> MultiShape::axes_of_class(AxisClass axis_class) const {
  const std::vector<MultiShapeAxis>* axes = shape.find(axis_class);
  if (axes == nullptr) return {};
  return *axes;
}

base::Result<std::span<const MultiShapeAxis>, base::Report> MultiShape::class_axes(AxisClass axis_class) const {
  const std::vector<MultiShapeAxis>* axes = shape.find(axis_class);
  if (axes == nullptr) return base::unexpected(class_not_member(axis_class, *this));
  return std::span<const MultiShapeAxis>(*axes);
}

// The result borrows the axes and the packing table, so it must not outlive this shape.
base::Result<MultiShape::ClassShape, base::Report> MultiShape::class_shape(AxisClass axis_class) const {
  return ClassShape{VL_TRY(class_axes(axis_class)), &packing};
}

// The pointer is never null on success. Adding another class can move the entries and leave it
// dangling.
base::Result<std::vector<MultiShapeAxis>*, base::Report> MultiShape::class_axes_mut(AxisClass axis_class) {
  std::vector<MultiShapeAxis>* axes = shape.find(axis_class);
  if (axes == nullptr) return base::unexpected(class_not_member(axis_class, *this));
  return axes;
}

// Counts top-level axes only: a Pack counts once, whatever it holds, so this is not the range of
// positions axis_at accepts.
std::size_t MultiShape::axis_count() const {
  std::size_t count = 0;
  for (const ClassEntry& entry : shape) count += entry.axes.size();
  return count;
}

// Leaves come in the order of `wanted`, not in that of the shape. An absent class adds none, and a
// class named twice adds its leaves twice.
std::vector<const MultiShapeAxis*> MultiShape::leaf_axes(std::span<const AxisClass> wanted) const {
  std::vector<const MultiShapeAxis*> leaves;
  for (const AxisClass axis_class : wanted) {
    for (const MultiShapeAxis& axis : axes_of_class(axis_class)) collect_leaves(axis, leaves);
  }
  return leaves;
}

std::vector<MultiShapeAxis*> MultiShape::leaf_axes_mut(std::span<const AxisClass> wanted) {
  std::vector<MultiShapeAxis*> leaves;
  for (const AxisClass axis_class : wanted) {
    if (std::vector<MultiShapeAxis>* axes = shape.find(axis_class)) {
      for (MultiShapeAxis& axis : *axes) collect_leaves(axis, leaves);
    }
  }
  return leaves;
}

// Counts leaves across the classes in entry order: with the classes [a, Pack(b, c)] and [d],
// position 2 is c and position 3 is d. A position past the last leaf panics, so the caller must
// know the range.
const MultiShapeAxis& MultiShape::axis_at(uint8_t position) const {
  const std::vector<const MultiShapeAxis*> leaves = all_leaves(*this);
  if (position >= leaves.size()) {
    base::panic_index_out_of_bounds(std::to_string(leaves.size()), std::to_string(position));
  }
  return *leaves[position];
}

MultiShapeAxis& MultiShape::axis_at_mut(uint8_t position) {
  const std::vector<MultiShapeAxis*> leaves = all_leaves(*this);
  if (position >= leaves.size()) {
    base::panic(fmt::format("removal index (is {}) should be < len (is {})", position, leaves.size()));
  }
  return *leaves[position];
}

base::Result<const MultiShapeAxis*, base::Report> MultiShape::find_axis_at_deep_index(
    AxisClass axis_class, std::span<const uint64_t> deep_index) const {
  static const std::vector<MultiShapeAxis> kNoAxes;
  const std::vector<MultiShapeAxis>* axes = shape.find(axis_class);
  // An absent class is walked as an empty list, so a non-empty index ends in the out-of-bounds
  // report and not in the one about a missing class.
  return walk_deep_index(axes == nullptr ? kNoAxes : *axes, deep_index, DeepTarget::Axis);
}

base::Result<std::pair<MultiShapeAxis*, Packing*>, base::Report> MultiShape::axis_at_deep_index(
    AxisClass axis_class, std::span<const uint64_t> deep_index) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  MultiShapeAxis* axis = VL_TRY(walk_deep_index(*axes, deep_index, DeepTarget::Axis));
  // The packing table goes along because changing an axis, as slice does, can need the table of
  // its shape.
  return std::pair{axis, &packing};
}

base::Result<AxisListRef, base::Report> MultiShape::sub_shape_at_deep_index_mut(AxisClass axis_class,
                                                                                std::span<const uint64_t> deep_index) {
  std::vector<MultiShapeAxis>* axes = VL_TRY(class_axes_mut(axis_class));
  // An empty index means the list of the class itself; it is handled here because the walk refuses
  // it.
  if (deep_index.empty()) return AxisListRef(axes);
  MultiShapeAxis* axis = VL_TRY(walk_deep_index(*axes, deep_index, DeepTarget::List));
  if (SubShape* sub = axis->if_sub_shape()) return AxisListRef(sub);
  if (axis->is_unslide()) return AxisListRef(&*std::get<UnSlideAxis>(*axis).windows);
  // Reached when the last position names an axis without a list, which the walk does not test.
  return base::unexpected(not_a_list());
}

// Gives the list of the class itself first, under the empty path, then the nested ones. An absent
// class still yields that first entry, pointing at a shared empty list.
std::vector<std::pair<std::vector<uint64_t>, const std::vector<MultiShapeAxis>*>> MultiShape::nested_axis_lists(
    AxisClass axis_class) const {
  static const std::vector<MultiShapeAxis> kNoAxes;
  const std::vector<MultiShapeAxis>* axes = shape.find(axis_class);
  std::vector<std::pair<std::vector<uint64_t>, const std::vector<MultiShapeAxis>*>> lists;
  std::vector<uint64_t> path;
  nested_lists(axes == nullptr ? kNoAxes : *axes, path, lists);
  return lists;
}

// Takes whole axes from the inside while their product stays within the alignment; the next axis
// out is the one the boundary cuts. Volumes [6, 4] with alignment 8 take the 4, so axis 0 is cut
// with factor 8 / 4 = 2, which divides 6.
std::optional<MultiShape::AlignedAxis> MultiShape::aligned_inner_axes(AxisClass axis_class, uint64_t alignment,
                                                                      bool strict) const {
  const std::span<const MultiShapeAxis> axes = axes_of_class(axis_class);
  uint64_t fitted = 1;
  std::size_t k = axes.size();
  while (k > 0) {
    const std::optional<uint64_t> next = base::checked_mul(fitted, axes[k - 1].volume());
    // When `strict`, an axis that reaches the alignment exactly becomes the cut itself. Volumes
    // [3, 8] with alignment 8 then give axis 1 with factor 8, otherwise axis 0 with factor 1. A
    // product that overflows is past any alignment, so it ends the loop too.
    if (!next || (strict ? *next >= alignment : *next > alignment)) break;
    fitted = *next;
    --k;
  }
  // An empty axis inside the cut leaves nothing to divide by.
  if (k == 0 || fitted == 0) return std::nullopt;
  const MultiShapeAxis& cut = axes[k - 1];
  // The alignment must be a multiple of the part that fits: volumes [5, 3] with alignment 8 give
  // none, as 3 does not divide 8.
  if (alignment % fitted != 0) return std::nullopt;
  const uint64_t factor = alignment / fitted;
  // An alignment of 0 makes the factor 0, which must be ruled out before the remainder is taken.
  if (factor == 0 || cut.volume() % factor != 0) return std::nullopt;
  return AlignedAxis{&cut, k - 1, factor};
}

bool MultiShape::is_partitioned() const {
  // Presence of the two classes decides, even if their axis lists are empty.
  return shape.find(AxisClass::Partitioning) != nullptr && shape.find(AxisClass::InSlice) != nullptr;
}

base::Result<uint64_t, base::Report> MultiShape::size_in_bytes(const ElementType& element_type) const {
  const std::vector<uint64_t> volumes = axis_volumes();
  // The elements of all classes are multiplied before bytes are counted, so 4-bit elements round
  // up once for the whole shape.
  return element_bytes(element_type, VL_TRY(element_count(volumes)), ByteCount::Calculation);
}

std::vector<uint64_t> MultiShape::axis_volumes() const {
  std::vector<uint64_t> volumes;
  for (const ClassEntry& entry : shape) {
    for (const MultiShapeAxis& axis : entry.axes) volumes.push_back(axis.volume());
  }
  return volumes;
}

// Works in place and moves the shape out, so the source is used up. Axes in the packing table are
// not touched.
MultiShape MultiShape::with_anonymous_aliases() && {
  for (ClassEntry& entry : shape.entries()) {
    for (MultiShapeAxis& axis : entry.axes) axis.set_unnamed_aliases_deep(true);
  }
  return std::move(*this);
}

std::vector<AxisTag> MultiShape::orphan_packing_tags() const {
  std::vector<AxisTag> orphans;
  for (const auto& [key, packed] : packing.map) {
    // Only top-level axes are asked whether they stand for the key; entries of the packing table
    // are not searched for references to one another.
    const bool aliased = std::any_of(shape.begin(), shape.end(), [&](const ClassEntry& entry) {
      return std::any_of(entry.axes.begin(), entry.axes.end(),
                         [&](const MultiShapeAxis& axis) { return axis.is_pack_alias_of(key); });
    });
    if (!aliased) orphans.push_back(key);
  }
  return orphans;
}

base::Result<AxisTag, base::Report> MultiShape::register_packing(Packing& packing, MultiShapeAxis axis) {
  // The key is taken before the axis is moved into the table.
  AxisTag key = axis.tag_unchecked();
  if (const MultiShapeAxis* registered = packing.map.find(key)) {
    // Registering an equal axis again is harmless and returns the same key. A different axis under
    // that key is an error, so an entry that others refer to is never replaced here.
    if (*registered == axis) return key;
    return base::unexpected(base::Report(fmt::format("prev ({}) != &sub_shape ({})", *registered, axis)));
  }
  packing.map.insert_or_assign(key, std::move(axis));
  return key;
}

fmt::appender format_display(fmt::appender out, const MultiShape& shape) {
  out = fmt::format_to(out, "[ {} ] ({})", fmt::join(shape.shape.entries(), " | "), shape.tail_alignment);
  // The packing table and the buffer configuration are printed only when set, so a plain shape
  // ends after its tail alignment.
  if (!shape.packing.map.empty()) {
    std::vector<std::string> entries;
    for (const auto& [tag, axis] : shape.packing.map) entries.push_back(packing_entry_text(tag, axis));
    out = fmt::format_to(out, ", packing: [{}]", fmt::join(entries, ", "));
  }
  if (shape.calculation_buffer_config != CalculationBufferConfig::NoConfig) {
    out = fmt::format_to(out, ", calc_buffer: {}", shape.calculation_buffer_config);
  }
  return out;
}

bool debug_fmt(base::DebugWriter& writer, const MultiShape& shape) { return writer.write(fmt::format("{}", shape)); }

std::optional<base::json::ReadError> read_json_into(const base::json::Value& value, base::json::Tag<MultiShape>,
                                                    MultiShape& shape) {
  if (std::optional<base::json::ReadError> error = base::json::read_by_rules_into(value, shape)) return error;
  // The bound multiplies over all classes, so it can only be tested once the whole record is read.
  // On failure `shape` is already filled and must be discarded.
  if (auto bounded = positions_bound(shape); !bounded) return base::json::ReadError::message(bounded.error().message());
  return std::nullopt;
}

}  // namespace npu_ir_common
