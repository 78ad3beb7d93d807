// The scratch memory of the generation backend: one fresh byte buffer per device.
#pragma once

#include <cstdint>
#include <unordered_map>

#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/device/device.h"
#include "sprinter/errors/buffer_errors.h"

namespace sprinter {

// A U8 buffer of each device's byte count (rounded up to whole 256-byte units; 0 stays 0),
// or the first allocation's error: running out of device memory is an error of the caller's
// sizes, not a broken invariant. The buffers already made go with the error.
base::Result<std::unordered_map<Device, Buffer>, AllocError> allocate_device_buffers(
    const std::unordered_map<Device, uint64_t>& byte_counts);

}  // namespace sprinter
