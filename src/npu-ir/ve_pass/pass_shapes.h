// The shape, element type and outputs of a vector-engine pass. Each operation changes the
// pass's shape (a copy: the shape given stays as it is); the pass's output follows its nodes in
// order, or the output the compiler fixed. Every failure is an error naming what the pass
// cannot shape, never a wrong shape.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_ir {

// The largest non-reduced volume a local reduction holds before the pop.
inline constexpr uint64_t kAccMaxSize = 8;

// The shape after one operation:
//   Ternary, Binary, Unary, WriteCache, FxpToFp, FpToFxp, WriteVrf, Filter without is_reduce,
//   a Snoop LocalReduce: unchanged;
//   Filter is_reduce: the "group" axis removed; with is_reduce_last the innermost axis of the
//   innermost class removed instead and InSlice aligned to the access width;
//   Split: "ve_fp_way" labelled; Bypass keeps the first half of "ve_way" and drains it;
//   Concat: the halves joined again and "ve_way" labelled anew;
//   a Blocking LocalReduce: local_reduce_shape; GlobalReduce (broadcast only): the
//   Partitioning range of the ratio labelled "global_reduce" and reduced.
base::Result<npu_ir_common::MultiShape, base::Report> next_shape(const VePassOp& op, npu_ir_common::MultiShape shape,
                                                                 bool has_original_shape);

struct LocalReduceShape {
  npu_ir_common::MultiShape shape;
  // The volume after the pop, and the accumulation step: 1, or ve_fp_way() when the innermost
  // strided axis is reduced.
  uint64_t volume_after_pop = 1;
  uint64_t accumulation_step = 1;
};

// The shape after a Blocking LocalReduce over the axes of the labels: "not yet implemented" for
// several ops; the reduce axes must carry no padding (without an original shape), be no pack
// aliases, and all axes after a reduced "ve_fp_way" must be reduced; the non-reduced volume
// before the pop must not exceed kAccMaxSize.
base::Result<LocalReduceShape, base::Report> local_reduce_shape(const npu_ir_common::MultiShape& shape,
                                                                std::span<const npu_ir_common::AxisTagLabel> labels,
                                                                bool has_original_shape);

// Divides every stride by d, truncating toward zero. d is not 0 (and not -1 for the smallest
// stride).
void divide_strides(std::span<npu_ir_common::StridedAxis> axes, int64_t d);

// The fixed output shape, or the input shape through every node, normalised and validated.
base::Result<npu_ir_common::MultiShape, base::Report> output_shape(const VePass& pass);
base::Result<npu_ir_common::BufferShape, base::Report> output_buffer_shape(const VePass& pass);
// The fixed output element type, or the input's through every node: Float32 after Ternary,
// Unary, FxpToFp and float Binary kinds, RawInt32 after FpToFxp and integer Binary kinds, and
// the node's own kind for the others; a type no node can take is "not supported".
base::Result<npu_ir_common::ElementType, base::Report> output_element_type(const VePass& pass);

// How a pass ends, by its last node.
enum class FinalWrite : uint8_t {
  None = 0,               // an empty pass or any other last node
  WriteVrf = 1,           // the result goes to the vector register file
  StoredLocalReduce = 2,  // a Blocking LocalReduce that stores: no main output
  FilteredOut = 3,        // a Filter whose first branch selects the empty bitmap: no main output
};
FinalWrite final_write(const VePass& pass);

// A pass ending in WriteVrf: a tensor without data of its output shape and type in Vrf; none
// for any other pass.
base::Result<std::optional<npu_ir_common::TensorLike>, base::Report> vrf_output(const VePass& pass);

}  // namespace npu_ir
