// Label lookups, label orders and the permutation of a shape's axes.
#include <algorithm>
#include <cstdint>
#include <unordered_set>

#include <fmt/format.h>

#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/axis_list_rules.h"
#include "npu-ir-common/shape/shape.h"

namespace npu_ir_common {

namespace {

[[noreturn]] void dynamic_kind(const Shape& shape) {
  base::panic_not_implemented(
      fmt::format("Unimplemented for DynamicShape kind, {}", base::reflect::enumerator_name(shape.kind())));
}

// The five-part and multi-part kinds: the axes at the positions (one byte each) copied into
// the axis slots 0, 1, .. of a copy, parts and classes keeping their lengths. A position past
// 255 is refused before anything is read: as one byte it would name another axis.
template <class Record, class Read, class Write>
base::Result<Record, base::Report> permuted_in_place(const Record& record, std::span<const uint64_t> permutation,
                                                     Read read, Write write) {
  if (!fits_axis_numbers(permutation.size()) ||
      std::ranges::any_of(permutation, [](uint64_t position) { return !is_axis_number(position); })) {
    return base::unexpected(base::Report(
        fmt::format("cannot permute by [{}]: an axis number is one byte", fmt::join(permutation, ", "))));
  }
  std::vector<std::remove_cvref_t<decltype(read(record, uint8_t{0}))>> axes;
  for (const uint64_t position : permutation) axes.push_back(read(record, static_cast<uint8_t>(position)));
  Record permuted = record;
  for (std::size_t k = 0; k < axes.size(); ++k) write(permuted, static_cast<uint8_t>(k)) = std::move(axes[k]);
  return permuted;
}

template <class Axis>
Axis* present(Axis* axis) {
  if (axis == nullptr) base::panic_unwrap_none();
  return axis;
}

template <class Axis>
std::vector<Axis> gathered(const std::vector<Axis>& axes, std::span<const uint64_t> permutation) {
  return gather_by_permutation(std::span<const Axis>(axes), permutation);
}

template <class Axes>
void collect_tags(const Axes& axes, std::vector<const AxisTag*>& tags, bool non_unit_only) {
  for (const auto& axis : axes) {
    if (non_unit_only && axis.size == 1) continue;
    tags.push_back(&axis.tag);
  }
}

}  // namespace

base::Result<uint64_t, base::Report> Shape::size_of_label(AxisLabel label) const {
  using Size = base::Result<uint64_t, base::Report>;
  const auto missing = [&] {
    return base::unexpected(
        base::Report(fmt::format("{} does not exist in {}.", base::reflect::enumerator_name(label), *this)));
  };
  return shape_visit::record(*this,
                             base::Overloaded{
                                 [&](const LabeledShape& labeled) -> Size {
                                   if (const std::optional<uint64_t> size = labeled.axis_size_map.inner.find(label))
                                     return *size;
                                   return missing();
                                 },
                                 [&](const StridedShape& strided) -> Size {
                                   const AxisTag wanted = LabelTag{AxisTagLabel::shared(short_text(label))};
                                   for (const StridedAxis& axis : strided.axes) {
                                     if (axis.tag == wanted) return axis.size;
                                   }
                                   return missing();
                                 },
                                 [&](const DynamicUnlabeledShape&) -> Size { dynamic_kind(*this); },
                                 [&](const DynamicStridedShape&) -> Size { dynamic_kind(*this); },
                                 [](const DramShape&) -> Size { base::panic_todo(); },
                                 [](const auto&) -> Size { base::panic("AxisSizeMap cannot be retreived"); },
                             });
}

base::Result<uint64_t, base::Report> Shape::width() const { return size_of_label(AxisLabel::Width); }
base::Result<uint64_t, base::Report> Shape::height() const { return size_of_label(AxisLabel::Height); }

base::Result<AxisLabelSet, base::Report> Shape::axis_labels() const {
  using Labels = base::Result<AxisLabelSet, base::Report>;
  return shape_visit::record(
      *this,
      base::Overloaded{
          [](const LabeledShape& labeled) -> Labels { return labeled.axis_size_map.labels(); },
          [](const StridedShape& strided) -> Labels {
            std::vector<AxisTag> tags;
            for (const StridedAxis& axis : strided.axes) tags.push_back(axis.tag);
            return AxisLabelSet::from_tags(tags);
          },
          [&](const DynamicUnlabeledShape&) -> Labels { dynamic_kind(*this); },
          [&](const DynamicStridedShape&) -> Labels { dynamic_kind(*this); },
          [](const DramShape&) -> Labels { base::panic_todo(); },
          [](const auto&) -> Labels { return base::unexpected(base::Report("AxisSizeMap cannot be retreived")); },
      });
}

base::Result<std::vector<uint64_t>, base::Report> Shape::to_axis_map_layout(const AxisLabelSet& current,
                                                                            const AxisLabelSet& target) {
  const bool same_labels =
      current.size() == target.size() &&
      std::all_of(target.begin(), target.end(), [&](AxisLabel label) { return current.contains(label); });
  if (!same_labels) {
    return base::unexpected(
        base::Report(fmt::format("target axis_map({}) is not compatible with {}.", current, target)));
  }
  std::vector<uint64_t> positions;
  for (const AxisLabel label : target) {
    positions.push_back(static_cast<uint64_t>(std::find(current.begin(), current.end(), label) - current.begin()));
  }
  return positions;
}

base::Result<Shape, base::Report> Shape::transpose_to_labels(const AxisLabelSet& labels) const {
  if (ndim() != labels.size()) {
    return base::unexpected(base::Report(fmt::format("{} cannot be transposed {}", *this, labels)));
  }
  AxisSizeMap map;
  for (const AxisLabel label : labels) map.inner.insert_or_assign(label, VL_TRY(size_of_label(label)));
  if (get_if<LabeledShape>() == nullptr) {
    if (get_if<DramShape>() != nullptr) base::panic_todo();
    base::panic("AxisSizeMap cannot be retreived");
  }
  return Shape(LabeledShape{std::move(map)});
}

base::Result<void, base::Report> Shape::permute(std::span<const uint64_t> permutation) {
  if (permutation.size() != ndim()) {
    return base::unexpected(
        base::Report(fmt::format("{} cannot be permuted with permutaion [{}]", *this, fmt::join(permutation, ", "))));
  }
  using Permuted = base::Result<Shape, base::Report>;
  // Named before the check: the arms' own VL_TRY would otherwise sit inside this one's.
  Permuted permuted = shape_visit::record(
      *this,
      base::Overloaded{
          [&](const LabeledShape& labeled) -> Permuted {
            const AxisLabelSet labels = labeled.axis_size_map.labels();
            const std::vector<AxisLabel> order(labels.begin(), labels.end());
            AxisLabelSet reordered;
            for (const uint64_t position : permutation) {
              if (position >= order.size()) base::panic_unwrap_none();
              reordered.insert(order[position]);
            }
            return transpose_to_labels(reordered);
          },
          [&](const UnlabeledShape& unlabeled) -> Permuted {
            UnlabeledShape copy = unlabeled;
            // Read by the full position: a one-byte axis number would take position 256 for 0.
            for (std::size_t k = 0; k < permutation.size(); ++k) {
              if (permutation[k] >= unlabeled.sizes.size()) base::panic_unwrap_none();
              copy.sizes[k] = unlabeled.sizes[permutation[k]];
            }
            return Shape(std::move(copy));
          },
          [&](const DynamicUnlabeledShape& dynamic) -> Permuted {
            return Shape(DynamicUnlabeledShape{gathered(dynamic.sizes, permutation)});
          },
          [&](const TaggedShape& tagged) -> Permuted { return from_tagged_axes(gathered(tagged.inner, permutation)); },
          [&](const DynamicTaggedShape& dynamic) -> Permuted {
            return Shape(DynamicTaggedShape{gathered(dynamic.inner, permutation)});
          },
          [&](const StridedShape& strided) -> Permuted {
            return Shape(StridedShape{gathered(strided.axes, permutation), strided.offset});
          },
          [&](const DynamicStridedShape& dynamic) -> Permuted {
            return Shape(DynamicStridedShape{gathered(dynamic.axes, permutation), dynamic.offset});
          },
          [&](const WrappedScalarShape& scalar) -> Permuted { return Shape(scalar); },
          [&](const ProjectionShape& projection) -> Permuted {
            return Shape(VL_TRY(permuted_in_place(
                projection, permutation, [](const ProjectionShape& p, uint8_t i) { return *present(p.get_axis(i)); },
                [](ProjectionShape& p, uint8_t i) -> StridedAxis& { return *present(p.get_axis_mut(i)); })));
          },
          [&](const BufferStridedShape& strided) -> Permuted {
            return Shape(VL_TRY(permuted_in_place(
                strided, permutation, [](const BufferStridedShape& s, uint8_t i) { return s.index(i); },
                [](BufferStridedShape& s, uint8_t i) -> StridedAxis& { return s.index_mut(i); })));
          },
          [&](const BufferShape& buffer) -> Permuted {
            return Shape(VL_TRY(permuted_in_place(
                buffer, permutation, [](const BufferShape& b, uint8_t i) { return b.index(i); },
                [](BufferShape& b, uint8_t i) -> TaggedAxis& { return b.index_mut(i); })));
          },
          [&](const MultiShape& multi) -> Permuted {
            // The rank counts top-level axes, the positions address leaves: a pack of several
            // axes makes the two disagree, and the permutation would say nothing clear.
            const std::size_t leaves = multi.leaf_axes(multi.classes()).size();
            if (leaves != permutation.size()) {
              return base::unexpected(
                  base::Report(fmt::format("{} cannot be permuted with permutaion [{}]: its {} axes hold {} leaf axes",
                                           *this, fmt::join(permutation, ", "), permutation.size(), leaves)));
            }
            return Shape(VL_TRY(permuted_in_place(
                multi, permutation, [](const MultiShape& m, uint8_t i) { return m.axis_at(i); },
                [](MultiShape& m, uint8_t i) -> MultiShapeAxis& { return m.axis_at_mut(i); })));
          },
          [](const DramShape&) -> Permuted { base::panic_todo(); },
          [](const auto&) -> Permuted { base::panic_not_implemented(); },
      });
  if (!permuted.has_value()) return base::unexpected(std::move(permuted).error());
  *this = *std::move(permuted);
  return {};
}

std::vector<const AxisTag*> Shape::iter_axis_tags() const {
  std::vector<const AxisTag*> tags;
  shape_visit::record(*this, base::Overloaded{
                                 [&](const ProjectionShape& p) {
                                   for (const StridedAxes* part : p.parts()) collect_tags(part->axes, tags, false);
                                 },
                                 [&](const TaggedShape& t) { collect_tags(t.inner, tags, false); },
                                 [&](const StridedShape& s) { collect_tags(s.axes, tags, false); },
                                 [&](const DynamicTaggedShape& d) {
                                   for (const DynamicTaggedAxis& axis : d.inner) tags.push_back(&axis.tag);
                                 },
                                 [&](const BufferShape& b) {
                                   for (const TaggedAxis* axis : b.all_axes()) tags.push_back(&axis->tag);
                                 },
                                 [&](const SplitShape& s) {
                                   collect_tags(s.split.inner, tags, false);
                                   for (const TaggedAxis* axis : s.inner.all_axes()) tags.push_back(&axis->tag);
                                 },
                                 [&](const DramShape& d) {
                                   collect_tags(d.inter_chip_axes.inner, tags, false);
                                   collect_tags(d.intra_chip_axes.axes, tags, false);
                                 },
                                 [&](const DynamicStridedShape&) { dynamic_kind(*this); },
                                 [](const auto&) { base::panic_unreachable(); },
                             });
  return tags;
}

std::vector<const AxisTag*> Shape::iter_non_unit_axis_tags() const {
  std::vector<const AxisTag*> tags;
  // Strided and placed kinds skip the empty axes too; tagged kinds only the axes of size 1.
  const auto longer_than_one = [&](const auto& axes) {
    for (const auto& axis : axes) {
      if (axis.size >= 2) tags.push_back(&axis.tag);
    }
  };
  shape_visit::record(*this, base::Overloaded{
                                 [&](const ProjectionShape& p) {
                                   for (const StridedAxes* part : p.parts()) longer_than_one(part->axes);
                                 },
                                 [&](const BufferShape& b) {
                                   for (const TaggedShape* part : b.parts()) longer_than_one(part->inner);
                                 },
                                 [&](const StridedShape& s) { longer_than_one(s.axes); },
                                 [&](const TaggedShape& t) { collect_tags(t.inner, tags, true); },
                                 [&](const DynamicTaggedShape& d) {
                                   for (const DynamicTaggedAxis& axis : d.inner) {
                                     if (!axis.size.is_const(1)) tags.push_back(&axis.tag);
                                   }
                                 },
                                 [&](const DynamicStridedShape&) { dynamic_kind(*this); },
                                 [](const auto&) { base::panic_unreachable(); },
                             });
  return tags;
}

std::optional<std::vector<uint64_t>> match_sequence_positions(std::vector<std::pair<uint64_t, uint64_t>>& pool,
                                                              std::span<const uint64_t> second) {
  std::vector<uint64_t> positions;
  positions.reserve(second.size());
  for (const uint64_t item : second) {
    const auto found = std::find_if(pool.begin(), pool.end(), [&](const auto& pair) { return pair.second == item; });
    if (found == pool.end()) return std::nullopt;
    positions.push_back(found->first);
    pool.erase(found);
  }
  return positions;
}

}  // namespace npu_ir_common
