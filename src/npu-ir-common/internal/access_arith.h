// Checked arithmetic of the access records: a value beyond 64 bits is an error naming the
// operands, never a wrapped number.
#pragma once

#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "base/arith.h"
#include "base/report.h"
#include "base/result.h"

namespace npu_ir_common::access_arith {

inline base::Result<uint64_t, base::Report> add(uint64_t a, uint64_t b) {
  if (const std::optional<uint64_t> sum = base::checked_add(a, b)) return *sum;
  return base::unexpected(base::Report(fmt::format("an access's extent {} + {} overflows", a, b)));
}

inline base::Result<uint64_t, base::Report> mul(uint64_t a, uint64_t b) {
  if (const std::optional<uint64_t> product = base::checked_mul(a, b)) return *product;
  return base::unexpected(base::Report(fmt::format("an access's stride {} * {} overflows", a, b)));
}

inline base::Result<uint64_t, base::Report> narrow(unsigned __int128 value) {
  if (value <= UINT64_MAX) return static_cast<uint64_t>(value);
  return base::unexpected(base::Report("an access's measure overflows 64 bits"));
}

// a * b for comparisons: exact, whatever the operands.
inline unsigned __int128 wide_mul(uint64_t a, uint64_t b) { return static_cast<unsigned __int128>(a) * b; }

}  // namespace npu_ir_common::access_arith
