/*
 * Implements equality, printed text and JSON reading for the operator parameter records that need
 * code of their own. A kernel's sparsity can hold its batch axes and valid-length tensor beside
 * the pattern or inside a causal square, so the printer and the valid-length lookup both fall back
 * from the first place to the second. Debug output of a sparsity goes through that same printer,
 * which keeps the two texts identical. The graph tensor functions delegate to the underlying
 * tensor map, while reserved areas are read key by key.
 */
#include "npu-ir/operators/operator_values.h"

#include <fmt/format.h>

#include <algorithm>

#include <string>
#include <string_view>
#include <variant>

#include "base/debug.h"
#include "base/field_equality.h"
#include "base/float_text.h"
#include "base/json_read.h"
#include "base/overloaded.h"

namespace npu_ir {

VL_FIELDS_EQUALITY(Clipping)

fmt::appender format_display(fmt::appender out, const Clipping& clipping) {
  return fmt::format_to(out, "(Min: {}, Max: {})", base::float_display_text(clipping.min),
                        base::float_display_text(clipping.max));
}

namespace {

// Null for the other patterns; otherwise the pointer refers into `sparse` and is valid only as
// long as it.
const valid_pattern::CausalSquare* causal_square(const kernel_sparsity::Sparse& sparse) {
  return std::get_if<valid_pattern::CausalSquare>(&sparse.valid_pattern);
}

}  // namespace

std::optional<TensorIndex> KernelSparsity::valid_len() const {
  const auto* sparse = std::get_if<kernel_sparsity::Sparse>(this);
  if (sparse == nullptr) return std::nullopt;
  // The outer tensor wins when both places name one: 100 outside and 7 in the square gives 100.
  if (sparse->valid_len) return sparse->valid_len;
  if (const auto* square = causal_square(*sparse)) return square->valid_len;
  return std::nullopt;
}

fmt::appender format_display(fmt::appender out, const PatternAxis& axis) {
  out = fmt::format_to(out, "{}={}", axis.key, axis.original_size);
  // Both tests are needed: offset 0 with size 64 of 128 is still a partial window and prints
  // "q=128[0..64]", end exclusive.
  if (axis.offset == 0 && axis.size == axis.original_size) return out;
  // The window's end is the exact sum, also where a stored window reaches past 64 bits.
  const unsigned __int128 end = static_cast<unsigned __int128>(axis.offset) + axis.size;
  return fmt::format_to(out, "[{}..{}]", axis.offset, end);
}

fmt::appender format_display(fmt::appender out, const KernelSparsity& sparsity) {
  const auto* sparse = std::get_if<kernel_sparsity::Sparse>(&sparsity);
  if (sparse == nullptr) return fmt::format_to(out, "None");
  out = std::visit(base::Overloaded{
                       [&](const valid_pattern::NonZero&) { return fmt::format_to(out, "NonZero"); },
                       [&](const valid_pattern::Linear& p) { return fmt::format_to(out, "Linear({})", p.axis); },
                       [&](const valid_pattern::FullSquare& p) {
                         return fmt::format_to(out, "FullSquare({}, {})", p.axis1, p.axis2);
                       },
                       [&](const valid_pattern::CausalSquare& p) {
                         return fmt::format_to(out, "CausalSquare({}, {})", p.axis1, p.axis2);
                       },
                   },
                   static_cast<const ValidPattern::variant&>(sparse->valid_pattern));
  const valid_pattern::CausalSquare* square = causal_square(*sparse);
  // The two lists are never merged: the square's axes count only when the outer list is empty.
  // Both branches are const lvalues, so this binds a reference without copying.
  const std::vector<PatternAxis>& batch_axes =
      sparse->batch_axes.empty() && square != nullptr ? square->batch_axes : sparse->batch_axes;
  out = fmt::format_to(out, "/batches:[");
  bool first = true;
  for (const PatternAxis& axis : batch_axes)
    out = fmt::format_to(out, "{}{}", std::exchange(first, false) ? "" : ", ", axis);
  if (const std::optional<TensorIndex> valid_len = sparsity.valid_len())
    return fmt::format_to(out, "]/{}", valid_len->value);
  return fmt::format_to(out, "]/-");
}

bool KernelSparsity::write_debug(base::DebugWriter& writer) const {
  const KernelSparsity& sparsity = *this;
  return writer.write(fmt::format("{}", sparsity));
}

// Entries are paired by iteration position, and maps of different sizes are unequal. The buffer
// contents are compared last, after the cheaper fields have matched.
bool operator==(const GraphTensors& a, const GraphTensors& b) {
  const auto same = [](const auto& x, const auto& y) {
    const npu_ir_common::TensorLike& s = x.second;
    const npu_ir_common::TensorLike& t = y.second;
    return x.first == y.first && s.shape == t.shape && s.element_type == t.element_type && s.name == t.name &&
           s.source == t.source && s.buffer_type == t.buffer_type &&
           std::ranges::equal(s.buffer.as_slice(), t.buffer.as_slice());
  };
  return std::ranges::equal(a.inner, b.inner, same);
}

// A graph's tensors render as the tensor map they are.
bool debug_fmt(base::DebugWriter& writer, const GraphTensors& tensors) {
  // Without the cast this call would pick this same overload and recurse without end.
  return debug_fmt(writer, static_cast<const npu_ir_common::TensorLikeMap&>(tensors));
}

base::Result<GraphTensors, base::json::ReadError> read_json(const base::json::Value& value,
                                                            base::json::Tag<GraphTensors>) {
  GraphTensors tensors;
  // Assigns through the base, which is the whole state since GraphTensors adds no fields; a failed
  // read returns its error here.
  static_cast<npu_ir_common::TensorLikeMap&>(tensors) = VL_TRY(npu_ir_common::TensorLikeMap::deserialize(value));
  return tensors;
}

base::Result<ReservedArea, base::json::ReadError> read_json(const base::json::Value& value,
                                                            base::json::Tag<ReservedArea>) {
  using base::json::ReadError;
  if (!value.is_object()) return base::unexpected(ReadError::wrong_kind("map"));
  ReservedArea area;
  for (const base::json::Member& member : value.as_object()) {
    std::optional<BufferType> kind;
    for (const auto& enumerator : base::reflect::kEnumerators<BufferType>) {
      if (enumerator.name == member.name) kind = enumerator.value;
    }
    // One key that names no memory kind fails the whole read instead of being skipped.
    if (!kind) return base::unexpected(ReadError(base::json::read_error::UnknownVariant{}));
    // Should a kind appear twice among the members, the later tensor replaces the earlier one.
    area.insert_or_assign(*kind, VL_TRY(base::json::read<TensorIndex>(member.value)));
  }
  return area;
}

}  // namespace npu_ir
