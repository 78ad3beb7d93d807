// The floating-point multiply-accumulate of the dot-product engine. Each output position's
// head positions each hold a tail block of both operands contiguously: read in place where the
// operands lie so (a position's blocks copied next to each other where they are apart), else
// gathered first. Every block goes through the MAC tree of the element type and its results
// are folded into the position's accumulators in head order; a sum with the tree's default
// options goes through the chunked contraction, which takes the blocks in batches. Positions
// are spread over oneTBB workers, each writing only its own accumulators, so the bytes do not
// depend on the thread count.
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <variant>

#include "base/nd_shape.h"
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

// An operand's codes row-major over its view's axes: the view's own memory where it lies so,
// else a copy.
template <class T>
struct Codes {
  const T* data = nullptr;
  std::vector<T> owned;
};

template <class T>
Codes<T> row_major_codes(const base::NdView<T>& view) {
  Codes<T> codes;
  const std::byte* first = view.data() + view.layout().offset * static_cast<ptrdiff_t>(sizeof(T));
  if (base::is_row_major_contiguous(view.layout()) && reinterpret_cast<uintptr_t>(first) % alignof(T) == 0) {
    codes.data = reinterpret_cast<const T*>(first);
    return codes;
  }
  codes.owned.resize(view.size());
  view.copy_to(codes.owned);
  codes.data = codes.owned.data();
  return codes;
}

// Whether the axes from `first` on step over one contiguous run, innermost fastest.
bool contiguous_from(std::span<const size_t> dims, std::span<const ptrdiff_t> strides, size_t first) {
  ptrdiff_t stride = 1;
  for (size_t a = dims.size(); a-- > first;) {
    if (dims[a] != 1 && strides[a] != stride) return false;
    stride *= static_cast<ptrdiff_t>(dims[a]);
  }
  return true;
}

// The offset of every index of the axes `axes` (odometer order, the last fastest) by `strides`.
std::vector<size_t> offsets_over(std::span<const size_t> axes, std::span<const size_t> dims,
                                 std::span<const ptrdiff_t> strides) {
  size_t count = 1;
  for (const size_t a : axes) count *= dims[a];
  std::vector<size_t> offsets(count);
  std::vector<size_t> index(axes.size(), 0);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    offsets[i] = offset;
    for (size_t k = axes.size(); k-- > 0;) {
      offset += static_cast<size_t>(strides[axes[k]]);
      if (++index[k] < dims[axes[k]]) break;
      offset -= static_cast<size_t>(strides[axes[k]]) * dims[axes[k]];
      index[k] = 0;
    }
  }
  return offsets;
}

// Where each position's head blocks start in one operand: the position's offset plus the head's.
struct BlockOffsets {
  std::vector<size_t> positions;
  std::vector<size_t> heads;
};

// One operand's codes with its block offsets: read in place where each tail block is one run,
// else gathered into the order kept axes, head axes, tail (a block after the other).
template <class T>
struct Operand {
  Codes<T> codes;
  BlockOffsets blocks;
};

template <class T>
Operand<T> operand_blocks(const base::NdView<T>& view, std::span<const size_t> dims, std::span<const ptrdiff_t> strides,
                          std::span<const size_t> order, size_t kept, size_t first_tail) {
  const std::span<const size_t> kept_axes = order.first(kept);
  const std::span<const size_t> head_axes = order.subspan(kept, order.size() - kept - (dims.size() - first_tail));
  Operand<T> operand{row_major_codes(view), {}};
  if (contiguous_from(dims, strides, first_tail)) {
    operand.blocks = {offsets_over(kept_axes, dims, strides), offsets_over(head_axes, dims, strides)};
    return operand;
  }
  size_t count = 1;
  for (const size_t d : view.shape()) count *= d;
  const std::vector<std::byte> bytes =
      gather_in_order(std::as_bytes(std::span<const T>(operand.codes.data, count)), sizeof(T), dims, strides, order);
  std::vector<T> gathered(bytes.size() / sizeof(T));
  if (!bytes.empty()) std::memcpy(gathered.data(), bytes.data(), bytes.size());
  operand.codes.owned = std::move(gathered);
  operand.codes.data = operand.codes.owned.data();
  size_t heads = 1;
  for (const size_t a : head_axes) heads *= dims[a];
  size_t block = 1;
  for (size_t a = first_tail; a < dims.size(); ++a) block *= dims[a];
  size_t positions = 1;
  for (const size_t a : kept_axes) positions *= dims[a];
  for (size_t p = 0; p < positions; ++p) operand.blocks.positions.push_back(p * heads * block);
  for (size_t h = 0; h < heads; ++h) operand.blocks.heads.push_back(h * block);
  return operand;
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
  const Operand<T> xs = operand_blocks(input_view, axes.dims, axes.input_strides, order, kept, axes.first_tail);
  const Operand<T> fs =
      operand_blocks(filter_view, filter_dims, row_major_strides(filter_dims), order, kept, axes.first_tail);

  const bool max_mode = contracts_by_max(engine);
  // The lowest finite bf16 for every element type, widened to f32.
  const float init = max_mode ? std::bit_cast<float>(0xFF7F0000U) : 0.0F;
  const npu_mac_tree::MacTreeOptions options{
      static_cast<uint8_t>(max_mode ? 1 : 0), engine.fp_ieee_nan_multiplication,
      static_cast<npu_mac_tree::FxpShiftRoundingMode>(static_cast<uint8_t>(engine.fxp_shift_rounding_mode))};
  const auto shift = npu_mac_tree::check_request<T>(block, block, lanes);
  if (!shift) base::panic(fmt::format("{}", shift.error()));
  // A sum with the tree's default options is the chunked contraction's sum: the blocks' results
  // folded in head order from 0 by the flushed sum, the blocks taken in batches.
  const bool chunked = !max_mode && options == npu_mac_tree::MacTreeOptions{} && heads != 0 && block != 0;
  const auto contraction = npu_mac_tree::ChunkedTreeContraction<T>::sum(block, heads, lanes);

  std::vector<float> out(positions * lanes);
  tbb::parallel_for(tbb::blocked_range<size_t>(0, positions), [&](const tbb::blocked_range<size_t>& range) {
    // A position's blocks one after the other, where they do not lie so.
    std::vector<T> x_run;
    std::vector<T> f_run;
    const auto run_of = [&](const Operand<T>& operand, size_t p, std::vector<T>& run) {
      const T* first = operand.codes.data + operand.blocks.positions[p];
      bool adjacent = true;
      for (size_t h = 0; h < heads; ++h) adjacent = adjacent && operand.blocks.heads[h] == h * block;
      if (adjacent) return std::span<const T>(first, heads * block);
      run.resize(heads * block);
      for (size_t h = 0; h < heads; ++h) std::copy_n(first + operand.blocks.heads[h], block, run.data() + h * block);
      return std::span<const T>(run);
    };
    for (size_t p = range.begin(); p < range.end(); ++p) {
      float* acc = out.data() + p * lanes;
      if (chunked) {
        contraction.contract_codes(run_of(xs, p, x_run), run_of(fs, p, f_run), std::span<float>(acc, lanes));
        continue;
      }
      std::fill(acc, acc + lanes, init);
      for (size_t h = 0; h < heads; ++h) {
        const T* x_block = xs.codes.data + xs.blocks.positions[p] + xs.blocks.heads[h];
        const T* f_block = fs.codes.data + fs.blocks.positions[p] + fs.blocks.heads[h];
        const auto results = npu_mac_tree::accepted_mac_tree<T>(std::span<const T>(x_block, block),
                                                                std::span<const T>(f_block, block), *shift, options);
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
