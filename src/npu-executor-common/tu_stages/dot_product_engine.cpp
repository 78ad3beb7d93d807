/*
 * Chooses the multiply-accumulate kernel for a command and supplies the layout helpers around it.
 * calculate_dot_product_engine prepares both operands and dispatches on the element kinds in the
 * engine record. The floating-point kernel comes back here for the common axis list from
 * engine_axes, the reordering in gather_in_order and, at the end, accumulator_tensor. That last
 * step takes a flat list of accumulators in contraction order and writes it into a tensor of the
 * record's output shape and accumulator type.
 */
#include "npu-executor-common/tu_stages/dot_product_engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <utility>
#include <variant>

#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "npu-executor-common/tu_stages/dot_product_engine_operands.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_executor_common {
namespace dot_product_engine_detail {
namespace {

using npu_ir_common::ElementKind;

// An empty result means the kind has no integer width, which sends the dispatch on to the
// floating-point test.
std::optional<DotProductWidth> width_of(ElementKind kind) {
  switch (kind) {
    case ElementKind::RawInt4:
    case ElementKind::Int4:
    case ElementKind::DoubleInt4: return DotProductWidth::I4;
    case ElementKind::RawInt5: return DotProductWidth::I5;
    case ElementKind::RawInt8:
    case ElementKind::Int8: return DotProductWidth::I8;
    case ElementKind::RawInt9: return DotProductWidth::I9;
    default: return std::nullopt;
  }
}

// Float16 is not among them, so a Float16 operand ends in the dispatcher's panic.
bool is_float_kind(ElementKind kind) {
  return kind == ElementKind::Bfloat16 || kind == ElementKind::Float8e4m3 || kind == ElementKind::Float8e5m2;
}

// The 4- and 5-bit widths pair with each other, the 8- and 9-bit ones with each other.
bool pairs(DotProductWidth a, DotProductWidth b) {
  // I4 with I5 compares true with true and pairs; I4 with I9 compares true with false and does
  // not.
  const auto narrow = [](DotProductWidth w) { return w == DotProductWidth::I4 || w == DotProductWidth::I5; };
  return narrow(a) == narrow(b);
}

// A layout the record derives for its output; one it cannot derive breaks the command.
template <class V>
V derived(base::Result<V, base::Report> result) {
  if (!result) base::panic(result.error().message());
  return std::move(*result);
}

template <class T>
base::Result<npu_ir_common::TensorLike, base::Report> shaped_accumulators(const npu_ir::DotProductEngine& engine,
                                                                          std::vector<T> accumulators) {
  // These sizes describe the order in which the kernel produced the accumulators, which may differ
  // from the final output shape.
  const npu_ir_common::BufferShape contracted = derived(npu_ir::contraction_output_shape(engine));
  std::vector<size_t> dims;
  for (const auto* part : contracted.parts()) {
    for (const npu_ir_common::TaggedAxis& axis : part->inner) dims.push_back(axis.size);
  }
  size_t volume = 1;
  for (const size_t d : dims) volume *= d;
  // Has to hold before the reordering, because gather_in_order reads at computed offsets without
  // checking them against the buffer. With no axes the volume is 1, so exactly one accumulator is
  // expected.
  if (volume != accumulators.size()) {
    return base::unexpected(base::Report(
        fmt::format("{} accumulators do not fill the {} positions of the output", accumulators.size(), volume)));
  }
  // ColMajor: the MAC-row axes (the last of the in-slice part) move behind the tail.
  const size_t rows = derived(npu_ir::mac_rows(engine));
  // With fewer than two rows, engine_axes inserts no MAC-row axes, so there is nothing to move.
  if (engine.acc_major_mode == npu_ir::AccMajorMode::ColMajor && rows >= 2) {
    const size_t tail = contracted.tail_shape.inner.size();
    const size_t m = engine.mac_rows_axes.size();
    // With dims 2, 3, 4, 8, one tail axis and one MAC-row axis, first is 4 - 1 - 1 = 2. The order
    // becomes 0, 1, 3, 2 and the dims become 2, 3, 8, 4.
    const size_t first = dims.size() - tail - m;
    std::vector<size_t> order;
    for (size_t a = 0; a < first; ++a) order.push_back(a);
    for (size_t a = first + m; a < dims.size(); ++a) order.push_back(a);
    for (size_t a = first; a < first + m; ++a) order.push_back(a);
    const std::vector<std::byte> moved = gather_in_order(std::as_bytes(std::span<const T>(accumulators)), sizeof(T),
                                                         dims, row_major_strides(dims), order);
    // No accumulators (an output axis of size 0): nothing to move, and no storage to copy into.
    if (!moved.empty()) std::memcpy(accumulators.data(), moved.data(), moved.size());
    // The sizes must follow the same order as the data, or the row-major strides of the view below
    // would address the wrong elements.
    std::vector<size_t> permuted;
    for (const size_t a : order) permuted.push_back(dims[a]);
    dims = std::move(permuted);
  }
  // The shape first: arguments of one call are evaluated in no fixed order.
  npu_ir_common::Shape shape(derived(npu_ir::output_shape(engine)));
  npu_ir_common::TensorLike output(std::move(shape), derived(npu_ir::accumulator_element_type(engine)));
  // The view borrows the accumulators' storage, which lives until the function returns;
  // write_array fills the output from it.
  base::NdLayout layout{base::NdDims(dims.begin(), dims.end()), base::row_major_strides(dims), 0};
  const auto view = base::NdView<T>::over_bytes(std::as_bytes(std::span<const T>(accumulators)), std::move(layout));
  if (!view) base::panic(fmt::format("{}", view.error()));
  VL_TRY(output.write_array(*view));
  return output;
}

}  // namespace
}  // namespace dot_product_engine_detail

std::vector<ptrdiff_t> row_major_strides(std::span<const size_t> dims) {
  std::vector<ptrdiff_t> strides(dims.size());
  ptrdiff_t stride = 1;
  // Walks from the innermost axis outward: dims 2, 3, 4 give strides 12, 4, 1. Strides count
  // elements, not bytes.
  for (size_t a = dims.size(); a-- > 0;) {
    strides[a] = stride;
    stride *= static_cast<ptrdiff_t>(dims[a]);
  }
  return strides;
}

bool contracts_by_max(const npu_ir::DotProductEngine& engine) {
  const auto* head = std::get_if<npu_ir::head_contraction_mode::ContractionByMax>(&engine.head_contraction_mode);
  const auto* tail = std::get_if<npu_ir::tail_contraction_mode::ContractionByMax>(&engine.tail_contraction_mode);
  // A maximum mode that lists no axes contracts nothing and does not count. One side with axes is
  // enough, and the floating-point kernel then uses the maximum for the whole command.
  return (head != nullptr && !head->axes.empty()) || (tail != nullptr && tail->num_axes != 0);
}

EngineAxes engine_axes(const npu_ir::DotProductEngine& engine, std::span<const size_t> input_dims, size_t tail_axes) {
  EngineAxes axes;
  axes.dims.assign(input_dims.begin(), input_dims.end());
  axes.input_strides = row_major_strides(input_dims);
  const npu_ir_common::BufferShape& shape = engine.input_shape;
  // The number of axes before the in-slice part, which is also the base for the head axis numbers
  // below.
  const size_t outer =
      shape.chip_shape.inner.size() + shape.cluster_shape.inner.size() + shape.partitioning_shape.inner.size();
  const uint64_t rows = npu_ir::mac_rows(engine).value();
  if (rows >= 2) {
    // MAC rows go between the in-slice axes and the tail. The clamp keeps the insertion point
    // inside the list when the operand has fewer axes than the shape.
    const size_t at = std::min(outer + shape.in_slice_shape.inner.size(), axes.dims.size());
    for (size_t i = 0; i < engine.mac_rows_axes.size(); ++i) {
      axes.dims.insert(axes.dims.begin() + static_cast<ptrdiff_t>(at + i), engine.mac_rows_axes[i].size);
      // Stride 0 makes every MAC row read the same input elements. Input dims 2, 3, 8 with strides
      // 24, 8, 1 and a row axis of 4 become dims 2, 3, 4, 8 with strides 24, 8, 0, 1.
      axes.input_strides.insert(axes.input_strides.begin() + static_cast<ptrdiff_t>(at + i), 0);
    }
  }
  // Counted from the end, and only after the insertion, so the new row axes stay outside the tail:
  // in the example above, one tail axis gives 4 - 1 = 3.
  axes.first_tail = axes.dims.size() - std::min(tail_axes, axes.dims.size());
  // The head axes lie before the tail and are distinct: the contraction walks each axis once.
  for (const uint64_t h : npu_ir::head_contraction_axes(engine)) {
    if (outer + h >= axes.dims.size()) {
      base::panic_index_out_of_bounds(std::to_string(axes.dims.size()), std::to_string(outer + h));
    }
    if (outer + h >= axes.first_tail) {
      base::panic(fmt::format("head-contraction axis {} lies in the contracted tail, which starts at axis {}",
                              outer + h, axes.first_tail));
    }
    // A repeated axis would be multiplied twice into the number of head positions and its elements
    // accumulated more than once.
    if (std::ranges::find(axes.head, outer + h) != axes.head.end()) {
      base::panic(fmt::format("head-contraction axis {} is listed twice", outer + h));
    }
    // The listed order is kept, since the floating-point kernel folds head positions in that
    // order, and floating-point sums depend on it.
    axes.head.push_back(outer + h);
  }
  return axes;
}

std::vector<std::byte> gather_in_order(std::span<const std::byte> elements, size_t element_size,
                                       std::span<const size_t> dims, std::span<const ptrdiff_t> strides,
                                       std::span<const size_t> order) {
  size_t count = 1;
  for (const size_t d : dims) count *= d;
  std::vector<std::byte> out(count * element_size);
  // An axis of size 0 leaves nothing to copy. It must return here, as an inner size of 0 would
  // keep the copy loop from advancing.
  if (count == 0) return out;
  const size_t rank = order.size();
  std::vector<size_t> sizes(rank);
  std::vector<ptrdiff_t> steps(rank);
  for (size_t i = 0; i < rank; ++i) {
    sizes[i] = dims[order[i]];
    // Sizes and strides are permuted together, so the walk goes in the new order while the offsets
    // still address the old layout.
    steps[i] = strides[order[i]];
  }
  // An odometer over the reordered axes; the innermost one is one block copy when its
  // elements are adjacent, else a plain loop.
  std::vector<size_t> index(rank, 0);
  ptrdiff_t offset = 0;
  std::byte* next = out.data();
  const size_t inner = rank == 0 ? 1 : sizes[rank - 1];
  const ptrdiff_t inner_step = rank == 0 ? 0 : steps[rank - 1];
  const auto at = [&](ptrdiff_t position) { return elements.data() + position * static_cast<ptrdiff_t>(element_size); };
  for (size_t done = 0; done < count; done += inner) {
    if (inner_step == 1) {
      // A step of 1 means the innermost run is adjacent in the source, so one copy covers all of
      // it.
      std::memcpy(next, at(offset), inner * element_size);
      next += inner * element_size;
    } else {
      for (size_t i = 0; i < inner; ++i, next += element_size) {
        std::memcpy(next, at(offset + static_cast<ptrdiff_t>(i) * inner_step), element_size);
      }
    }
    for (size_t a = rank - 1; a-- > 0;) {
      offset += steps[a];
      if (++index[a] < sizes[a]) break;
      // The offset has already stepped once past the last index, so the full size times the step
      // is taken back before the next outer axis advances. With size 3 and step 8, that is 24.
      offset -= steps[a] * static_cast<ptrdiff_t>(sizes[a]);
      index[a] = 0;
    }
  }
  return out;
}

// The tensor's element type comes from the engine record, not from the vector's type, so the
// overload chosen has to match what the record declares.
base::Result<npu_ir_common::TensorLike, base::Report> accumulator_tensor(const npu_ir::DotProductEngine& engine,
                                                                         std::vector<int32_t> accumulators) {
  return dot_product_engine_detail::shaped_accumulators(engine, std::move(accumulators));
}

base::Result<npu_ir_common::TensorLike, base::Report> accumulator_tensor(const npu_ir::DotProductEngine& engine,
                                                                         std::vector<float> accumulators) {
  return dot_product_engine_detail::shaped_accumulators(engine, std::move(accumulators));
}

base::Result<npu_ir_common::TensorLike, base::Report> calculate_dot_product_engine(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::IrBuffer& fed_input,
    const npu_ir_common::TensorLike& register_file) {
  using namespace dot_product_engine_detail;
  const DotProductOperands operands = VL_TRY(prepare_dot_product_operands(engine, fed_input, register_file));
  // Both kinds come from the record and not from the tensors; the floating-point kernel compares
  // each tensor's type with the declared one itself.
  const ElementKind input = engine.input_element_type.kind();
  const ElementKind filter = engine.filter_element_type.kind();
  const std::optional<DotProductWidth> input_width = width_of(input);
  const std::optional<DotProductWidth> filter_width = width_of(filter);
  if (input_width && filter_width && pairs(*input_width, *filter_width)) {
    return calculate_int_dot_product(engine, operands.input, operands.filter, operands.tail_count, *input_width,
                                     *filter_width);
  }
  // Floating-point operands must share one kind. A mixed pair such as Bfloat16 with Float8e4m3
  // falls through to the panic, as does an integer with a float.
  if (is_float_kind(input) && input == filter) {
    return calculate_float_dot_product(engine, operands.input, operands.filter);
  }
  base::panic_unreachable();
}

}  // namespace npu_executor_common
