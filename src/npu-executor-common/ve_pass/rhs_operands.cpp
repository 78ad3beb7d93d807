/*
 * Resolves the operand of a branch into 32-bit words, given either as a list or as a single
 * constant. Constants come from the operand itself, cached operands from the frame's cache, and
 * loaded operands from the pass's register map, resized if asked and laid out in the main tensor's
 * shape. Reading a cache that does not exist yet also changes the state, as it saves the frame
 * from which the run is repeated.
 */
#include "npu-executor-common/ve_pass/rhs_operands.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <utility>
#include <variant>

#include "base/nd_view.h"
#include "base/overloaded.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/access/tensor_window.h"
#include "npu-ir-common/shape/strided_shape.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::MultiShape;
using npu_ir_common::TensorLike;
using Values = base::Result<RhsValues, base::Report>;

// Only the bits are carried over: the float 1.0 becomes 0x3F800000 and the integer -1 becomes
// 0xFFFFFFFF.
uint32_t constant_word(const vector_ops_common::PassOperand& v) {
  if (const auto* f = std::get_if<vector_ops_common::PoF32>(&v)) return std::bit_cast<uint32_t>(f->v.value);
  return static_cast<uint32_t>(std::get<vector_ops_common::PoI32>(v).v);
}

// Bytes after the last whole word are dropped, so 10 bytes give 2 words. Copying avoids reading
// the bytes through a misaligned pointer.
std::vector<uint32_t> words_of(std::span<const uint8_t> bytes) {
  std::vector<uint32_t> words(bytes.size() / 4);
  if (!words.empty()) std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

Values cached(VePassState& state, const npu_ir::branch_operand::Cached& operand) {
  const bool compacted = operand.write_cache_filter.has_value();
  if (state.frame.cache) {
    const base::NdView<uint32_t> view = VL_TRY(state.frame.cache->view_unchecked<uint32_t>());
    std::vector<uint32_t> words(view.size());
    view.copy_to(words);
    return RhsValues{std::move(words), std::nullopt, compacted};
  }
  // The cache is not written yet: this node runs on zeros now, and again from the frame as it
  // is now once the WriteCache node has produced the cache.
  VePassFrame saved = state.frame;
  saved.cache.reset();
  state.saved = std::move(saved);
  // An empty list with the constant 0 stands for a cache full of zeros, so no cache size is needed
  // yet.
  return RhsValues{{}, 0U, compacted};
}

// The operand's [n, r] rows of elements, of T's width, cut or padded with zeros to [n, t].
template <class T>
base::Result<npu_ir_common::IrBuffer, base::Report> resized_rows(const TensorLike& operand, uint64_t r, uint64_t t) {
  const base::NdView<T> view = VL_TRY(operand.view_unchecked<T>());
  std::vector<T> values(view.size());
  view.copy_to(values);
  // With r = 4, t = 6 and 8 values there are 2 rows, each written as its 4 values and 2 zeros;
  // with t = 3 each row loses its last value. An r of 0 gives no rows and avoids the division.
  const uint64_t rows = r == 0 ? 0 : values.size() / r;
  std::vector<T> out(rows * t, 0);
  const uint64_t kept = r < t ? r : t;
  // Rows of no column keep nothing: an empty result has no storage to copy into.
  if (kept != 0) {
    for (uint64_t i = 0; i < rows; ++i) std::memcpy(out.data() + i * t, values.data() + i * r, kept * sizeof(T));
  }
  return npu_ir_common::IrBuffer::from_vec(std::move(out));
}

// The rows are cut or padded element by element: 8-, 16- and 64-bit elements at their own width,
// all others as 32-bit words.
base::Result<TensorLike, base::Report> reshaped(TensorLike operand, const MultiShape& target) {
  // The rows are cut by the old in-slice volume, so the shape may be replaced only after the
  // resizing. Equal volumes keep the buffer and change just the shape.
  const uint64_t r = VL_TRY(operand.shape.in_slice_volume()).value_or(0);
  const uint64_t t = VL_TRY(target.in_slice_volume());
  if (r != t) {
    switch (operand.element_type.storage_bits()) {
      case 8: operand.buffer = VL_TRY(resized_rows<uint8_t>(operand, r, t)); break;
      case 16: operand.buffer = VL_TRY(resized_rows<uint16_t>(operand, r, t)); break;
      case 64: operand.buffer = VL_TRY(resized_rows<uint64_t>(operand, r, t)); break;
      default: operand.buffer = VL_TRY(resized_rows<uint32_t>(operand, r, t)); break;
    }
  }
  operand.shape = target;
  return operand;
}

Values loaded(VePassState& state, const npu_ir::branch_operand::Load& operand) {
  const TensorLike* found = nullptr;
  for (const auto& [id, tensor] : state.rhs)
    if (id == operand.id) found = &tensor;
  if (found == nullptr) return base::unexpected(base::Report(fmt::format("no element exists for {}", operand.id)));
  // A copy is changed here because the map must keep the tensor as given: another branch, or the
  // same node after a cache rewind, may load it again.
  TensorLike tensor = *found;
  if (operand.reshape_as) tensor = VL_TRY(reshaped(std::move(tensor), *operand.reshape_as));
  const MultiShape* main_shape = VL_TRY(state.frame.main.shape.as_multi_shape());
  const std::optional<MultiShape> shape = tensor.shape.to_multi_shape();
  if (!shape) return base::unexpected(base::Report("rhs should be convertible to multi shape"));
  const npu_ir_common::StridedShape layout = VL_TRY(npu_ir_common::StridedShape::from_stream_pack(*main_shape, *shape));
  // The operand's own element type is kept while its data is laid out, so the bf16 case below
  // still finds two bytes an element.
  TensorLike laid(state.frame.main.shape, tensor.element_type);
  VL_TRY(npu_ir_common::write_strided_into(laid, layout, tensor.buffer));
  const bool vrf = std::holds_alternative<npu_ir::ve_rhs_id::Vrf>(operand.id);
  if (vrf && tensor.element_type.kind() == npu_ir_common::ElementKind::Bfloat16) {
    if (!VL_TRY(npu_config::global_config().is_morvanth_s())) {
      return base::unexpected(base::Report("bf16 vrf rhs tensor allowed for morvanth-s only"));
    }
    const std::span<const uint8_t> bytes = laid.buffer.as_slice();
    std::vector<uint32_t> words(bytes.size() / 2);
    // A bf16 value is the upper half of the Float32 of equal value, so the shift converts it
    // exactly: 0x3F80 becomes 0x3F800000, which is 1.0.
    for (size_t k = 0; k < words.size(); ++k) {
      uint16_t half = 0;
      std::memcpy(&half, bytes.data() + 2 * k, 2);
      words[k] = uint32_t{half} << 16;
    }
    return RhsValues{std::move(words), std::nullopt, false};
  }
  return RhsValues{words_of(laid.buffer.as_slice()), std::nullopt, false};
}

}  // namespace

Values fetch_rhs_values(VePassState& state, const npu_ir::BranchOperand& operand) {
  return std::visit(
      base::Overloaded{
          [](const npu_ir::branch_operand::Const& c) -> Values { return RhsValues{{}, constant_word(c.v), false}; },
          [&](const npu_ir::branch_operand::Cached& c) { return cached(state, c); },
          [&](const npu_ir::branch_operand::Load& l) { return loaded(state, l); },
      },
      static_cast<const npu_ir::BranchOperand::variant&>(operand));
}

}  // namespace npu_executor_common
