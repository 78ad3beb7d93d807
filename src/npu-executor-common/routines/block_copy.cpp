/*
 * Copies bytes with one memcpy below 4 MiB and with parallel memcpys of disjoint ranges from there
 * on; source and target must not overlap.
 */
#include "npu-executor-common/routines/block_copy.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstring>

namespace npu_executor_common {

namespace {
constexpr uint64_t kParallelFrom = uint64_t{4} << 20;
// The grain size: TBB does not split ranges of this length or less.
constexpr uint64_t kBlockBytes = uint64_t{1} << 20;
}  // namespace

void copy_bytes(uint8_t* target, const uint8_t* source, uint64_t bytes) {
  if (bytes < kParallelFrom) {
    // An empty copy never reaches memcpy, so its pointers may be null.
    if (bytes > 0) std::memcpy(target, source, bytes);
    return;
  }
  tbb::parallel_for(tbb::blocked_range<uint64_t>(0, bytes, kBlockBytes), [&](const tbb::blocked_range<uint64_t>& range) {
    std::memcpy(target + range.begin(), source + range.begin(), range.size());
  });
}

}  // namespace npu_executor_common
