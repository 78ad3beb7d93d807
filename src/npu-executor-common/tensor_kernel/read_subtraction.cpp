/*
 * Subtracts in place from a tensor of 32-bit integers. apply_subtraction checks the element kind
 * once and picks one of three helpers, which share the same wrapping arithmetic. One helper works
 * on the raw buffer; the other two go through a mutable view, so they touch only the elements the
 * shape reaches. Each helper finishes its checks before its first write.
 */
#include "npu-executor-common/tensor_kernel/read_subtraction.h"

#include <fmt/format.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <utility>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "vod-izodo/view_layout.h"

namespace npu_executor_common {

namespace {

namespace subtraction_kinds = npu_ir::tensor_kernel::subtraction;
using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;

// Signed overflow is undefined, so the difference is taken unsigned: -2147483648 less 1 gives
// 2147483647.
int32_t wrapping_difference(int32_t value, int32_t subtracted) {
  return static_cast<int32_t>(static_cast<uint32_t>(value) - static_cast<uint32_t>(subtracted));
}

// The same value goes from every word, so the shape is not needed and nothing here can fail.
void subtract_single(TensorLike& tensor, int32_t value) {
  if (tensor.buffer.is_empty()) return;
  tensor.buffer.make_mut();
  for (int32_t& word : tensor.buffer.as_typed_mut_slice<int32_t>()) word = wrapping_difference(word, value);
}

base::Result<void, base::Report> subtract_along_axis(TensorLike& tensor, const subtraction_kinds::Double& alternating) {
  const base::NdViewMut<int32_t> view = VL_TRY(tensor.view_mut<int32_t>());
  // Must precede the loop, where index[axis] is not checked.
  if (alternating.axis >= view.rank()) {
    return base::unexpected(
        base::Report(fmt::format("subtraction axis {} is not below the rank {}", alternating.axis, view.rank())));
  }
  const size_t axis = alternating.axis;
  // Values {3, 5} take 3, 5, 3, 5 from indices 0 to 3 along the axis. Each step writes only the
  // element it was just handed, so no later step sees a changed value.
  view.for_each_indexed([&](std::span<const size_t> index, int32_t value) {
    view.set(index, wrapping_difference(value, alternating.values[index[axis] % 2]));
  });
  return {};
}

// Shapes may differ as long as the counts agree: 2x6 and 3x4 both hold 12 elements and are paired
// in order.
base::Result<void, base::Report> subtract_tensor(TensorLike& tensor, std::optional<TensorLike> subtracted) {
  if (!subtracted) return base::unexpected(base::Report("`subtraction_tensor` should be given"));
  const uint64_t length = VL_TRY(tensor.num_elements());
  const uint64_t subtracted_length = VL_TRY(subtracted->num_elements());
  if (length != subtracted_length) {
    return base::unexpected(base::Report(
        fmt::format("tensor.length() ({}) != subtraction_tensor.length() ({})", length, subtracted_length)));
  }
  // A tensor that came through read_input already has its evaluation type and is left as it is.
  VL_TRY(to_evaluation_type(*subtracted));
  // The read tensor's view is checked before the subtracted tensor's element type.
  const base::NdViewMut<int32_t> view = VL_TRY(tensor.view_mut<int32_t>());
  const base::NdView<int32_t> subtracted_view = VL_TRY(subtracted->view<int32_t>());
  // The copy puts the subtracted values in one sequence whatever strides their view has.
  const base::NdArray<int32_t> in_order = base::NdArray<int32_t>::copy_of(subtracted_view);
  // The offsets count elements, not bytes, hence the scaling by the word size.
  auto [offsets, first] = vod_izodo::view_offset_iterator(view);
  std::byte* const origin = view.data() + first * static_cast<ptrdiff_t>(sizeof(int32_t));
  for (const int32_t value : in_order.elements()) {
    // The equal counts checked above provide an offset for every value.
    std::byte* const at = origin + offsets->next().value() * static_cast<ptrdiff_t>(sizeof(int32_t));
    int32_t word = 0;
    // Going through memcpy asks no alignment of the address.
    std::memcpy(&word, at, sizeof word);
    word = wrapping_difference(word, value);
    std::memcpy(at, &word, sizeof word);
  }
  return {};
}

}  // namespace

base::Result<void, base::Report> apply_subtraction(const npu_ir::tensor_kernel::Subtraction& subtraction,
                                                   TensorLike& tensor, std::optional<TensorLike> subtraction_tensor) {
  const ElementKind kind = tensor.element_type.kind();
  if (kind != ElementKind::RawInt32 && kind != ElementKind::Int32) {
    base::panic_assertion_failed("tensor.element_type.is_int32()");
  }
  // None matches no branch and falls through to success. A subtraction tensor passed with any
  // alternative but Tensor is ignored.
  if (const auto* single = std::get_if<subtraction_kinds::Single>(&subtraction)) {
    subtract_single(tensor, single->value);
  } else if (const auto* alternating = std::get_if<subtraction_kinds::Double>(&subtraction)) {
    return subtract_along_axis(tensor, *alternating);
  } else if (std::holds_alternative<subtraction_kinds::Tensor>(subtraction)) {
    return subtract_tensor(tensor, std::move(subtraction_tensor));
  }
  return {};
}

}  // namespace npu_executor_common
