// The steps of the Einsum kernel that its float and Int8 paths share: the equations read into
// the labelled einsum's integer labels, the bias aligned to the result by its letters, and the
// result's size checked against the output tensor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/kernels/einsum.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "vod-izodo/einsum.h"

namespace npu_executor_common {

// Labels 0 to 25 for the letters a to z.
struct EinsumLabels {
  std::vector<vod_izodo::Label> lhs;
  std::vector<vod_izodo::Label> rhs;
  std::vector<vod_izodo::Label> output;
  // "ab,bc->ac".
  std::string text;
};

// The labels of both operands and the output, checked against the operands' ranks.
base::Result<EinsumLabels, base::Report> einsum_labels(const EinsumEquations& equations, size_t lhs_rank,
                                                       size_t rhs_rank);

// The first `rank` letters of an equation, one per axis: an error when it has fewer.
base::Result<std::string_view, base::Report> axis_letters(std::string_view equation, size_t rank);

// accumulator + addend, the addend's axes matched to the accumulator's by their letters
// (each addend axis to the first unmatched accumulator axis of its letter, accumulator axes
// without a match repeating the addend): "invalid permutation" when an addend letter finds no
// axis, and the array library's text when the sizes do not broadcast. i32 sums wrap.
template <class T>
base::Result<base::NdArray<T>, base::Report> accumulate_by_tags(base::NdArray<T> accumulator,
                                                                std::string_view accumulator_tags,
                                                                base::NdView<T> addend, std::string_view addend_tags);

// "output shape({}) is not equal to expected shape({})" unless the result's sizes are the output
// tensor's, axis by axis.
base::Result<void, base::Report> check_einsum_output(std::span<const size_t> result,
                                                     const npu_ir_common::TensorLike& output);

// The Int8 path of calculate_einsum, after the element types were checked; `bias_tags` is empty
// without a bias. An error of the equations (already prefixed with the equation and ": ") is
// the contraction's: it comes after the checks of the operands' quantization.
base::Result<npu_ir_common::IrBuffer, base::Report> calculate_einsum_int8(
    const npu_ir_common::TensorLike& lhs, const npu_ir_common::TensorLike& rhs, const npu_ir_common::TensorLike& output,
    const npu_ir_common::TensorLike* bias, const base::Result<EinsumLabels, base::Report>& labels,
    std::string_view output_tags, std::string_view bias_tags);

extern template base::Result<base::NdArray<float>, base::Report> accumulate_by_tags(base::NdArray<float>,
                                                                                    std::string_view,
                                                                                    base::NdView<float>,
                                                                                    std::string_view);
extern template base::Result<base::NdArray<int32_t>, base::Report> accumulate_by_tags(base::NdArray<int32_t>,
                                                                                      std::string_view,
                                                                                      base::NdView<int32_t>,
                                                                                      std::string_view);

}  // namespace npu_executor_common
