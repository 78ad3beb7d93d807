// The host executor's calculation of primitive operators on the tensors of a tensor map.
//
// Noop, Permute and Tile describe their first input anew (its buffer shared, no output looked
// up). Every other kind has one row in a routing table (primitive_op.cpp), checked at compile
// time to hold each of them once: how it counts its inputs, the calculation that serves it and,
// for the kinds computed element by element, their binary kernel. The element-wise arithmetic, comparisons, extrema
// and bitwise kinds go to the binary drivers (binary_drivers.h); the other kernels are in
// primitive/primitive_kernels.h; Cast, Concat, Gather, Scatter, Reshape and Slice are computed
// as the IR operators of those names. The result is a copy of the output record with the new
// buffer.
//
// Failures are errors: a tensor missing from the map ("no tensor exists for 7", the output
// first), a wrong number of inputs ("could not convert slice to array"; Slide and Stride
// "inputs.len() (2) != 1 (1)"), the refusals and failures of the kernels, and "not yet
// implemented" for the symbolic kinds.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_map.h"

namespace npu_executor_common {

enum class BinaryOp : uint8_t;  // elementwise/binary_op.h

// The binary kernel of a primitive kind of two inputs computed element by element at the
// positions it writes (Add, Sub, Mul, Div, Max, Min), from its row in the routing table; none
// for the other kinds.
std::optional<BinaryOp> elementwise_binary_op(npu_ir_aten::PrimitiveOperatorKind kind);

// The DEBUG line of one primitive operator's calculation.
void log_primitive_calculation(const npu_ir_aten::PrimitiveOperator& op,
                               std::span<const npu_ir_common::TensorIndex> inputs, npu_ir_common::TensorIndex output);

// Each output's index with its new tensor: the output's record carrying the computed data.
using PrimitiveOutputs = std::vector<std::pair<npu_ir_common::TensorIndex, npu_ir_common::TensorLike>>;

// The output's record with its new data (for Noop, Permute and Tile the first input's record).
base::Result<npu_ir_common::TensorLike, base::Report> calculate_primitive(
    const npu_ir_aten::PrimitiveOperator& op, std::span<const npu_ir_common::TensorIndex> inputs,
    npu_ir_common::TensorIndex output, const npu_ir_common::TensorLikeMap& tensors);

// The same for an operator's output list, which must hold one index.
base::Result<PrimitiveOutputs, base::Report> calculate_primitive_op(const npu_ir_aten::PrimitiveOperator& op,
                                                                    std::span<const npu_ir_common::TensorIndex> inputs,
                                                                    std::span<const npu_ir_common::TensorIndex> outputs,
                                                                    const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
