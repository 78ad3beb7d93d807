// A number that is a multiple of an alignment the chip configures (an address, an offset),
// stored as {"inner": n}. Its kind fixes the alignment, read from the process-wide
// configuration whenever it is asked for: the fetch width in SRAM units for the 32-bit kind (a
// value below 2^30), slices x clusters x chips x 8 for the 64-bit kind. The rendering names
// both, "AlignedNum(alignment: 32, inner: UInt30(4096))", the alignment always in decimal; the
// 64-bit kind shows its bare number.
#pragma once

#include <cstdint>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/result.h"

namespace npu_ir {

bool write_aligned_num(base::DebugWriter& writer, uint64_t alignment, uint32_t inner);
bool write_aligned_num(base::DebugWriter& writer, uint64_t alignment, int64_t inner);

template <class T>
struct AlignedNum {
  T inner{};

  static uint64_t alignment();
  // The stored form {"inner": n}; no alignment check is made.
  static base::Result<AlignedNum, base::json::ReadError> deserialize(const base::json::Value& value);

  friend bool operator==(const AlignedNum&, const AlignedNum&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const AlignedNum& number) {
    return write_aligned_num(writer, alignment(), number.inner);
  }
  VL_RECORD_IN_CLASS(AlignedNum, "AlignedNum", inner)
};

template <>
uint64_t AlignedNum<uint32_t>::alignment();
template <>
uint64_t AlignedNum<int64_t>::alignment();
template <>
base::Result<AlignedNum<uint32_t>, base::json::ReadError> AlignedNum<uint32_t>::deserialize(
    const base::json::Value& value);
template <>
base::Result<AlignedNum<int64_t>, base::json::ReadError> AlignedNum<int64_t>::deserialize(
    const base::json::Value& value);

}  // namespace npu_ir
