// The address sequence of one DMA loop nest: every index tuple below the per-level limits,
// level 0 fastest like an odometer, starting from all zeros; the address of a tuple is
// base + sum(idx[i] * stride[i]) in signed 64-bit arithmetic, wrapped by a modulus (0: not
// wrapped). The address is stepped by one stride per position and corrected at each carry, so
// that a position costs a few additions; a nest with a zero limit yields nothing.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-config/sequencer_limits.h"

namespace npu_executor_common::dma {

class AddressGenerator {
 public:
  // Up to eight levels, innermost first, as many limits as strides. A nest whose lowest or
  // highest address leaves the signed 64-bit range is an error, and so are more than eight
  // levels or lists of different lengths.
  static base::Result<AddressGenerator, base::Report> over(std::span<const uint16_t> limits,
                                                           std::span<const int32_t> strides, int64_t base,
                                                           int64_t modulus = 0);

  // The next address, nothing after the last; an unwrapped address below zero is the error
  // "generated address({}) should be positive.".
  base::Result<std::optional<int64_t>, base::Report> next() {
    if (exhausted_) return std::optional<int64_t>();
    if (started_) {
      step();
      if (exhausted_) return std::optional<int64_t>();
    }
    started_ = true;
    if (modulus_ == 0 && address_ < 0) [[unlikely]]
      return base::unexpected(negative_address(address_));
    return std::optional<int64_t>(modulus_ == 0 ? address_ : wrapped(address_));
  }

 private:
  AddressGenerator() = default;

  void step() {
    for (std::size_t level = 0; level < levels_; ++level) {
      if (++counters_[level] < limits_[level]) {
        address_ += strides_[level];
        return;
      }
      counters_[level] = 0;
      address_ -= rewinds_[level];
    }
    exhausted_ = true;
  }

  int64_t wrapped(int64_t address) const;
  static base::Report negative_address(int64_t address);

  std::array<uint32_t, npu_config::kSequencerEntries> limits_{};
  std::array<int64_t, npu_config::kSequencerEntries> strides_{};
  // (limit - 1) * stride: what a level's return to 0 takes off the address.
  std::array<int64_t, npu_config::kSequencerEntries> rewinds_{};
  std::array<uint32_t, npu_config::kSequencerEntries> counters_{};
  std::size_t levels_ = 0;
  int64_t address_ = 0;
  int64_t modulus_ = 0;
  bool started_ = false;
  bool exhausted_ = false;
};

}  // namespace npu_executor_common::dma
