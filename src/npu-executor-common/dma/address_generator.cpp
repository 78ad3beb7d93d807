/*
 * Prepares the stepping state that next() in the header walks through. over() checks the lists,
 * fills the limits, strides and rewinds of each level, and proves that the lowest and highest
 * address fit 64 bits, so that stepping needs no overflow checks of its own. next() then calls
 * wrapped() when there is a modulus and negative_address() when there is none.
 */
#include "npu-executor-common/dma/address_generator.h"

#include <fmt/format.h>

#include "base/arith.h"
#include "npu-config/locations.h"

namespace npu_executor_common::dma {

base::Result<AddressGenerator, base::Report> AddressGenerator::over(std::span<const uint16_t> limits,
                                                                    std::span<const int32_t> strides, int64_t base,
                                                                    int64_t modulus) {
  if (limits.size() != strides.size()) {
    return base::unexpected(
        base::Report(fmt::format("a loop nest of {} limits and {} strides", limits.size(), strides.size())));
  }
  if (limits.size() > npu_config::kSequencerEntries) {
    return base::unexpected(base::Report(fmt::format("insufficient sequencer entries: required {}", limits.size())));
  }
  AddressGenerator generator;
  generator.levels_ = limits.size();
  generator.address_ = base;
  generator.modulus_ = modulus;
  // Each level's extent fits 48 bits, so the sums below stay far from overflow until the base
  // is added.
  int64_t lowest = 0;
  int64_t highest = 0;
  for (std::size_t level = 0; level < limits.size(); ++level) {
    // Such a nest starts out exhausted: next() returns nothing and never looks at the base, even a
    // negative one.
    if (limits[level] == 0) generator.exhausted_ = true;
    generator.limits_[level] = limits[level];
    generator.strides_[level] = strides[level];
    // A zero limit is kept out of the product, where limit - 1 would be -1.
    const int64_t extent = limits[level] == 0 ? 0 : int64_t{limits[level] - 1} * strides[level];
    generator.rewinds_[level] = extent;
    (extent < 0 ? lowest : highest) += extent;
  }
  // Limits {4, 3} with strides {8, -100} have extents 24 and -200, so a base of 200 reaches 0 to
  // 224.
  if (!generator.exhausted_ && (!base::checked_add(base, lowest) || !base::checked_add(base, highest))) {
    return base::unexpected(base::Report(fmt::format(
        "the addresses of a loop nest at base {} spanning {}..{} leave the 64-bit range", base, lowest, highest)));
  }
  return generator;
}

int64_t AddressGenerator::wrapped(int64_t address) const { return npu_config::wrap_address(address, modulus_); }

base::Report AddressGenerator::negative_address(int64_t address) {
  return base::Report(fmt::format("generated address({}) should be positive.", address));
}

}  // namespace npu_executor_common::dma
