// Helpers of the tensor-unit stage tests: a configuration of few slices, byte ramps and the
// bytes of f32 values.
#pragma once

#include <cstdint>
#include <cstring>
#include <numeric>
#include <vector>

#include "npu-config/global_config.h"

namespace npu_executor_common::testing {

// The process's configuration on `chips` chips of one cluster of `slices` slices each.
inline npu_config::Config sliced_config(uint32_t chips, uint32_t slices) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = chips;
  config.num_clusters = 1;
  config.num_slices = slices;
  return config;
}

// n bytes counting up from `first` (wrapping).
inline std::vector<uint8_t> byte_ramp(std::size_t n, uint8_t first = 1) {
  std::vector<uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), first);
  return bytes;
}

inline std::vector<uint8_t> f32_bytes(const std::vector<float>& values) {
  std::vector<uint8_t> bytes(values.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace npu_executor_common::testing
