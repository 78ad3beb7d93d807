// The key of one prepared pipeline segment: the pipeline, the segment within it (always 0: every
// pipeline is one segment) and the device it runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "generator/pipeline/pipeline_info.h"
#include "sprinter/device/device.h"

namespace generator {

using SegmentId = std::uint64_t;

struct SegmentKey {
  PipelineId pipeline_id = 0;
  SegmentId segment_id = 0;
  sprinter::Device device;
  friend bool operator==(const SegmentKey&, const SegmentKey&) = default;
};

struct SegmentKeyHash {
  std::size_t operator()(const SegmentKey& key) const noexcept;
};

// "(PipelineId(1), SegmentId(0), Device::npu_fused(0, 0..=3))".
std::string debug_text(const SegmentKey& key);

}  // namespace generator
