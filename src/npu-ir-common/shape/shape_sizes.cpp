// The rank of a shape, its axes' sizes in flat order and the writing of sizes.
#include <algorithm>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

namespace {

enum class Access : uint8_t { Read, Write };

std::string_view kind_name(const Shape& shape) { return base::reflect::enumerator_name(shape.kind()); }

// A kind whose sizes are not held as integers.
[[noreturn]] void no_size_slot(const Shape& shape, Access access) {
  if (access == Access::Read)
    base::panic_not_implemented(fmt::format("Unimplemented for Shape kind, {}", kind_name(shape)));
  base::panic_not_implemented(fmt::format("Unimplemented for shape kind {}", kind_name(shape)));
}

uint64_t* found(uint64_t* slot) {
  if (slot == nullptr) base::panic_unwrap_none();
  return slot;
}

template <class Axis>
uint64_t* size_of(Axis* axis) {
  return axis == nullptr ? nullptr : &axis->size;
}

// The axis at the position over the axes of the classes in order (not the axes inside packs).
const MultiShapeAxis& class_axis_at(const MultiShape& multi, std::size_t position) {
  std::size_t first = 0;
  for (const ClassEntry& entry : multi.shape) {
    if (position < first + entry.axes.size()) return entry.axes[position - first];
    first += entry.axes.size();
  }
  base::panic_index_out_of_bounds(std::to_string(first), std::to_string(position));
}

// The size of the axis at the position, read or written through the pointer.
uint64_t* size_slot(Shape& shape, AxisIndex index, Access access) {
  const uint8_t i = index.value;
  const auto by_kind = [&](const auto&) -> uint64_t* { no_size_slot(shape, access); };
  // A read leaves a shared payload shared: the reading walk writes nothing.
  if (access == Access::Write) shape.make_mut();
  return shape_visit::record_in_place(
      shape,
      base::Overloaded{
          [&](LabeledShape& labeled) { return found(labeled.axis_size_map.inner.size_at(i)); },
          [&](UnlabeledShape& unlabeled) { return found(i < unlabeled.sizes.size() ? &unlabeled.sizes[i] : nullptr); },
          [&](ProjectionShape& projection) { return found(size_of(projection.get_axis_mut(i))); },
          [&](BufferShape& buffer) { return found(size_of(buffer.get_mut(i))); },
          [&](TaggedShape& tagged) -> uint64_t* {
            if (i >= tagged.inner.size()) {
              base::panic_index_out_of_bounds(std::to_string(tagged.inner.size()), std::to_string(i));
            }
            return &tagged.inner[i].size;
          },
          [&](StridedShape& strided) { return found(i < strided.axes.size() ? &strided.axes[i].size : nullptr); },
          [&](WrappedScalarShape&) -> uint64_t* {
            base::panic(access == Access::Read ? "WrappedScalarShape does not support index"
                                               : "WrappedScalarShape does not support index_mut");
          },
          [&](BufferStridedShape& strided) { return &strided.index_mut(i).size; },
          [&](MultiShape& multi) -> uint64_t* {
            if (access == Access::Write) base::panic("MultiShape does not support index_mut");
            // Only read from here on. The position counts the axes of the classes as the rank
            // does, a pack once; a pack of one axis stands for that axis.
            const auto base_axis = class_axis_at(multi, i).base_axis();
            if (!base_axis) base::panic("cannot get ref valid_size");
            return const_cast<uint64_t*>(&base_axis->second->size);
          },
          [&](SplitShape& split) {
            const std::size_t n = split.split.inner.size();
            if (i < n) return &split.split.inner[i].size;
            return found(size_of(split.inner.get_mut(static_cast<uint8_t>(i - n))));
          },
          [&](DramShape& dram) -> uint64_t* {
            std::vector<TaggedAxis>& inter = dram.inter_chip_axes.inner;
            std::vector<StridedAxis>& intra = dram.intra_chip_axes.axes;
            if (i < inter.size()) return &inter[i].size;
            return found(i - inter.size() < intra.size() ? &intra[i - inter.size()].size : nullptr);
          },
          [&](auto& other) { return by_kind(other); },
      });
}

std::vector<uint64_t> sizes_of(const auto& axes) {
  std::vector<uint64_t> sizes;
  sizes.reserve(axes.size());
  for (const auto& axis : axes) sizes.push_back(axis.size);
  return sizes;
}

std::vector<uint64_t> five_part_sizes(const auto& shape) {
  std::vector<uint64_t> sizes;
  for (const auto* part : shape.parts()) {
    for (const auto& axis : part->axes) sizes.push_back(axis.size);
  }
  return sizes;
}

// The sizes with the last one rounded up to the tail alignment.
std::vector<uint64_t> aligned_sizes(const BufferShape& buffer) {
  std::vector<std::span<const TaggedAxis>> parts;
  for (const TaggedShape* part : buffer.parts()) parts.emplace_back(part->inner);
  return aligned_sizes_of_buffer_parts(parts, buffer.tail_shape_alignment).value();
}

}  // namespace

std::size_t Shape::ndim() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const LabeledShape& labeled) { return labeled.axis_size_map.inner.size(); },
                 [](const UnlabeledShape& unlabeled) { return unlabeled.sizes.size(); },
                 [](const DynamicUnlabeledShape& dynamic) { return dynamic.sizes.size(); },
                 [](const TaggedShape& tagged) { return tagged.inner.size(); },
                 [](const DynamicTaggedShape& dynamic) { return dynamic.inner.size(); },
                 [](const StridedShape& strided) { return strided.axes.size(); },
                 [](const DynamicStridedShape& dynamic) { return dynamic.axes.size(); },
                 [](const WrappedScalarShape&) { return std::size_t{0}; },
                 [](const MultiShape& multi) { return multi.axis_count(); },
                 [](const SplitShape& split) { return split.split.inner.size() + split.inner.ndim(); },
                 [](const DramShape& dram) { return dram.all_axes().size(); },
                 [](const SplitDramShape& split) { return split.split.axes.size() + split.inner.all_axes().size(); },
                 [](const auto& placed) { return placed.ndim(); },
             });
}

const uint64_t& Shape::index(AxisIndex position) const {
  // Read only: the slot is handed out as const.
  return *size_slot(const_cast<Shape&>(*this), position, Access::Read);
}

uint64_t& Shape::index_mut(AxisIndex position) { return *size_slot(*this, position, Access::Write); }

uint64_t Shape::axis_size(AxisIndex position) const {
  if (const ProjectionShape* projection = get_if<ProjectionShape>()) {
    const StridedAxis* axis = projection->get_axis(position.value);
    if (axis == nullptr) base::panic_unwrap_none();
    return axis->size;
  }
  return index(position);
}

std::vector<uint64_t> Shape::to_sizes() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const LabeledShape& labeled) {
                   std::vector<uint64_t> sizes;
                   for (const auto& [label, size] : labeled.axis_size_map.inner) sizes.push_back(size);
                   return sizes;
                 },
                 [](const UnlabeledShape& unlabeled) { return unlabeled.sizes; },
                 [](const ProjectionShape& projection) { return five_part_sizes(projection); },
                 [](const BufferShape& buffer) { return buffer.iter_sizes(); },
                 [](const TaggedShape& tagged) { return sizes_of(tagged.inner); },
                 [](const StridedShape& strided) { return sizes_of(strided.axes); },
                 [](const DynamicStridedShape&) -> std::vector<uint64_t> {
                   base::panic_not_implemented("Unimplemented for DynamicShape kind, DynamicStridedShape");
                 },
                 [](const WrappedScalarShape&) { return std::vector<uint64_t>(); },
                 [](const BufferStridedShape& strided) { return five_part_sizes(strided); },
                 [&](const auto&) { return axis_sizes(); },
             });
}

std::vector<uint64_t> Shape::axis_sizes() const {
  const auto static_sizes = [&](const auto&) { return to_static().value().axis_sizes(); };
  return shape_visit::record(
      *this, base::Overloaded{
                 [&](const DynamicUnlabeledShape& s) { return static_sizes(s); },
                 [&](const DynamicTaggedShape& s) { return static_sizes(s); },
                 [&](const DynamicStridedShape& s) { return static_sizes(s); },
                 [](const BufferShape& buffer) { return aligned_sizes(buffer); },
                 [](const BufferStridedShape&) -> std::vector<uint64_t> { base::panic_not_implemented(); },
                 [](const MultiShape& multi) { return multi.axis_volumes(); },
                 [](const SplitShape& split) { return aligned_sizes(split.to_buffer_shape(true)); },
                 [](const DramShape& dram) { return dram.axis_sizes(); },
                 [](const SplitDramShape& split) { return sizes_of(split.axes().value()); },
                 [&](const auto&) { return to_sizes(); },
             });
}

base::Result<uint64_t, base::Report> Shape::size_from_innermost(uint64_t k) const {
  const std::size_t rank = ndim();
  if (k >= rank) return base::unexpected(base::Report(fmt::format("{} is out of the range {}", k, rank)));
  return axis_sizes()[rank - 1 - k];
}

base::Result<void, base::Report> Shape::set_sizes(std::span<const uint64_t> sizes) {
  if (sizes.size() != ndim()) {
    return base::unexpected(
        base::Report(fmt::format("invalid new sizes: self.ndim() ({}) != sizes.len() ({})", ndim(), sizes.size())));
  }
  // An unlabeled shape is written by full positions. The other kinds are reached by one-byte axis
  // numbers: more than 256 sizes are refused before the first write, so that a refused call
  // leaves the shape as it was.
  if (UnlabeledShape* unlabeled = get_if<UnlabeledShape>()) {
    std::ranges::copy(sizes, unlabeled->sizes.begin());
    return {};
  }
  if (!fits_axis_numbers(sizes.size())) {
    return base::unexpected(
        base::Report(fmt::format("cannot set {} axis sizes: an axis number is one byte", sizes.size())));
  }
  for (std::size_t i = 0; i < sizes.size(); ++i) index_mut(AxisIndex{static_cast<uint8_t>(i)}) = sizes[i];
  return {};
}

}  // namespace npu_ir_common
