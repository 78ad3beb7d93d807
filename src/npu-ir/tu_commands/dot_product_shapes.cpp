/*
 * Derives the shapes and element types around the dot-product engine from its input shape, row
 * axes and contraction modes. The filter shape comes first: it is the input shape with the row
 * axes appended in-slice. Removing the head-contracted axes from it gives the in-slice part of
 * both output shapes, while the tail comes from the input's tail after tail contraction. The
 * accumulation order then decides whether rows or tail end up innermost. Nothing is cached, so
 * each call derives its result anew from the engine.
 */
#include "npu-ir/tu_commands/dot_product_shapes.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <utility>
#include <variant>

#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"

namespace npu_ir {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::TaggedAxis;
using Shape = base::Result<BufferShape, base::Report>;

base::Report dot_product_error(std::string message) { return base::Report(std::move(message)); }

// An empty list has volume 1, which is why an engine without row axes counts as one row. The
// product is checked at each step and the error names all the axes.
base::Result<uint64_t, base::Report> volume(const std::vector<TaggedAxis>& axes) {
  uint64_t product = 1;
  for (const TaggedAxis& axis : axes) {
    const auto next = base::checked_mul(product, axis.size);
    if (!next)
      return base::unexpected(
          dot_product_error(fmt::format("the volume of [{}] passes 64 bits", fmt::join(axes, ", "))));
    product = *next;
  }
  return product;
}

// The filter's in-slice part without the head-contracted axes, removed from the last index to
// the first, each index a position in what the later removals left.
base::Result<std::vector<TaggedAxis>, base::Report> contracted_in_slice(const DotProductEngine& engine) {
  // Starts from the filter's shape rather than the input's, so contraction indices count the
  // appended row axes too, and an error in the filter's shape ends the derivation here.
  std::vector<TaggedAxis> in_slice = VL_TRY(filter_shape(engine)).in_slice_shape.inner;
  const std::vector<uint64_t>* head = std::visit(
      [](const auto& mode) -> const std::vector<uint64_t>* {
        // Any mode with an `axes` member takes part, without being named here. The pointer refers
        // into the engine, so nothing is copied.
        if constexpr (requires { mode.axes; }) return &mode.axes;
        return nullptr;
      },
      static_cast<const HeadContractionMode::variant&>(engine.head_contraction_mode));
  if (head == nullptr) return in_slice;
  // Going backwards keeps ascending indices valid: for [1, 3] on four axes, index 3 goes first and
  // index 1 still means the same axis. With [3, 1], index 1 goes first, three axes are left and
  // index 3 is reported as an error.
  for (auto index = head->rbegin(); index != head->rend(); ++index) {
    if (*index >= in_slice.size()) {
      return base::unexpected(dot_product_error(
          fmt::format("head-contraction axis {} is past the {} in-slice axes left", *index, in_slice.size())));
    }
    in_slice.erase(in_slice.begin() + static_cast<std::ptrdiff_t>(*index));
  }
  return in_slice;
}

base::Result<uint64_t, base::Report> gat_data_width() {
  const uint64_t width = npu_config::global_config().gat_data_width;
  // output_shape divides by this width, so a zero is refused here for all callers.
  if (width == 0) return base::unexpected(dot_product_error("the configured adder-tree data width is 0"));
  return width;
}

// The input's chip, cluster and partitioning parts with the given in-slice part, tail and
// alignment, checked against the configuration.
Shape checked_output(const DotProductEngine& engine, std::vector<TaggedAxis> in_slice, std::vector<TaggedAxis> tail,
                     uint64_t alignment) {
  BufferShape shape;
  shape.chip_shape = engine.input_shape.chip_shape;
  shape.cluster_shape = engine.input_shape.cluster_shape;
  shape.partitioning_shape = engine.input_shape.partitioning_shape;
  shape.in_slice_shape.inner = std::move(in_slice);
  shape.tail_shape.inner = std::move(tail);
  shape.tail_shape_alignment = alignment;
  VL_TRY(shape.validate_against_global_config());
  return shape;
}

}  // namespace

// Returns a copy of the axes for the two modes named here, and an empty list for any other. A new
// mode with axes has to be added here, whereas contracted_in_slice picks it up by its member.
std::vector<uint64_t> head_contraction_axes(const DotProductEngine& engine) {
  if (const auto* add = std::get_if<head_contraction_mode::ContractionByAdd>(&engine.head_contraction_mode)) {
    return add->axes;
  }
  if (const auto* max = std::get_if<head_contraction_mode::ContractionByMax>(&engine.head_contraction_mode)) {
    return max->axes;
  }
  return {};
}

// The input's type alone decides: the listed float types accumulate in Float32, the listed integer
// types in RawInt32, and anything else is an error. The filter's type is not consulted.
base::Result<npu_ir_common::ElementType, base::Report> accumulator_element_type(const DotProductEngine& engine) {
  using npu_ir_common::ElementKind;
  switch (engine.input_element_type.kind()) {
    case ElementKind::Bfloat16:
    case ElementKind::Float8e4m3:
    case ElementKind::Float8e5m2: return npu_ir_common::ElementType(ElementKind::Float32);
    case ElementKind::RawInt4:
    case ElementKind::RawInt5:
    case ElementKind::RawInt8:
    case ElementKind::RawInt9:
    case ElementKind::Int8:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return npu_ir_common::ElementType(ElementKind::RawInt32);
    default:
      return base::unexpected(base::Report(fmt::format("the dot-product engine accumulates no {} input",
                                                       base::debug_string(engine.input_element_type))));
  }
}

base::Result<uint64_t, base::Report> mac_rows(const DotProductEngine& engine) { return volume(engine.mac_rows_axes); }

Shape filter_shape(const DotProductEngine& engine) {
  BufferShape shape = engine.input_shape;
  if (engine.input_element_type.kind() == ElementKind::RawInt5 &&
      engine.filter_element_type.kind() == ElementKind::DoubleInt4) {
    // Two 4-bit values share a byte: the innermost axis and the alignment halve.
    if (shape.tail_shape_alignment % 2 != 0) {
      return base::unexpected(dot_product_error(
          fmt::format("the tail alignment {} of a double int4 filter is odd", shape.tail_shape_alignment)));
    }
    // Exact, since odd alignments were refused above: 64 becomes 32.
    shape.tail_shape_alignment /= 2;
    if (!shape.tail_shape.inner.empty()) {
      uint64_t& last = shape.tail_shape.inner.back().size;
      // Rounds up so that an odd last element keeps its byte: 7 values need 4. Only the innermost
      // axis is halved.
      last = last / 2 + last % 2;
    }
  }
  // The row axes go in as the innermost in-slice axes. Rows with a volume of 1 are left out
  // altogether, so contraction indices cannot refer to them.
  if (VL_TRY(mac_rows(engine)) > 1) {
    shape.in_slice_shape.inner.insert(shape.in_slice_shape.inner.end(), engine.mac_rows_axes.begin(),
                                      engine.mac_rows_axes.end());
  }
  return shape;
}

std::vector<TaggedAxis> output_tail_shape(const DotProductEngine& engine) {
  std::vector<TaggedAxis> tail = engine.input_shape.tail_shape.inner;
  const uint64_t contracted = std::visit(
      [](const auto& mode) -> uint64_t {
        // Modes without a `num_axes` member contract nothing.
        if constexpr (requires { mode.num_axes; }) return mode.num_axes;
        return 0;
      },
      static_cast<const TailContractionMode::variant&>(engine.tail_contraction_mode));
  if (contracted != 0) {
    // Contraction removes the innermost axes: sizes [4, 8, 2] with two contracted leave [4]. The
    // test keeps the unsigned subtraction from wrapping; a larger count leaves the tail as it is.
    if (contracted <= tail.size()) tail.resize(tail.size() - contracted);
  } else if (engine.input_element_type.kind() == ElementKind::DoubleInt4) {
    // An uncontracted DoubleInt4 input shows its pair of values as an extra innermost axis of size
    // 2 with a default tag.
    tail.push_back(TaggedAxis{npu_ir_common::AxisTag(), 2});
  }
  return tail;
}

// The shape after contraction and before the accumulation order applies: the tail stays in place
// in either mode and is aligned to the adder-tree width.
Shape contraction_output_shape(const DotProductEngine& engine) {
  std::vector<TaggedAxis> in_slice = VL_TRY(contracted_in_slice(engine));
  return checked_output(engine, std::move(in_slice), output_tail_shape(engine), VL_TRY(gat_data_width()));
}

Shape output_shape(const DotProductEngine& engine) {
  std::vector<TaggedAxis> in_slice = VL_TRY(contracted_in_slice(engine));
  std::vector<TaggedAxis> tail = output_tail_shape(engine);
  const uint64_t width = VL_TRY(gat_data_width());
  if (engine.acc_major_mode == AccMajorMode::ColMajor) {
    // The row axes leave the in-slice part because they become the tail below. They are matched by
    // value, so an input axis equal to a row axis goes as well.
    std::erase_if(in_slice, [&](const TaggedAxis& axis) {
      return std::find(engine.mac_rows_axes.begin(), engine.mac_rows_axes.end(), axis) != engine.mac_rows_axes.end();
    });
    // The old tail becomes the innermost in-slice part. It is cleared before reuse because its
    // elements have been moved from; with a single row it stays empty.
    std::move(tail.begin(), tail.end(), std::back_inserter(in_slice));
    tail.clear();
    if (VL_TRY(mac_rows(engine)) > 1) tail = engine.mac_rows_axes;
    return checked_output(engine, std::move(in_slice), std::move(tail), width);
  }
  const uint64_t tail_volume = VL_TRY(volume(tail));
  // Rounds the tail volume up to a multiple of the width: with a width of 32, a volume of 40 gives
  // 1 + 1 = 2 units, hence 64. Only the multiplication can overflow, so only it is checked.
  const auto aligned = base::checked_mul(tail_volume / width + (tail_volume % width != 0 ? 1 : 0), width);
  if (!aligned)
    return base::unexpected(dot_product_error(fmt::format("the tail volume {} aligned passes 64 bits", tail_volume)));
  return checked_output(engine, std::move(in_slice), std::move(tail), *aligned);
}

base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const OperationUnit& unit) {
  return output_shape(unit.dot_product_engine);
}

bool debug_fmt(base::DebugWriter& writer, const DotProductEngine& engine) {
  const auto shown = [](base::DebugWriter& w, const auto& value) { return w.write(fmt::format("{}", value)); };
  // A shape that cannot be derived prints its reason in angle brackets, so an inconsistent engine
  // can still be printed.
  const auto derived = [&shown](base::DebugWriter& w, const auto& result) {
    return result ? shown(w, *result) : w.write(fmt::format("<{}>", result.error().message()));
  };
  // The results are held in locals because the field callbacks below refer to them.
  const auto filter = filter_shape(engine);
  const auto rows = mac_rows(engine);
  const auto output = output_shape(engine);
  return writer.record("DotProductEngine")
      .field("input_shape", [&](base::DebugWriter& w) { return shown(w, engine.input_shape); })
      .field("input_element_type", [&](base::DebugWriter& w) { return shown(w, engine.input_element_type); })
      .field("filter_shape", [&](base::DebugWriter& w) { return derived(w, filter); })
      .field("filter_element_type", [&](base::DebugWriter& w) { return shown(w, engine.filter_element_type); })
      .field("head_contraction_mode",
             [&](base::DebugWriter& w) { return base::render_debug(w, engine.head_contraction_mode); })
      .field("tail_contraction_mode",
             [&](base::DebugWriter& w) { return base::render_debug(w, engine.tail_contraction_mode); })
      .field("mac_rows", [&](base::DebugWriter& w) { return derived(w, rows); })
      .field("acc_major_mode", [&](base::DebugWriter& w) { return base::render_debug(w, engine.acc_major_mode); })
      .field("fxp_shift_rounding_mode",
             [&](base::DebugWriter& w) { return base::render_debug(w, engine.fxp_shift_rounding_mode); })
      .field("output_shape", [&](base::DebugWriter& w) { return derived(w, output); })
      .finish();
}

}  // namespace npu_ir
