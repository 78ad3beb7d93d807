// The multiply-accumulate kernels of the dot-product engine and what they share: the axes of
// the prepared operands (the input with its MAC-row axes broadcast), the operands gathered
// into one contiguous order, and the accumulators brought into the engine's output layout.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct DotProductEngine;
}

namespace npu_executor_common {

// The widths the integer kernel reads an operand as.
enum class DotProductWidth : uint8_t { I4, I5, I8, I9 };

// acc = 0, acc += (x - zp_in) * (w - zp_f) wrapping, or in max mode the largest of the initial
// value and x - zp_in over the positions whose w is not its zero point; a RawInt32 tensor of
// the engine's output shape.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_int_dot_product(const npu_ir::DotProductEngine& engine,
                                                                                const npu_ir_common::TensorLike& input,
                                                                                const npu_ir_common::TensorLike& filter,
                                                                                uint64_t tail_count,
                                                                                DotProductWidth input_width,
                                                                                DotProductWidth filter_width);

// Every tail block through the MAC tree of the element type (Bfloat16, Float8e4m3 or
// Float8e5m2), the block results folded over the head positions in f32; a Float32 tensor of the
// engine's output shape.
base::Result<npu_ir_common::TensorLike, base::Report> calculate_float_dot_product(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::TensorLike& input,
    const npu_ir_common::TensorLike& filter);

// --- the integer kernel's contracted runs (dot_product_runs.cpp) -------------------------------
// Sums modulo 2^32 over one run of `length` values of each operand: of a[i] x b[i], of a[i], of
// b[i]. A and B are int8_t or int16_t.
struct RunSums {
  uint32_t products = 0;
  uint32_t lhs = 0;
  uint32_t rhs = 0;
};
// With AVX2 where the processor has it.
template <class A, class B>
RunSums run_sums(const A* a, const B* b, size_t length);
// One value after the other.
template <class A, class B>
RunSums run_sums_plain(const A* a, const B* b, size_t length);

// --- shared by the kernels (dot_product_engine.cpp) --------------------------------------------
struct EngineAxes {
  std::vector<size_t> dims;              // the input's axes, MAC-row axes inserted
  std::vector<ptrdiff_t> input_strides;  // row-major over the input, 0 for MAC-row axes
  std::vector<size_t> head;              // the head-contracted axes, in list order
  size_t first_tail = 0;                 // the axes from here on are the tail
};

// The input's axes with the MAC-row axes after its in-slice part when there are two rows or
// more, and the offset head axes. Stops: a head axis past the axes, in the last `tail_axes`
// axes, or listed twice.
EngineAxes engine_axes(const npu_ir::DotProductEngine& engine, std::span<const size_t> input_dims, size_t tail_axes);

// The elements (`element_size` bytes each, laid out by `strides` over `dims`) copied in the
// row-major order of the axes taken in `order`.
std::vector<std::byte> gather_in_order(std::span<const std::byte> elements, size_t element_size,
                                       std::span<const size_t> dims, std::span<const ptrdiff_t> strides,
                                       std::span<const size_t> order);

std::vector<ptrdiff_t> row_major_strides(std::span<const size_t> dims);

// A maximum over the contraction as soon as either mode contracts an axis by maximum.
bool contracts_by_max(const npu_ir::DotProductEngine& engine);

// Accumulators in row-major order (the output positions, then their lane) shaped by the
// engine's contracted output, the MAC-row axes moved behind the tail under ColMajor, written
// into a tensor of the output shape. Errors: a volume that differs from the output, the
// write's errors. Stops: an output layout the record cannot derive, with its text.
base::Result<npu_ir_common::TensorLike, base::Report> accumulator_tensor(const npu_ir::DotProductEngine& engine,
                                                                         std::vector<int32_t> accumulators);
base::Result<npu_ir_common::TensorLike, base::Report> accumulator_tensor(const npu_ir::DotProductEngine& engine,
                                                                         std::vector<float> accumulators);

}  // namespace npu_executor_common
