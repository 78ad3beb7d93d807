/*
 * Implements lookup, replacement, removal and bulk buffer binding for the tensor map, and resolves
 * zero-point operands against it. The get pair reports a missing index as an error while the index
 * pair panics, both with the text from `missing`. Pointers and references handed out lead into
 * std::map nodes, so they survive changes to other entries and end when their own entry is
 * removed. New data enters records through TensorLike::set_buffer, so the per-tensor rule is
 * checked here too.
 */
#include "npu-ir-common/tensor/tensor_map.h"

#include <fmt/format.h>

#include <array>
#include <bit>
#include <cstring>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir-common/buffer/int4_pack.h"
#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/zero_point_operand.h"

namespace npu_ir_common {

namespace {

std::string missing(TensorIndex index) { return fmt::format("no tensor exists for {}", index); }

// The first element of a zero-point tensor's data as a 32-bit integer.
base::Result<int32_t, base::Report> first_integer(TensorIndex index, const TensorLike& tensor) {
  const std::span<const uint8_t> bytes = tensor.buffer.as_slice();
  const ElementKind kind = tensor.element_type.kind();
  return visit_element_type(kind, [&]<class T>(std::type_identity<T>) -> base::Result<int32_t, base::Report> {
    // A di4 is a pair of values, so it offers no single first integer and is refused along with
    // floats and bools. The compile-time branch also keeps bool away from std::in_range, which
    // does not accept it.
    if constexpr (FloatHostScalar<T> || std::is_same_v<T, bool> || std::is_same_v<T, di4>) {
      return base::unexpected(base::Report(
          fmt::format("zero point tensor {} holds {:?} elements, not integers", index.value, base::dbg(kind))));
    } else {
      using Stored = typename StoredHostScalar<T>::type;
      // A Stored takes at least one byte, so past this test bytes[0] exists, which the packed read
      // below relies on.
      if (bytes.size() < sizeof(Stored)) {
        return base::unexpected(base::Report(fmt::format("zero point tensor {} has no data", index.value)));
      }
      // Two elements share the byte; the first one sits in the low half, and the high half is
      // ignored.
      if (is_packed_int4(kind)) return low_i4(bytes[0]);
      std::array<uint8_t, sizeof(Stored)> raw{};
      std::memcpy(raw.data(), bytes.data(), sizeof(Stored));
      const auto value = std::bit_cast<Stored>(raw);
      // Compares by value across signedness: an unsigned 3000000000 is refused here, where a bare
      // cast would turn it into -1294967296.
      if (!std::in_range<int32_t>(value)) {
        return base::unexpected(
            base::Report(fmt::format("zero point {} of tensor {} exceeds 32 bits", value, index.value)));
      }
      return static_cast<int32_t>(value);
    }
  });
}

}  // namespace

fmt::appender format_display(fmt::appender out, const TensorIndex& index) {
  return fmt::format_to(out, "{}", index.value);
}

base::Result<const TensorLike*, base::Report> TensorLikeMap::get(TensorIndex index) const {
  const auto found = inner.find(index);
  if (found == inner.end()) return base::unexpected(base::Report(missing(index)));
  return &found->second;
}

base::Result<TensorLike*, base::Report> TensorLikeMap::get_mut(TensorIndex index) {
  const auto found = inner.find(index);
  if (found == inner.end()) return base::unexpected(base::Report(missing(index)));
  return &found->second;
}

const TensorLike& TensorLikeMap::index(TensorIndex index) const {
  const auto found = inner.find(index);
  if (found == inner.end()) base::panic(missing(index));
  return found->second;
}

TensorLike& TensorLikeMap::index_mut(TensorIndex index) {
  const auto found = inner.find(index);
  if (found == inner.end()) base::panic(missing(index));
  return found->second;
}

// An existing entry is overwritten in its node, so pointers obtained earlier for this index stay
// valid and see the new record.
void TensorLikeMap::insert(TensorIndex index, TensorLike tensor) { inner.insert_or_assign(index, std::move(tensor)); }

std::optional<std::pair<TensorIndex, TensorLike>> TensorLikeMap::remove(TensorIndex index) {
  // Detaches the whole node, so the record can be moved out rather than copied. An index without
  // an entry gives an empty node.
  auto node = inner.extract(index);
  if (node.empty()) return std::nullopt;
  return std::pair(node.key(), std::move(node.mapped()));
}

base::Result<TensorLike, base::Report> TensorLikeMap::get_owned(TensorIndex index, IrBuffer buffer) const {
  const TensorLike* tensor = VL_TRY(get(index));
  // The clone leaves the buffer out, so the result never holds on to the memory of the map's own
  // record.
  TensorLike owned = tensor->clone_without_buffer();
  VL_TRY(owned.set_buffer(std::move(buffer)));
  return owned;
}

base::Result<void, base::Report> TensorLikeMap::attach_buffers(std::vector<std::pair<TensorIndex, IrBuffer>> buffers) {
  std::vector<TensorLike*> tensors;
  tensors.reserve(buffers.size());
  // Every index is resolved before the first binding, so an unknown one leaves all tensors as they
  // were. The pointers stay valid through the second loop because no entry is added or removed. An
  // index listed twice yields the same pointer twice, and its later buffer replaces the earlier
  // one.
  for (const auto& [index, buffer] : buffers) tensors.push_back(VL_TRY(get_mut(index)));
  for (std::size_t i = 0; i < buffers.size(); ++i) VL_TRY(tensors[i]->set_buffer(std::move(buffers[i].second)));
  return {};
}

bool debug_fmt(base::DebugWriter& writer, const TensorLikeMap& map) {
  return writer.record("TensorLikeMap")
      .field("inner",
             [&](base::DebugWriter& w) {
               // The wrapper exists only in the printed text; `inner` itself is a plain std::map.
               return w.tuple("IndexedMap")
                   .value([&](base::DebugWriter& m) { return base::render_debug(m, map.inner); })
                   .finish();
             })
      .finish();
}

base::Result<TensorLikeMap, base::json::ReadError> TensorLikeMap::deserialize(const base::json::Value& value) {
  return base::json::read<TensorLikeMap>(value);
}

// A constant answers without touching the map. A tensor operand must exist in it and hold an
// integer that fits 32 bits, and further elements are ignored. Any other alternative succeeds with
// no value, which callers must tell apart from an error.
base::Result<std::optional<int32_t>, base::Report> ZeroPointOperand::resolve(const TensorLikeMap& tensors) const {
  if (const auto* constant = std::get_if<ConstantZeroPoint>(this)) return constant->value;
  if (const auto* tensor = std::get_if<TensorZeroPoint>(this)) {
    const TensorLike* zero_points = VL_TRY(tensors.get(tensor->tensor));
    return VL_TRY(first_integer(tensor->tensor, *zero_points));
  }
  return std::nullopt;
}

}  // namespace npu_ir_common
