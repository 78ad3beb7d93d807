#include "npu-executor-common/tu_stages/dot_product_engine_operands.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <variant>

#include "base/nd_array.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace dot_product_operands_detail {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::BufferStridedShape;
using npu_ir_common::ElementKind;
using npu_ir_common::StridedAxis;
using npu_ir_common::TensorLike;

uint64_t tail_contracted_axes(const npu_ir::DotProductEngine& engine) {
  return std::visit(
      [](const auto& mode) -> uint64_t {
        if constexpr (requires { mode.num_axes; }) {
          return mode.num_axes;
        } else {
          return 0;
        }
      },
      static_cast<const npu_ir::TailContractionMode::variant&>(engine.tail_contraction_mode));
}

uint64_t volume_of(const std::vector<npu_ir_common::TaggedAxis>& axes) {
  uint64_t volume = 1;
  for (const auto& axis : axes) volume *= axis.size;
  return volume;
}

// Splits axis `index` into an outer axis and an inner one of `inner` positions; the inner one
// stays at index + 1.
bool split_at(std::vector<StridedAxis>& axes, size_t index, uint64_t inner) {
  StridedAxis& axis = axes[index];
  if (inner == 0 || axis.size % inner != 0) return false;
  const StridedAxis outer{axis.tag, axis.size / inner, axis.stride * static_cast<int64_t>(inner)};
  axis.size = inner;
  axes.insert(axes.begin() + static_cast<ptrdiff_t>(index), outer);
  return true;
}

// The innermost tail axes that make up the contraction volume, the last one split when it
// holds more; their count.
uint64_t peel_contracted_tail(std::vector<StridedAxis>& tail, uint64_t volume) {
  if (volume < 2) return 0;
  uint64_t rest = volume;
  size_t i = tail.size();
  while (true) {
    if (i == 0) base::panic_index_out_of_bounds(std::to_string(tail.size()), "-1");
    --i;
    const uint64_t size = tail[i].size;
    if (size > rest) {
      if (!split_at(tail, i, rest)) base::panic_unwrap_none();
      return tail.size() - (i + 1);
    }
    if (size == 0 || rest % size != 0) base::panic_unwrap_none();
    rest /= size;
    if (rest <= 1) return tail.size() - i;
  }
}

// Size-1 axes dropped, neighbours of one tag kind that continue each other in memory merged.
void coalesce(std::vector<StridedAxis>& axes) {
  std::erase_if(axes, [](const StridedAxis& axis) { return axis.size == 1; });
  std::vector<StridedAxis> merged;
  for (const StridedAxis& axis : axes) {
    if (!merged.empty()) {
      StridedAxis& outer = merged.back();
      if (outer.tag.index() == axis.tag.index() && outer.stride == static_cast<int64_t>(axis.size) * axis.stride) {
        outer.size *= axis.size;
        outer.stride = axis.stride;
        continue;
      }
    }
    merged.push_back(axis);
  }
  axes = std::move(merged);
}

// The filter's partitioning axes split to the input's, innermost first; false when an input
// axis does not divide the filter axis it meets.
bool align_partitioning(std::vector<StridedAxis>& filter, const std::vector<npu_ir_common::TaggedAxis>& input) {
  int64_t j = static_cast<int64_t>(filter.size()) - 1;
  for (auto axis = input.rbegin(); axis != input.rend(); ++axis) {
    const uint64_t d = axis->size;
    if (d == 1 && j == 0) {
      filter.insert(filter.begin(), StridedAxis{npu_ir_common::AxisTag(), 1, 0});
      continue;
    }
    if (j < 0 || j >= static_cast<int64_t>(filter.size())) base::panic_unwrap_none();
    const size_t at = static_cast<size_t>(j);
    if (filter[at].size == d) {
      j = std::max<int64_t>(j - 1, 0);
    } else if (!split_at(filter, at, d)) {
      return false;
    }
  }
  return true;
}

// The strided attempt: the operands when the register file can be read in place, nothing when
// one of its steps refuses (a DoubleInt4 register file, a tail or partitioning part that does
// not fit the input's, a filter tensor refused); the refusal only selects the plain way.
base::Result<std::optional<DotProductOperands>, base::Report> read_in_place(const npu_ir::DotProductEngine& engine,
                                                                            const npu_ir_common::IrBuffer& fed_input,
                                                                            const TensorLike& register_file) {
  if (register_file.element_type.kind() == ElementKind::DoubleInt4) return std::nullopt;
  BufferStridedShape layout;
  if (const auto buffer_shape = register_file.shape.as_buffer_shape()) {
    auto strided = (*buffer_shape)->to_buffer_strided_shape();
    if (!strided) base::panic_unwrap_err(strided.error().message());
    layout = std::move(*strided);
  } else if (const auto strided_shape = register_file.shape.as_buffer_strided_shape()) {
    layout = **strided_shape;
  } else {
    base::panic_unreachable();
  }
  const BufferShape& input_shape = engine.input_shape;
  const uint64_t tail_volume = volume_of(input_shape.tail_shape.inner);
  std::vector<StridedAxis>& tail = layout.tail_shape.axes;
  if (!cut_to_volume(tail, tail_volume)) return std::nullopt;
  std::erase_if(tail, [](const StridedAxis& axis) { return axis.size <= 1; });
  // The contraction volume over the last num_axes axes of the input's flattened layout.
  std::vector<uint64_t> sizes;
  for (const auto* part : input_shape.parts()) {
    for (const auto& axis : part->inner) sizes.push_back(axis.size);
  }
  const uint64_t contracted = std::min<uint64_t>(tail_contracted_axes(engine), sizes.size());
  uint64_t contraction_volume = 1;
  for (size_t i = sizes.size() - contracted; i < sizes.size(); ++i) contraction_volume *= sizes[i];
  const uint64_t tail_count = peel_contracted_tail(tail, contraction_volume);
  coalesce(layout.partitioning_shape.axes);
  if (!align_partitioning(layout.partitioning_shape.axes, input_shape.partitioning_shape.inner)) return std::nullopt;
  // The filter shares the register-file bytes up to the last element its layout reaches.
  uint64_t span = 1 + layout.offset();
  for (const auto* part : layout.parts()) {
    for (const StridedAxis& axis : part->axes) span += (axis.size - 1) * static_cast<uint64_t>(axis.stride);
  }
  npu_ir_common::IrBuffer filter_bytes = register_file.buffer;
  filter_bytes.set_len(engine.filter_element_type.storage_size(span));
  auto filter = TensorLike::with_buffer(layout, engine.filter_element_type, std::move(filter_bytes));
  if (!filter) return std::nullopt;
  // The input takes the filter's tail as untagged axes; the partitioning parts must agree.
  BufferShape shape = input_shape;
  shape.tail_shape.inner.clear();
  for (const StridedAxis& axis : layout.tail_shape.axes) shape.tail_shape.inner.push_back({{}, axis.size});
  const auto& ours = shape.partitioning_shape.inner;
  const auto& theirs = layout.partitioning_shape.axes;
  const bool agree = ours.size() == theirs.size() &&
                     std::ranges::equal(ours, theirs, [](const auto& a, const auto& b) { return a.size == b.size; });
  if (!agree) {
    const auto sizes_of = [](const auto& axes) {
      std::vector<uint64_t> out;
      for (const auto& axis : axes) out.push_back(axis.size);
      return fmt::format("[{}]", fmt::join(out, ", "));
    };
    base::panic_assert_eq_failed(sizes_of(ours), sizes_of(theirs),
                                 "the filter's partitioning differs from the input's");
  }
  TensorLike input = VL_TRY(TensorLike::with_buffer(std::move(shape), engine.input_element_type, fed_input));
  return DotProductOperands{std::move(input), std::move(*filter), tail_count};
}

// The register file's elements in row-major order of its own layout, in a buffer of their own.
base::Result<npu_ir_common::IrBuffer, base::Report> dense_copy(const TensorLike& tensor) {
  if (npu_ir_common::is_packed_int4(tensor.element_type.kind())) {
    const base::NdArray<npu_ir_common::i4> values = VL_TRY(tensor.i4_view());
    return npu_ir_common::IrBuffer::pack_int4(values.elements());
  }
  return npu_ir_common::visit_element_type(
      tensor.element_type.kind(),
      [&]<class T>(std::type_identity<T>) -> base::Result<npu_ir_common::IrBuffer, base::Report> {
        const base::NdView<T> view = VL_TRY(tensor.view<T>());
        std::vector<uint8_t> bytes(view.size() * sizeof(T));
        uint8_t* next = bytes.data();
        view.for_each([&](const T& value) {
          std::memcpy(next, &value, sizeof(T));
          next += sizeof(T);
        });
        return npu_ir_common::IrBuffer::from_vec(std::move(bytes));
      });
}

}  // namespace
}  // namespace dot_product_operands_detail

bool cut_to_volume(std::vector<npu_ir_common::StridedAxis>& axes, uint64_t volume) {
  if (volume == 0) base::panic_divide_by_zero();
  uint64_t rest = volume;
  for (size_t i = axes.size(); i-- > 0;) {
    const uint64_t size = axes[i].size;
    if (size == 0) base::panic_remainder_by_zero();
    if (size < rest) {
      if (rest % size != 0) return false;
      rest /= size;
      continue;
    }
    axes[i].size = rest;
    axes.erase(axes.begin(), axes.begin() + static_cast<ptrdiff_t>(i));
    return true;
  }
  return true;
}

base::Result<DotProductOperands, base::Report> prepare_dot_product_operands(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed_input,
    const npu_ir_common::TensorLike& register_file) {
  using namespace dot_product_operands_detail;
  if (std::optional<DotProductOperands> in_place = VL_TRY(read_in_place(engine, fed_input, register_file))) {
    return std::move(*in_place);
  }
  DotProductOperands operands;
  operands.input = VL_TRY(TensorLike::with_buffer(engine.input_shape, engine.input_element_type, fed_input));
  operands.tail_count = tail_contracted_axes(engine);
  if (register_file.shape.as_buffer_shape()) {
    operands.filter = register_file;
    return operands;
  }
  npu_ir_common::IrBuffer copied = VL_TRY(dense_copy(register_file));
  // The copy takes the filter layout the record derives; one it cannot derive breaks the command.
  base::Result<BufferShape, base::Report> shape = npu_ir::filter_shape(engine);
  if (!shape) base::panic(shape.error().message());
  operands.filter = VL_TRY(TensorLike::with_buffer(std::move(*shape), engine.filter_element_type, std::move(copied)));
  return operands;
}

}  // namespace npu_executor_common
