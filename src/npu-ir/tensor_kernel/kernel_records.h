// A tensor kernel: the reads of its inputs (read_records.h), an optional reduce-and-multiply
// step (EinOps), an optional program of vector operations and the write of its result; and
// the tactic kernel that the tactic-kernel operator kinds carry: a tensor kernel with the kind
// of tactic and its sparsity.
//
// Integer and symbolic forms as in read_records.h: TensorKernel and SymTensorKernel,
// TacticKernel and SymTacticKernel, and so on. A tactic kernel prints "kind: Elementwise\n",
// then "sparsity: " with the sparsity and a line feed unless it is None; its long form
// (kernel_table.h) adds the kernel's table.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir/operators/operator_values.h"
#include "npu-ir/tensor_kernel/read_records.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_ir_common {
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_ir::tensor_kernel {

// How a reduction combines elements; printed "+", ">" and "*".
VL_ENUM_CLASS(ReduceKind, uint8_t, Add, Max, Mul)
fmt::appender format_display(fmt::appender out, ReduceKind kind);

// A reduction over the axes of its input; `source` says where the input comes from.
template <KernelSize Size>
struct BasicReduce {
  BasicTensorDescriptor<Size> input;
  std::vector<npu_ir_common::AxisTag> axes;
  ReduceKind mode = ReduceKind::Add;
  std::string source;

  // The integer form's derivations (ein_ops.h).
  base::Result<std::vector<npu_ir_common::TaggedAxis>, base::Report> output_shape() const;
  base::Result<npu_ir_common::ElementType, base::Report> output_element_type(npu_ir_common::ElementType product) const;

  friend bool operator==(const BasicReduce&, const BasicReduce&) = default;
  VL_RECORD_IN_CLASS(BasicReduce, (sized_name<Size>("Reduce", "SymReduce")), input, axes, mode, source)
};

// The reduce-and-multiply step after the reads; `mul_source` says where the factors of the
// multiplication come from (free text, may be empty).
template <KernelSize Size>
struct BasicEinOps {
  BasicReduce<Size> reduce;
  std::string mul_source;

  // The integer form's evaluation (ein_ops.h).
  base::Result<npu_ir_common::TensorLike, base::Report> calculate(npu_ir_common::TensorLike lhs,
                                                                  npu_ir_common::TensorLike rhs) const;
  static base::Result<npu_ir_common::ElementType, base::Report> product_element_type(npu_ir_common::ElementType lhs,
                                                                                     npu_ir_common::ElementType rhs);

  friend bool operator==(const BasicEinOps&, const BasicEinOps&) = default;
  VL_RECORD_IN_CLASS(BasicEinOps, (sized_name<Size>("EinOps", "SymEinOps")), reduce, mul_source)
};

// The tensor the kernel computes and the tensor it is written as.
template <KernelSize Size>
struct BasicWrite {
  BasicTensorDescriptor<Size> input;
  BasicTensorDescriptor<Size> output;
  friend bool operator==(const BasicWrite&, const BasicWrite&) = default;
  VL_RECORD_IN_CLASS(BasicWrite, (sized_name<Size>("Write", "SymWrite")), input, output)
};

// A read of a tensor kernel together with the read of the tensor subtracted from it, as indices
// into the kernel's reads.
struct OperandGroup {
  bool has_subtraction = false;
  uint64_t subtraction = 0;
  uint64_t read = 0;
};

template <KernelSize Size>
struct OperandReads {
  const BasicRead<Size>* read = nullptr;
  const BasicRead<Size>* subtraction = nullptr;  // null without one
};

template <KernelSize Size>
struct BasicTensorKernel {
  std::vector<BasicRead<Size>> reads;
  std::optional<BasicEinOps<Size>> ein_ops;
  std::optional<VectorOps> vector_ops;
  BasicWrite<Size> write;

  // The reads each group names, in group order (integer form, ein_ops.h); an index past the
  // reads stops.
  std::vector<OperandReads<Size>> operand_reads(const std::vector<OperandGroup>& groups) const;
  friend bool operator==(const BasicTensorKernel&, const BasicTensorKernel&) = default;
  VL_RECORD_IN_CLASS(BasicTensorKernel, (sized_name<Size>("TensorKernel", "SymTensorKernel")), reads, ein_ops,
                     vector_ops, write)
};

// The kind of tactic; printed by its name.
VL_ENUM_CLASS(TacticKernelKind, uint8_t, EinsumByDpe, ReduceByVe, Interleaving, Elementwise, TensorOperation,
              EinsumByVe)
fmt::appender format_display(fmt::appender out, TacticKernelKind kind);

template <KernelSize Size>
struct BasicTacticKernel {
  BasicTensorKernel<Size> inner;
  TacticKernelKind kind = TacticKernelKind::EinsumByDpe;
  KernelSparsity sparsity;
  friend bool operator==(const BasicTacticKernel&, const BasicTacticKernel&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicTacticKernel& kernel) {
    out = fmt::format_to(out, "kind: {}\n", kernel.kind);
    if (std::holds_alternative<kernel_sparsity::None>(kernel.sparsity)) return out;
    return fmt::format_to(out, "sparsity: {}\n", kernel.sparsity);
  }
  VL_RECORD_IN_CLASS(BasicTacticKernel, (sized_name<Size>("TacticKernel", "SymTacticKernel")), inner, kind, sparsity)
};

NPU_IR_KERNEL_FORMS(Reduce)
NPU_IR_KERNEL_FORMS(EinOps)
NPU_IR_KERNEL_FORMS(Write)
NPU_IR_KERNEL_FORMS(TensorKernel)
NPU_IR_KERNEL_FORMS(TacticKernel)

}  // namespace npu_ir::tensor_kernel
