/*
 * Hashes and prints segment keys; the hash mixes the same three fields that equality compares, so
 * equal keys hash equal, and the multiplications make field order count.
 */
#include "generator/backend/segment_key.h"

#include <fmt/format.h>

#include "base/debug.h"

namespace generator {

std::size_t SegmentKeyHash::operator()(const SegmentKey& key) const noexcept {
  std::size_t hash = std::hash<sprinter::Device>{}(key.device);
  hash = hash * 0x9E3779B97F4A7C15ull + key.pipeline_id;
  return hash * 0x9E3779B97F4A7C15ull + key.segment_id;
}

std::string debug_text(const SegmentKey& key) {
  return fmt::format("(PipelineId({}), SegmentId({}), {:?})", key.pipeline_id, key.segment_id, base::dbg(key.device));
}

}  // namespace generator
