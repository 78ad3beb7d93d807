// The shapes a dot-product engine derives from its record: the rows of its multiply-accumulate
// array, the filter it reads, the tail left after the tail contraction, and the shape of its
// output before and after the accumulator order. The output shapes take the adder tree's data
// width from the process-wide configuration and are checked against it.
//
// The derivations refuse a record they cannot serve (a head-contraction index past the in-slice
// axes, sizes whose product passes 64 bits, an odd tail alignment to halve, a data width of
// 0, a shape the configuration rejects) with an error naming it.
#pragma once

#include <cstdint>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {

// The in-slice indices the head contraction removes; none without one.
std::vector<uint64_t> head_contraction_axes(const DotProductEngine& engine);

// Float32 for the floating-point inputs, RawInt32 for the integer ones; the other input types
// have no accumulator and are an error.
base::Result<npu_ir_common::ElementType, base::Report> accumulator_element_type(const DotProductEngine& engine);

// The product of the sizes of the mac-row axes, 1 for none.
base::Result<uint64_t, base::Report> mac_rows(const DotProductEngine& engine);

// The input shape (a RawInt5 input read by a DoubleInt4 filter with its last tail axis and its
// alignment halved), with the mac-row axes appended to the in-slice part when there is more
// than one row.
base::Result<npu_ir_common::BufferShape, base::Report> filter_shape(const DotProductEngine& engine);

// The input's tail without its last `num_axes` axes under a tail contraction (unchanged when it
// has fewer); without one, a DoubleInt4 input gains an untagged axis of 2.
std::vector<npu_ir_common::TaggedAxis> output_tail_shape(const DotProductEngine& engine);

// The contracted products: the filter's in-slice part without the head-contracted axes, the
// output tail, aligned to the adder tree's data width.
base::Result<npu_ir_common::BufferShape, base::Report> contraction_output_shape(const DotProductEngine& engine);

// The output in accumulator order. Row major keeps the contracted in-slice part and the tail,
// aligned to the tail's volume rounded up to the data width; column major moves the tail into
// the in-slice part (without the axes equal to mac-row axes) and makes the mac-row axes the
// tail, aligned to the data width.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const DotProductEngine& engine);

// What the operation unit delivers: its dot-product engine's output.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const OperationUnit& unit);

}  // namespace npu_ir
