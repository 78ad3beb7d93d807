/*
 * Copies a byte range with a single memcpy below 4 MiB, and from that size on in parallel blocks
 * of 1 MiB.
 */
#include "vod-izodo/block_copy.h"

#include <cstring>

#include "vod-izodo/parallel_chunks.h"

namespace vod_izodo {

namespace {
constexpr uint64_t kParallelCopyFrom = uint64_t{4} << 20;
constexpr uint64_t kCopyBlockBytes = uint64_t{1} << 20;
}  // namespace

void copy_bytes(uint8_t* target, const uint8_t* source, uint64_t bytes) {
  if (bytes < kParallelCopyFrom) {
    // An empty range may come with null pointers, which memcpy does not allow even for zero bytes.
    if (bytes > 0) std::memcpy(target, source, bytes);
    return;
  }
  // Each block writes only its own range of the target, so the blocks need no order.
  parallel_chunks(0, bytes, kCopyBlockBytes,
                  [&](size_t first, size_t last) { std::memcpy(target + first, source + first, last - first); });
}

}  // namespace vod_izodo
