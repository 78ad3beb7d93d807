/*
 * Fills output tensors element by element from strided operand views. Each writer turns its
 * operands into flat row-major spans and hands fill_with a callback that computes from those spans
 * into another flat span, so no callback deals with strides. Storage is used in place where it is
 * contiguous and aligned, and goes through a temporary list otherwise. On most errors the output
 * already has its new buffer, so callers should not read it after a failure.
 */
#include "npu-executor-common/tensor_kernel/vector_ops/elementwise_writers.h"

#include <fmt/format.h>

#include <span>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_copy.h"
#include "base/nd_view.h"
#include "npu-alu/float_functions.h"
#include "npu-ir-common/buffer/typed_view.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "vector-ops-common/alu_eval.h"
#include "vector-ops-common/alu_unary.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::TensorLike;
using vector_ops_common::AluBinaryOp;

// The views hand out byte addresses, and reading through a T pointer that is not aligned for T is
// undefined behaviour. With a 4-byte float, an address ending in 0x2 sends the caller to its
// copying path.
template <class T>
bool addresses_aligned(const void* address) {
  return reinterpret_cast<uintptr_t>(address) % alignof(T) == 0;
}

// The elements of a view in row-major order: the view's own storage when it is contiguous,
// else a gathered copy.
template <class T>
class RowMajorValues {
 public:
  explicit RowMajorValues(const base::NdView<T>& view) {
    // The offset counts elements while data() is a byte pointer, so it is scaled: offset 3 on
    // floats moves 12 bytes.
    const auto* first = view.data() + view.layout().offset * static_cast<ptrdiff_t>(sizeof(T));
    if (base::is_row_major_contiguous(view.layout()) && addresses_aligned<T>(first)) {
      // Nothing is copied here, so the view's storage must outlive this object.
      values_ = {reinterpret_cast<const T*>(first), view.size()};
    } else {
      // A broadcast view ends up here: one word repeated over four elements is not contiguous and
      // becomes four entries.
      copy_.resize(view.size());
      view.copy_to(copy_);
      values_ = copy_;
    }
  }
  std::span<const T> values() const { return values_; }

 private:
  std::vector<T> copy_;
  // Refers to the view's storage or to copy_. A copy of a gathering object would still point into
  // the source's copy_, so the writers keep these objects as locals and pass only the span on.
  std::span<const T> values_;
};

base::Result<void, base::Report> check_counts(size_t operand, size_t output) {
  if (operand == output) return {};
  return base::unexpected(
      base::Report(fmt::format("an operand of {} elements cannot give {} results", operand, output)));
}

// Widths 0 to 31 pass. The writers call this before fill_with, so a refused width leaves the
// output untouched.
base::Result<void, base::Report> check_integer_width(uint32_t integer_width) {
  if (integer_width < 32) return {};
  return base::unexpected(base::Report(fmt::format("integer width {} is not below 32", integer_width)));
}

// A fresh buffer for the output, `compute` writing its values in row-major order straight into
// it when its layout is contiguous, else into a list copied to their places; then the
// per-tensor rule.
template <class T, class Compute>
WriterResult fill_with(TensorLike& output, size_t operand_count, Compute&& compute) {
  // The fresh buffer comes first: an output of a type the writer refuses keeps it.
  VL_TRY(output.allocate_buffer());
  VL_TRY(npu_ir_common::check_view_element_type<T>(output.element_type));
  const base::NdViewMut<T> target = VL_TRY(output.view_mut<T>());
  // The callbacks loop over the output span and read the operand at the same index, so this check
  // must come before compute runs.
  VL_TRY(check_counts(operand_count, target.size()));
  auto* first = target.data() + target.layout().offset * static_cast<ptrdiff_t>(sizeof(T));
  if (base::is_row_major_contiguous(target.layout()) && addresses_aligned<T>(first)) {
    VL_TRY(compute(std::span<T>(reinterpret_cast<T*>(first), target.size())));
  } else {
    // Here compute fills a row-major array and assign then spreads it over the output's strides;
    // compute must write every element of the span it gets.
    base::NdArray<T> values = base::NdArray<T>::for_overwrite(target.shape()).value();
    VL_TRY(compute(values.elements()));
    base::assign(target, values.view());
  }
  // The rule is checked on the stored values; if it fails, they remain in the output and only the
  // error is returned.
  return output.check_per_tensor_quantization();
}

using Compute = base::Result<void, base::Report>;

// Two operands of the output's element count, `evaluate(a, b, out)` over their row-major values.
template <class T, class Evaluate>
WriterResult fill_with_pair(TensorLike& output, const base::NdView<T>& a, const base::NdView<T>& b,
                            Evaluate&& evaluate) {
  // This compares b with a, and fill_with then compares a with the output, so all three counts are
  // equal before evaluate runs.
  VL_TRY(check_counts(b.size(), a.size()));
  const RowMajorValues<T> lhs(a);
  const RowMajorValues<T> rhs(b);
  return fill_with<T>(output, a.size(),
                      [&](std::span<T> out) -> Compute { return evaluate(lhs.values(), rhs.values(), out); });
}

}  // namespace

WriterResult fill_fixed_to_float(TensorLike& output, const base::NdView<int32_t>& x, uint32_t integer_width) {
  VL_TRY(check_integer_width(integer_width));
  const RowMajorValues<int32_t> in(x);
  return fill_with<float>(output, x.size(), [&](std::span<float> out) -> Compute {
    for (size_t i = 0; i < out.size(); ++i) out[i] = npu_alu::fixed_to_f32(in.values()[i], integer_width);
    return {};
  });
}

WriterResult fill_float_to_fixed(TensorLike& output, const base::NdView<float>& x, uint32_t integer_width) {
  VL_TRY(check_integer_width(integer_width));
  const RowMajorValues<float> in(x);
  return fill_with<int32_t>(output, x.size(), [&](std::span<int32_t> out) -> Compute {
    // f32_to_fixed takes the width first, the reverse of fixed_to_f32 above.
    for (size_t i = 0; i < out.size(); ++i) out[i] = npu_alu::f32_to_fixed(integer_width, in.values()[i]);
    return {};
  });
}

WriterResult fill_unary(TensorLike& output, const base::NdView<float>& x, vector_ops_common::AluUnaryOp op) {
  const RowMajorValues<float> in(x);
  return fill_with<float>(output, x.size(), [&](std::span<float> out) -> Compute {
    // The unary evaluation reports no error of its own, so the callback always returns success.
    vector_ops_common::eval_f32_elementwise(op, in.values(), out);
    return {};
  });
}

WriterResult fill_float_with_constant(TensorLike& output, const base::NdView<float>& x, AluBinaryOp op, float c,
                                      bool constant_left) {
  const RowMajorValues<float> in(x);
  return fill_with<float>(output, x.size(), [&](std::span<float> out) -> Compute {
    // An operator the evaluation refuses comes back through fill_with as its error, by which time
    // the output has its new buffer.
    return vector_ops_common::eval_f_with_constant(op, in.values(), c, constant_left, out);
  });
}

WriterResult fill_int_with_constant(TensorLike& output, const base::NdView<int32_t>& x, AluBinaryOp op, int32_t c,
                                    bool constant_left) {
  const RowMajorValues<int32_t> in(x);
  return fill_with<int32_t>(output, x.size(), [&](std::span<int32_t> out) -> Compute {
    return vector_ops_common::eval_i_with_constant(op, in.values(), c, constant_left, out);
  });
}

WriterResult fill_float_pair(TensorLike& output, const base::NdView<float>& a, const base::NdView<float>& b,
                             AluBinaryOp op) {
  return fill_with_pair<float>(output, a, b, [&](auto lhs, auto rhs, auto out) {
    return vector_ops_common::eval_f_elementwise(op, lhs, rhs, out);
  });
}

WriterResult fill_int_pair(TensorLike& output, const base::NdView<int32_t>& a, const base::NdView<int32_t>& b,
                           AluBinaryOp op) {
  return fill_with_pair<int32_t>(output, a, b, [&](auto lhs, auto rhs, auto out) {
    return vector_ops_common::eval_i_elementwise(op, lhs, rhs, out);
  });
}

}  // namespace npu_executor_common
