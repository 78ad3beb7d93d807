// What follows from the records of a read: the axes it yields and the descriptor of the tensor
// it produces; and the reducible axes that stand in for the axes of a multi-shape when a
// vector-engine pass reduces over them.
//
// The axes of a read: the input's axes, then
//   paddings  the first axis tagged like the padding grows by left + right;
//   slides    the first axis tagged like the slide (stride 1, labelled) becomes two axes in its
//             place: its label with "/f" of size n - window + 1, and with "/w" of size window;
//   strides   the first axis tagged like the stride keeps ceil(size / step) positions;
//   tiles     each tile appends an axis.
// Each list acts in its own order, and each step looks its axis up in the list as the earlier
// steps left it. A description that breaks these rules (an axis that is not there, a slide over
// a strided or unlabelled axis, a window longer than the axis plus one, a step of 0, a size
// beyond 64 bits) is an error naming the step.
#pragma once

#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"
#include "npu-ir/tensor_kernel/read_records.h"
#include "npu-ir/ve_pass/axis_lists.h"

namespace npu_ir::tensor_kernel {

template <KernelSize Size>
base::Result<std::vector<KernelAxis<Size>>, base::Report> output_axes(const BasicRead<Size>& read);

// The output axes as a tensor of Float32 for an input of a float kind (Float32 to Float64),
// else of RawInt32.
template <KernelSize Size>
base::Result<BasicTensorDescriptor<Size>, base::Report> output_descriptor(const BasicRead<Size>& read);

// One entry per axis, in order: the axis, and the axis LabelStride {"REDUCIBLE<i>", 1} of its
// volume that replaces it.
std::vector<AxisSubstitution> reducible_axes(std::vector<npu_ir_common::MultiShapeAxis> axes);

extern template base::Result<std::vector<KernelAxis<uint64_t>>, base::Report> output_axes(const Read&);
extern template base::Result<std::vector<KernelAxis<npu_ir_common::SymExpr>>, base::Report> output_axes(const SymRead&);
extern template base::Result<TensorDescriptor, base::Report> output_descriptor(const Read&);
extern template base::Result<SymTensorDescriptor, base::Report> output_descriptor(const SymRead&);

}  // namespace npu_ir::tensor_kernel
