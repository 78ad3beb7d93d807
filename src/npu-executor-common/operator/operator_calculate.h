// The calculation of one operator of the graph IR on the host.
//
// `calculate_multi_output` is the driver: it checks that every input tensor is present and
// holds data, passes operators that only reproduce their first input through without
// computing, computes the kinds that hold a graph or another operator, produce several outputs
// or re-lay bytes (SubGraph, Repeat, Aten, Primitive, MorvanthCommand, MorvanthCommandSpec,
// View, SplitOperation) and hands every other kind to `calculate_inner`, whose buffer becomes
// the data of a copy of the map's record of the first output. The convolutions' clipping range
// is then applied to their first output by requantization. It only reads the map: the
// results are (output index, new record) pairs, which `store_output_pairs` puts into a map in
// place of the records already under those indices (it never adds an index).
//
// `calculate_inner` is the dispatch over the operator kinds: one buffer, the first output's
// data. It refuses the kinds the driver computes and those compilation must have removed
// (fatal), reports the symbolic kinds as errors, shares its input's buffer for the identity
// kinds, and calls the kernels of the others. Kinds whose kernels are not built into this
// executor answer "not implemented: <kind>".
//
// Nothing is written in place: buffers shared with tensors of the map are copied before a
// write. Every entry runs under the fixed floating-point environment (float_environment.h).
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/operator/output_pairs.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/operators/operator_fwd.h"

namespace npu_executor_common {

base::Result<OutputPairs, base::Report> calculate_multi_output(const npu_ir::Operator& op,
                                                               const npu_ir_common::TensorLikeMap& tensors);

// calculate_multi_output, then the pairs stored into the map.
base::Result<void, base::Report> calculate_into_tensor_map(const npu_ir::Operator& op,
                                                           npu_ir_common::TensorLikeMap& tensors);

// Whether the operator is a primitive Add, Sub, Mul, Div, Max or Min of two inputs, which an
// element-wise step computes (operator/internal/elementwise_step.h): its kernel reads each operand
// element at the position it writes.
bool is_elementwise_binary(const npu_ir::Operator& op);

// Each pair's record replaces the one under its index, in list order; an index without a
// record is "no tensor exists for {}", the records replaced before it stay replaced.
base::Result<void, base::Report> store_output_pairs(OutputPairs pairs, npu_ir_common::TensorLikeMap& tensors);

base::Result<npu_ir_common::IrBuffer, base::Report> calculate_inner(const npu_ir::OperatorOption& option,
                                                                    const npu_ir_common::TensorLikeMap& tensors);

}  // namespace npu_executor_common
