/*
 * Converts between packed 4-bit values and one int8_t per value. A single template serves both
 * packing overloads, unpack_int4 sends a buffer's whole window through unpack_i4_pairs, and the
 * IrBuffer members hand the resulting vectors to from_vec, which takes their storage over.
 */
#include "npu-ir-common/buffer/int4_pack.h"

#include <algorithm>

#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir_common {

namespace {

int8_t value_of(int8_t value) { return value; }
int8_t value_of(i4 value) { return value.value(); }

template <class V>
HostVec<uint8_t> pack(std::span<const V> values) {
  // Rounds up without the overflow that size + 1 could meet: 5 values give 5 - 2 = 3 bytes.
  HostVec<uint8_t> packed(values.size() - values.size() / 2, boost::container::default_init);
  for (size_t pair = 0; pair < values.size() / 2; ++pair) {
    packed[pair] = pack_i4_pair(value_of(values[2 * pair]), value_of(values[2 * pair + 1]));
  }
  if (values.size() % 2 != 0) packed.back() = pack_i4_pair(value_of(values.back()), 0);
  return packed;
}

}  // namespace

HostVec<int8_t> unpack_i4_pairs(std::span<const uint8_t> bytes, size_t start, size_t count, size_t skip) {
  // `start` is clamped before the subtraction, so neither it nor subspan can leave the span: of 10
  // bytes, start 8 and count 5 take 2.
  const std::span<const uint8_t> taken =
      bytes.subspan(std::min(start, bytes.size())).first(std::min(count, bytes.size() - std::min(start, bytes.size())));
  const size_t total = 2 * taken.size();
  const size_t first = std::min(skip, total);
  HostVec<int8_t> values(total - first, boost::container::default_init);
  // `v` counts half bytes from the start of `taken`, so its parity picks the half: 2 bytes with
  // skip 3 yield just v = 3, the high half of the second byte.
  for (size_t v = first; v < total; ++v) {
    const uint8_t byte = taken[v / 2];
    values[v - first] = v % 2 == 0 ? low_i4(byte) : high_i4(byte);
  }
  return values;
}

HostVec<uint8_t> pack_i4_pairs(std::span<const int8_t> values) { return pack(values); }
HostVec<uint8_t> pack_i4_pairs(std::span<const i4> values) { return pack(values); }

HostVec<int8_t> unpack_int4(const IrBuffer& buffer) { return unpack_i4_pairs(buffer.as_slice(), 0, buffer.len()); }

IrBuffer IrBuffer::decode_int4(IrBuffer buffer, const ElementType& type) {
  if (!is_packed_int4(type.kind())) return buffer;
  return from_vec(unpack_int4(buffer));
}

IrBuffer IrBuffer::encode_int4(IrBuffer buffer, const ElementType& type) {
  if (type.kind() != ElementKind::Int4Decoded || buffer.len_ == 0) return buffer;
  const std::span<const uint8_t> bytes = buffer.as_slice();
  return pack_int4(std::span(reinterpret_cast<const int8_t*>(bytes.data()), bytes.size()));
}

IrBuffer IrBuffer::pack_int4(std::span<const int8_t> values) { return from_vec(pack_i4_pairs(values)); }
IrBuffer IrBuffer::pack_int4(std::span<const i4> values) { return from_vec(pack_i4_pairs(values)); }

}  // namespace npu_ir_common
