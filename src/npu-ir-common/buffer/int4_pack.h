// 4-bit integers two to a byte: the first value of each pair in the low half (bits 0-3), the
// second in the high half (bits 4-7), each as its two's-complement low four bits; an odd
// count leaves the last high half 0. Unpacking gives each half sign-extended (-8..7), the low
// half first, so 0x8F unpacks to -1 and -8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/element/scalar_narrow_int.h"

namespace npu_ir_common {

class IrBuffer;

constexpr int8_t low_i4(uint8_t byte) { return static_cast<int8_t>(static_cast<int8_t>(byte << 4) >> 4); }
constexpr int8_t high_i4(uint8_t byte) { return static_cast<int8_t>(static_cast<int8_t>(byte) >> 4); }
constexpr uint8_t pack_i4_pair(int8_t first, int8_t second) {
  return static_cast<uint8_t>((static_cast<uint8_t>(second) << 4) | (static_cast<uint8_t>(first) & 0x0F));
}

// The values of the bytes [start, start + count) of `bytes`, two per byte, without the first
// `skip` values (an odd skip starts at a high half); a range that runs past the end takes the
// bytes there are after `start`.
HostVec<int8_t> unpack_i4_pairs(std::span<const uint8_t> bytes, size_t start, size_t count, size_t skip = 0);

// The window's bytes unpacked, two values per byte.
HostVec<int8_t> unpack_int4(const IrBuffer& buffer);

// The values packed two per byte; each value's low four bits are taken.
HostVec<uint8_t> pack_i4_pairs(std::span<const int8_t> values);
HostVec<uint8_t> pack_i4_pairs(std::span<const i4> values);

}  // namespace npu_ir_common
