// Element counts, volumes, byte sizes and the positions of the placed parts of a shape. The
// counts are products in checked arithmetic: beyond 64 bits is an error.
#include <fmt/format.h>

#include <cstdint>

#include "base/arith.h"
#include "base/debug.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/internal/shape_visit.h"
#include "npu-ir-common/shape/layout_arith.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/sym/sym_simplify.h"

namespace npu_ir_common {

namespace {

using Count = base::Result<uint64_t, base::Report>;

// An empty factor list gives 1, so a shape without axes counts as one element. The check runs at
// every step, from left to right: factors 2^40, 2^40, 0 fail at the second one although the 0
// would follow, while 0, 2^40, 2^40 give 0. The shape is used for the error text alone.
Count product(const Shape& shape, std::span<const uint64_t> factors) {
  uint64_t result = 1;
  for (const uint64_t factor : factors) {
    const std::optional<uint64_t> next = base::checked_mul(result, factor);
    if (!next) {
      return base::unexpected(base::Report(fmt::format("the element count of {} exceeds 64 bits", shape)));
    }
    result = *next;
  }
  return result;
}

// The constant value of the product of symbolic sizes; one that is not is a broken invariant.
uint64_t symbolic_product(const std::vector<SymExpr>& sizes) {
  // The sizes are multiplied inside one symbolic expression and not through product(). simplify()
  // has to run before to_constant(), which is asked of the reduced form.
  SymExpr expr = from_operands(SymExprOp::Mul, sizes);
  simplify(expr);
  return expr.to_constant().value();
}

std::vector<SymExpr> symbolic_sizes(const DynamicTaggedShape& shape) {
  std::vector<SymExpr> sizes;
  for (const DynamicTaggedAxis& axis : shape.inner) sizes.push_back(axis.size);
  return sizes;
}

std::vector<uint64_t> sizes_of(const std::vector<StridedAxis>& axes) {
  std::vector<uint64_t> sizes;
  for (const StridedAxis& axis : axes) sizes.push_back(axis.size);
  return sizes;
}

// Being noreturn, this lets a visitor branch that promises a Count end without a return statement.
[[noreturn]] void not_yet(const Shape& shape) { base::panic(fmt::format("not yet implemented: {:?}", shape)); }

[[noreturn]] void unsupported(const Shape& shape, std::string_view query) {
  base::panic_not_implemented(fmt::format("{} does not support {}", shape, query));
}

// The span of a split DRAM shape's split axes and the inner intra-chip axes from both offsets.
Count split_dram_span(const Shape& shape, const SplitDramShape& split) {
  // A copy, because the inner intra-chip axes are appended to it. The two lists then count as one
  // layout that starts at the sum of both offsets, and that sum is checked on its own before
  // layout_volume() sees it.
  std::vector<StridedAxis> axes = split.split.axes;
  const StridedShape& intra = split.inner.intra_chip_axes;
  axes.insert(axes.end(), intra.axes.begin(), intra.axes.end());
  const std::optional<int64_t> offset = base::checked_add(split.split.offset, intra.offset);
  if (!offset) return base::unexpected(base::Report(fmt::format("the offsets of {} exceed 64 bits", shape)));
  return layout_volume(axes, *offset);
}

}  // namespace

// The last overload takes the kinds not named before it and multiplies to_sizes(). Branches that
// use VL_TRY spell out Count as their return type, since an error leaves the branch as its result.
// A split shape multiplies its split axes by the inner volume, not by an inner element count:
// split axes of 2 and 4 around an inner volume of 10 give 80.
Count Shape::num_elements() const {
  const auto sizes = [&](const auto&) { return product(*this, to_sizes()); };
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const DynamicUnlabeledShape& dynamic) -> Count { return symbolic_product(dynamic.sizes); },
                 [](const DynamicTaggedShape& dynamic) -> Count { return symbolic_product(symbolic_sizes(dynamic)); },
                 [](const DynamicStridedShape&) -> Count {
                   // volume() does answer for this kind, so a caller that needs both numbers, such
                   // as is_compact(), still panics on it.
                   base::panic_not_implemented("Unimplemented for DynamicShape kind, DynamicStridedShape");
                 },
                 [](const WrappedScalarShape&) -> Count { return 1; },
                 [&](const MultiShape& multi) { return product(*this, multi.axis_volumes()); },
                 [&](const SplitShape& split) -> Count {
                   std::vector<uint64_t> factors;
                   for (const TaggedAxis& axis : split.split.inner) factors.push_back(axis.size);
                   factors.push_back(VL_TRY(split.inner_volume()));
                   return product(*this, factors);
                 },
                 [&](const SplitDramShape& split) -> Count { return product(*this, sizes_of(VL_TRY(split.axes()))); },
                 [&](const auto& s) { return sizes(s); },
             });
}

// Kinds with a layout of their own answer through it and may count more than their elements. The
// kinds in the last overload take num_elements(), and with it that method's errors and panics.
Count Shape::volume() const {
  const auto elements = [&](const auto&) { return num_elements(); };
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape& projection) { return projection.to_buffer_shape().volume(); },
                 [](const BufferShape& buffer) { return buffer.volume(); },
                 [](const StridedShape& strided) { return strided.volume(); },
                 [](const DynamicStridedShape& dynamic) { return dynamic.volume(); },
                 [](const BufferStridedShape& strided) { return strided.volume(); },
                 [&](const DramShape& dram) -> Count {
                   // The chips multiply what one chip holds: inter-chip axes of 2 and 4 with an
                   // intra-chip volume of 100 give 800. Without inter-chip axes the intra-chip
                   // volume stands alone.
                   std::vector<uint64_t> factors;
                   for (const TaggedAxis& axis : dram.inter_chip_axes.inner) factors.push_back(axis.size);
                   factors.push_back(VL_TRY(dram.intra_chip_volume()));
                   return product(*this, factors);
                 },
                 [&](const auto& s) { return elements(s); },
             });
}

// The result has two layers: an error means that a volume could not be computed, an empty optional
// that the kind has no in-slice volume to report. Callers have to keep the second apart from a
// volume of 0 or 1.
base::Result<std::optional<uint64_t>, base::Report> Shape::in_slice_volume() const {
  using Slice = base::Result<std::optional<uint64_t>, base::Report>;
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape& projection) -> Slice {
                   return std::optional(VL_TRY(projection.to_buffer_shape().slice_volume()));
                 },
                 [](const BufferShape& buffer) -> Slice { return std::optional(VL_TRY(buffer.slice_volume())); },
                 [&](const MultiShape& multi) -> Slice {
                   // A multi shape without an InSlice axis reports 1, the product of no factors,
                   // and not an empty optional.
                   std::vector<uint64_t> volumes;
                   for (const MultiShapeAxis& axis : multi.axes_of_class(AxisClass::InSlice)) {
                     volumes.push_back(axis.volume());
                   }
                   return std::optional(VL_TRY(product(*this, volumes)));
                 },
                 [](const auto&) -> Slice { return std::optional<uint64_t>(); },
             });
}

// Labelled, unlabelled and tagged shapes count whole, with nothing divided out for chips. Kinds
// that reach the last overload panic, among them SplitShape and BufferStridedShape, although
// volume() has an answer for both.
Count Shape::volume_per_chip() const {
  const auto elements = [&](const auto&) { return num_elements(); };
  return shape_visit::record(
      *this, base::Overloaded{
                 [&](const LabeledShape& s) { return elements(s); },
                 [&](const UnlabeledShape& s) { return elements(s); },
                 [&](const TaggedShape& s) { return elements(s); },
                 [](const ProjectionShape& projection) { return projection.volume_per_chip(); },
                 [](const BufferShape& buffer) { return buffer.volume_per_chip(); },
                 [](const StridedShape& strided) { return strided.volume(); },
                 [&](const MultiShape& multi) -> Count {
                   // The full product is formed first, so it must fit in 64 bits even where the
                   // share of one chip would. With axis_volumes() of 4, 8 and 16 and a single chip
                   // axis of 4, the result is 512 / 4 = 128. Without chip axes the divisor is 1.
                   const uint64_t all = VL_TRY(product(*this, multi.axis_volumes()));
                   std::vector<uint64_t> volumes;
                   for (const MultiShapeAxis& axis : multi.axes_of_class(AxisClass::Chip))
                     volumes.push_back(axis.volume());
                   const uint64_t chips = VL_TRY(product(*this, volumes));
                   // This has to come before the remainder and the division below, which are
                   // undefined for a divisor of 0.
                   if (chips == 0) {
                     return base::unexpected(base::Report(fmt::format("the chip axes of {} span no chip", *this)));
                   }
                   // The chip volumes are expected to be factors of the full product, which makes
                   // the division exact. A remainder would mean that the two lists disagree, and
                   // that is a panic and not a Report.
                   if (all % chips != 0) base::panic_unwrap_none();
                   return all / chips;
                 },
                 [](const DramShape& dram) { return dram.intra_chip_volume(); },
                 [&](const SplitDramShape& split) { return split_dram_span(*this, split); },
                 [&](const auto&) -> Count { not_yet(*this); },
             });
}

// Tagged chip axes are multiplied with the overflow check of product(). The strided chip axes of a
// projection give a span instead, and kinds without a branch here answer 1.
Count Shape::chip_volume() const {
  const auto tagged_product = [&](const std::vector<TaggedAxis>& axes) {
    std::vector<uint64_t> sizes;
    for (const TaggedAxis& axis : axes) sizes.push_back(axis.size);
    return product(*this, sizes);
  };
  return shape_visit::record(
      *this, base::Overloaded{
                 [&](const ProjectionShape& projection) -> Count {
                   // Starts at 1 for the first position and adds, for each axis, the distance to
                   // its last one. Sizes 4 and 2 with strides 1 and 4 give 1 + 3 + 4 = 8; with
                   // strides 1 and 8 the gap counts too and gives 12.
                   uint64_t span = 1;
                   for (const StridedAxis& axis : projection.chip_shape.axes) {
                     // The sum reaches the last position only when no axis steps backwards, and
                     // the cast below would turn a negative stride into a huge unsigned one.
                     if (axis.stride < 0) base::panic("stride shouldn't be negative");
                     span = base::wrapping_add(span,
                                               base::wrapping_mul(axis.size - 1, static_cast<uint64_t>(axis.stride)));
                   }
                   return span;
                 },
                 [&](const BufferShape& buffer) { return tagged_product(buffer.chip_shape.inner); },
                 [&](const DramShape& dram) { return tagged_product(dram.inter_chip_axes.inner); },
                 [&](const SplitDramShape& split) { return tagged_product(split.inner.inter_chip_axes.inner); },
                 [](const auto&) -> Count { return 1; },
             });
}

Count Shape::size_in_bytes(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Calculation);
}

Count Shape::calculation_size_in_bytes(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Storage);
}

Count Shape::codegen_size_in_bytes(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume()), ByteCount::Codegen);
}

// Panics for the kinds that volume_per_chip() does not handle. Its errors are returned before any
// bytes are counted.
Count Shape::size_in_bytes_per_chip(const ElementType& element_type) const {
  return element_bytes(element_type, VL_TRY(volume_per_chip()), ByteCount::Storage);
}

// True when the layout leaves no gaps: 32 elements in a volume of 56 answer false. Kinds whose
// volume() is num_elements() compare a number with itself, so they are compact whenever the count
// succeeds.
base::Result<bool, base::Report> Shape::is_compact() const {
  const uint64_t elements = VL_TRY(num_elements());
  return elements == VL_TRY(volume());
}

// A DRAM shape panics here, so callers have to rule it out first. A multi shape decides by its own
// axes, and kinds without a branch answer false.
bool Shape::is_partitioned() const {
  return shape_visit::record(*this, base::Overloaded{
                                        [](const ProjectionShape&) { return true; },
                                        [](const BufferShape&) { return true; },
                                        [](const BufferStridedShape&) { return true; },
                                        [](const SplitShape&) { return true; },
                                        [](const MultiShape& multi) { return multi.is_partitioned(); },
                                        [](const DramShape&) -> bool { base::panic_todo(); },
                                        [](const auto&) { return false; },
                                    });
}

// The chip axes come first, so their number is the position of the first cluster axis. With 1 chip
// axis and 2 cluster axes this gives 1, and partitioning_outermost_index() gives 3.
std::size_t Shape::cluster_outermost_index() const {
  return shape_visit::record(*this,
                             base::Overloaded{
                                 [](const ProjectionShape& p) { return p.chip_shape.axes.size(); },
                                 [](const BufferShape& b) { return b.chip_shape.inner.size(); },
                                 [&](const auto&) -> std::size_t { unsupported(*this, "cluster_outermost_index"); },
                             });
}

std::size_t Shape::partitioning_outermost_index() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape& p) { return p.chip_shape.axes.size() + p.cluster_shape.axes.size(); },
                 [](const BufferShape& b) { return b.chip_shape.inner.size() + b.cluster_shape.inner.size(); },
                 [&](const auto&) -> std::size_t { unsupported(*this, "partitioning_outermost_index"); },
             });
}

// Tagged and strided shapes answer 0 here, while the two index queries above panic for them.
std::size_t Shape::partitioning_ndim() const {
  return shape_visit::record(
      *this, base::Overloaded{
                 [](const ProjectionShape& p) { return p.partitioning_shape.axes.size(); },
                 [](const BufferShape& b) { return b.partitioning_shape.inner.size(); },
                 [](const TaggedShape&) { return std::size_t{0}; },
                 [](const StridedShape&) { return std::size_t{0}; },
                 [](const MultiShape& multi) { return multi.axes_of_class(AxisClass::Partitioning).size(); },
                 [](const auto&) -> std::size_t { base::panic_not_implemented(); },
             });
}

// Walks from axis 0 inwards and returns the first axis whose outer axes multiply to exactly the
// number of slices in the whole configuration. For 8 slices in all, sizes 2, 4, 16 give axis 2.
// Sizes 2, 4 fail, as no axis follows the product, and so do sizes 3, 4, 16, which step over 8.
base::Result<AxisIndex, base::Report> Shape::slice_outermost_axis() const {
  const npu_config::Config& config = npu_config::global_config();
  // The first factor is widened so that the whole product is computed in 64 bits.
  const uint64_t slices = uint64_t{config.num_slices} * config.num_clusters * config.num_chips;
  uint64_t outer = 1;
  for (std::size_t j = 0; j < ndim(); ++j) {
    // Axis 256 would be read, or answered, as axis 0.
    if (!is_axis_number(j)) {
      return base::unexpected(base::Report(fmt::format(
          "cannot find slice_outermost_axis in {} past its axis 255: an axis number is one byte", *this)));
    }
    // Tested before axis j is multiplied in, so outer covers the axes before j alone. A
    // configuration with one slice in all therefore answers axis 0 at once.
    if (outer == slices) return AxisIndex{static_cast<uint8_t>(j)};
    const std::optional<uint64_t> next = base::checked_mul(outer, axis_size(AxisIndex{static_cast<uint8_t>(j)}));
    // An overflow ends in the same error as a walk that finds no match.
    if (!next) break;
    outer = *next;
  }
  return base::unexpected(base::Report(fmt::format("cannot find slice_outermost_axis in {}", *this)));
}

}  // namespace npu_ir_common
