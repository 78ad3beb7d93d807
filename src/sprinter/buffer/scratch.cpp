/*
 * Allocates a U8 buffer for each device in the map, reserving the buckets beforehand and returning
 * at the first allocation that fails.
 */
#include "sprinter/buffer/scratch.h"

namespace sprinter {

base::Result<std::unordered_map<Device, Buffer>, AllocError> allocate_device_buffers(
    const std::unordered_map<Device, uint64_t>& byte_counts) {
  std::unordered_map<Device, Buffer> buffers;
  buffers.reserve(byte_counts.size());
  for (const auto& [device, count] : byte_counts) {
    buffers.emplace(device, VL_TRY(Buffer::allocate(BufferElementType::U8, count, device)));
  }
  return buffers;
}

}  // namespace sprinter
