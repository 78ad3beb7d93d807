// The floating-point multiply-accumulate of the dot-product engine. Both operands are gathered
// so that each output position's head positions follow one another, each holding its tail block
// contiguously; every block goes through the MAC tree of the element type, and its results are
// folded into the position's accumulators in head order. Positions are spread over oneTBB
// workers, each writing only its own accumulators, so the bytes do not depend on the thread
// count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <variant>

#include "base/panic.h"
#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-mac-tree/mac_tree.h"
#include "npu-mac-tree/mac_tree_contraction.h"

namespace npu_executor_common {
namespace dot_product_float_detail {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;

// The engine's maximum fold: a NaN propagates (the new value's when it is one, else the
// accumulator's, made quiet); on equal values +0 wins over -0.
float max_nan_propagating(float acc, float value) {
  if (acc > value) return acc;
  if (value > acc) return value;
  if (acc != acc || value != value) {
    const uint32_t nan = std::bit_cast<uint32_t>(value != value ? value : acc);
    return std::bit_cast<float>(nan | 0x00400000U);
  }
  return std::bit_cast<uint32_t>(acc) == 0 && std::bit_cast<uint32_t>(value) == 0x80000000U ? acc : value;
}

template <class T>
const char* host_name() {
  if constexpr (std::is_same_v<T, npu_ir_common::bf16>) return "bf16";
  if constexpr (std::is_same_v<T, npu_ir_common::f8_e4>) return "f8_e4";
  return "f8_e5";
}

// The operand's codes after the element-type checks: its declared type (else a stop) and the
// kernel's (else the assertion's stop); the view's error is returned.
template <class T>
base::Result<base::NdView<T>, base::Report> operand_view(const TensorLike& tensor,
                                                         const npu_ir_common::ElementType& declared) {
  if (tensor.element_type != declared) {
    base::panic_assert_eq_failed(fmt::format("{}", tensor.element_type), fmt::format("{}", declared));
  }
  const bool representable = npu_ir_common::visit_element_type(
      tensor.element_type.kind(), []<class U>(std::type_identity<U>) { return std::is_same_v<U, T>; });
  if (!representable) {
    base::panic_assertion_failed(fmt::format("tensor.element_type.is_representable::<{}>()", host_name<T>()));
  }
  return tensor.view<T>();
}

// The view's codes, read through `strides` over `dims` (the view's own row-major strides or
// ones with broadcast axes), in the row-major order of the axes taken in `order`.
template <class T>
std::vector<T> codes_in_order(const base::NdView<T>& view, std::span<const size_t> dims,
                              std::span<const ptrdiff_t> strides, std::span<const size_t> order) {
  std::vector<T> values(view.size());
  view.copy_to(values);
  const std::vector<std::byte> bytes =
      gather_in_order(std::as_bytes(std::span<const T>(values)), sizeof(T), dims, strides, order);
  std::vector<T> out(bytes.size() / sizeof(T));
  std::memcpy(out.data(), bytes.data(), bytes.size());
  return out;
}

template <class T>
base::Result<TensorLike, base::Report> float_dot_product(const npu_ir::DotProductEngine& engine,
                                                         const TensorLike& input, const TensorLike& filter) {
  const npu_ir_common::BufferShape& shape = *VL_TRY(input.shape.as_buffer_shape());
  const base::NdView<T> input_view = VL_TRY(operand_view<T>(input, engine.input_element_type));
  const std::vector<size_t> input_dims(input_view.shape().begin(), input_view.shape().end());
  const EngineAxes axes = engine_axes(engine, input_dims, shape.tail_shape.inner.size());
  const base::NdView<T> filter_view = VL_TRY(operand_view<T>(filter, engine.filter_element_type));
  const std::vector<size_t> filter_dims(filter_view.shape().begin(), filter_view.shape().end());
  if (filter_dims != axes.dims) {
    base::panic_assert_eq_failed(fmt::format("{}", fmt::join(filter_dims, ", ")),
                                 fmt::format("{}", fmt::join(axes.dims, ", ")),
                                 "the filter's axes differ from the input's");
  }
  // The kept axes, then the head axes in their list order, then the tail.
  std::vector<size_t> order;
  for (size_t a = 0; a < axes.first_tail; ++a) {
    if (std::ranges::find(axes.head, a) == axes.head.end()) order.push_back(a);
  }
  const size_t kept = order.size();
  order.insert(order.end(), axes.head.begin(), axes.head.end());
  for (size_t a = axes.first_tail; a < axes.dims.size(); ++a) order.push_back(a);
  size_t positions = 1;
  for (size_t i = 0; i < kept; ++i) positions *= axes.dims[order[i]];
  size_t heads = 1;
  for (const size_t h : axes.head) heads *= axes.dims[h];
  size_t block = 1;
  for (size_t a = axes.first_tail; a < axes.dims.size(); ++a) block *= axes.dims[a];
  size_t lanes = 1;
  for (const auto& axis : npu_ir::output_tail_shape(engine)) lanes *= axis.size;
  const std::vector<T> xs = codes_in_order(input_view, axes.dims, axes.input_strides, order);
  const std::vector<T> fs = codes_in_order(filter_view, filter_dims, row_major_strides(filter_dims), order);

  const bool max_mode = contracts_by_max(engine);
  // The lowest finite bf16 for every element type, widened to f32.
  const float init = max_mode ? std::bit_cast<float>(0xFF7F0000U) : 0.0F;
  const npu_mac_tree::MacTreeOptions options{
      static_cast<uint8_t>(max_mode ? 1 : 0), engine.fp_ieee_nan_multiplication,
      static_cast<npu_mac_tree::FxpShiftRoundingMode>(static_cast<uint8_t>(engine.fxp_shift_rounding_mode))};
  const auto shift = npu_mac_tree::check_request<T>(block, block, lanes);
  if (!shift) base::panic(fmt::format("{}", shift.error()));

  std::vector<float> out(positions * lanes);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, positions), [&](const tbb::blocked_range<size_t>& range) {
    for (size_t p = range.begin(); p < range.end(); ++p) {
      float* acc = out.data() + p * lanes;
      std::fill(acc, acc + lanes, init);
      for (size_t h = 0; h < heads; ++h) {
        const size_t start = (p * heads + h) * block;
        const auto results =
            npu_mac_tree::accepted_mac_tree<T>(std::span<const T>(xs).subspan(start, block),
                                               std::span<const T>(fs).subspan(start, block), *shift, options);
        if (!results) base::panic(fmt::format("{}", results.error()));
        for (size_t z = 0; z < lanes; ++z) {
          acc[z] =
              max_mode ? max_nan_propagating(acc[z], (*results)[z]) : npu_mac_tree::flushed_sum(acc[z], (*results)[z]);
        }
      }
    }
  });
  return accumulator_tensor(engine, std::move(out));
}

}  // namespace
}  // namespace dot_product_float_detail

base::Result<npu_ir_common::TensorLike, base::Report> calculate_float_dot_product(
    const npu_ir::DotProductEngine& engine, const npu_ir_common::TensorLike& input,
    const npu_ir_common::TensorLike& filter) {
  using namespace dot_product_float_detail;
  switch (engine.input_element_type.kind()) {
    case ElementKind::Bfloat16: return float_dot_product<npu_ir_common::bf16>(engine, input, filter);
    case ElementKind::Float8e4m3: return float_dot_product<npu_ir_common::f8_e4>(engine, input, filter);
    case ElementKind::Float8e5m2: return float_dot_product<npu_ir_common::f8_e5>(engine, input, filter);
    default: base::panic_unreachable();
  }
}

}  // namespace npu_executor_common
