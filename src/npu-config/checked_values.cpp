/*
 * Builds the checked values, returning an error instead of a value when a check fails. The DRAM
 * bulk size and SRAM word width are read from the process-wide configuration at each call.
 */
#include "npu-config/checked_values.h"

#include "base/arith.h"
#include "npu-config/global_config.h"

namespace npu_config {

base::Result<DramAddress, AlignError> DramAddress::create(uint64_t address) {
  const uint64_t bulk = global_config().size_dram_bulk;
  if (base::strict_rem(address, bulk) != 0) return base::unexpected(AlignError(align_error::AlignmentError{bulk}));
  return DramAddress(address);
}

base::Result<UInt30, TryFromIntError> UInt30::try_from(uint64_t value) {
  // Below 2^30 the cast to 32 bits loses nothing.
  if (value >= kLimit) return base::unexpected(TryFromIntError{});
  return UInt30(static_cast<uint32_t>(value));
}

base::Result<UInt30, AlignError> to_sram_word_count(uint64_t bytes) {
  const uint64_t word = global_config().sram_access_width;
  if (base::strict_rem(bytes, word) != 0) return base::unexpected(AlignError(align_error::AlignmentError{word}));
  // The limit applies to words, not bytes: with 32-byte words, 2^35 bytes is the first multiple
  // refused.
  const base::Result<UInt30, TryFromIntError> count = UInt30::try_from(bytes / word);
  if (!count) return base::unexpected(AlignError(align_error::TryFromError{}));
  return *count;
}

}  // namespace npu_config
