// List rules that the multi-part shape operations apply to whole lists in one pass: axes of
// other shape kinds turned into multi-shape axes, the class entries of a shape as classes and
// pairs, axes paired with values, and the access-record and pack-group lists of stream packing.
// The access records and pack groups are the stream-packing operation's own; the rules take
// any record with the fields they read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/arith.h"
#include "base/panic.h"
#include "npu-ir-common/axis/anonym_kind.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

// The multi-shape axis of each axis (MultiShapeAxis::from_axis, from_sym_axis), the positions
// counted from `first`.
std::vector<MultiShapeAxis> multi_shape_axes_with_origin(std::span<const TaggedAxis> axes, AnonymKind origin,
                                                         uint64_t first);
std::vector<MultiShapeAxis> multi_shape_axes_with_origin(std::span<const DynamicTaggedAxis> axes, AnonymKind origin,
                                                         uint64_t first);

// The tagged axes (MultiShapeAxis::to_tagged_axis) of the leaves of each axis, in order: a
// Pack stands for the leaves of its sub-shape, or for itself when it has none.
std::vector<TaggedAxis> expand_packed_axes(std::span<const MultiShapeAxis> axes);

std::vector<AxisClass> axis_classes_of_entries(std::span<const ClassEntry> entries);
// The given pair, then (class, a copy of the axes) of each entry.
std::vector<std::pair<AxisClass, std::vector<MultiShapeAxis>>> class_entry_pairs(
    std::pair<AxisClass, std::vector<MultiShapeAxis>> first, std::span<const ClassEntry> entries);
// The entries whose class is listed, in their stored order.
std::vector<std::pair<AxisClass, const ClassEntry*>> entries_of_classes(std::span<const ClassEntry> entries,
                                                                        std::span<const AxisClass> classes);
// Each axis with the value at its position; a Pack stands for the last axis of its sub-shape
// (itself when that is empty). Lists of different lengths are a broken invariant.
std::vector<std::pair<const MultiShapeAxis*, uint64_t>> zip_axes_with_values(std::span<const MultiShapeAxis> axes,
                                                                             std::span<const uint64_t> values);

// --- access records ({lpad, valid_size, rpad, stride, orig_axis, axis_class_stride,
// axis_class}) ------------------------------------------------------------------------------

// Removes the accesses of extent 1 (lpad + valid_size + rpad, wrapping), keeping the order.
template <class Access>
void drop_unit_access_infos(std::vector<Access>& accesses) {
  std::erase_if(accesses, [](const Access& access) {
    return base::wrapping_add(base::wrapping_add(access.lpad, access.valid_size), access.rpad) == 1;
  });
}

// (access, stride) of each access derived from an original axis.
template <class Access>
std::vector<std::pair<const Access*, uint64_t>> access_infos_with_orig_axis(std::span<const Access> accesses) {
  std::vector<std::pair<const Access*, uint64_t>> pairs;
  for (const Access& access : accesses) {
    if (access.orig_axis) pairs.emplace_back(&access, access.stride);
  }
  return pairs;
}

// (index, access) of the accesses that may take a dummy axis: on the same side of t as v
// (valid_size * axis_class_stride against t), a * valid_size within valid_size + rpad, and of
// the class asked for (any without one). Arithmetic wraps.
template <class Access>
std::vector<std::pair<std::size_t, const Access*>> projection_candidates(std::span<const Access> accesses, uint64_t a,
                                                                         uint64_t v, uint64_t t,
                                                                         std::optional<AxisClass> axis_class) {
  std::vector<std::pair<std::size_t, const Access*>> candidates;
  for (std::size_t i = 0; i < accesses.size(); ++i) {
    const Access& access = accesses[i];
    const bool below = base::wrapping_mul(access.valid_size, access.axis_class_stride) < t;
    if (below != (v < t)) continue;
    if (base::wrapping_mul(a, access.valid_size) > base::wrapping_add(access.valid_size, access.rpad)) continue;
    if (axis_class && *axis_class != access.axis_class) continue;
    candidates.emplace_back(i, &access);
  }
  return candidates;
}

// --- pack groups ({entries: [(position, axis)], factor}) ------------------------------------

// (axis, 1) for every entry of every group but each group's last, which takes the group's
// factor. A group without entries is a broken invariant.
template <class Group>
auto expand_pack_groups(std::vector<Group> groups) {
  using Axis = std::remove_cvref_t<decltype(groups.front().entries.front().second)>;
  std::vector<std::pair<Axis, uint64_t>> pairs;
  pairs.reserve(std::max<std::size_t>(groups.size(), 4));
  for (Group& group : groups) {
    if (group.entries.empty()) base::panic_unwrap_none();
    for (std::size_t i = 0; i + 1 < group.entries.size(); ++i) pairs.emplace_back(group.entries[i].second, 1);
    pairs.emplace_back(group.entries.back().second, group.factor);
  }
  return pairs;
}

}  // namespace npu_ir_common
