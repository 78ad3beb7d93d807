// The scheduler's configuration, as the engine constructor is given it.
#pragma once

#include <cstdint>
#include <optional>

#include "base/reflect.h"

namespace generator {

struct SchedulerConfig {
  std::uint64_t npu_queue_limit = 0;
  std::uint64_t max_processing_samples = 0;
  float spare_blocks_ratio = 0.0F;
  bool is_offline = false;
  std::optional<std::uint64_t> prefill_chunk_size;
};
VL_RECORD(SchedulerConfig, "SchedulerConfig", npu_queue_limit, max_processing_samples, spare_blocks_ratio, is_offline,
          prefill_chunk_size)

}  // namespace generator
