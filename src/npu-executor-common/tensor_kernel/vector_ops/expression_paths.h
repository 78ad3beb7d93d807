// The Reduce and Branch paths of calculate_expression (calculator.h), and the word views they
// share with it.
#pragma once

#include <cstdint>

#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/tensor_kernel/vector_ops/value_map.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/vector_program/vector_ops.h"

namespace npu_executor_common {

base::Result<npu_ir_common::TensorLike, base::Report> calculate_reduce(const npu_ir::vector_expr::Reduce& reduce,
                                                                       const ValueMap& values);
base::Result<npu_ir_common::TensorLike, base::Report> calculate_branch(const npu_ir::vector_expr::Branch& branch,
                                                                       const ValueMap& values);

// The tensor's words read as T (no element-type check), aligned by tags to `target` and
// broadcast to its sizes.
template <class T>
base::Result<base::NdView<T>, base::Report> aligned_words(const npu_ir_common::TensorLike& tensor,
                                                          const npu_ir_common::Shape& target);

extern template base::Result<base::NdView<float>, base::Report> aligned_words(const npu_ir_common::TensorLike&,
                                                                              const npu_ir_common::Shape&);
extern template base::Result<base::NdView<int32_t>, base::Report> aligned_words(const npu_ir_common::TensorLike&,
                                                                                const npu_ir_common::Shape&);
extern template base::Result<base::NdView<uint32_t>, base::Report> aligned_words(const npu_ir_common::TensorLike&,
                                                                                 const npu_ir_common::Shape&);
extern template base::Result<base::NdView<uint8_t>, base::Report> aligned_words(const npu_ir_common::TensorLike&,
                                                                                const npu_ir_common::Shape&);

}  // namespace npu_executor_common
