// Bytes from the operating system's random source (getrandom), for seeds.
#pragma once

#include <cstdint>
#include <span>

#include "base/io_error.h"
#include "base/result.h"

namespace base {

// Fills every byte; the system's error when its random source fails.
Result<void, IoError> fill_os_random(std::span<uint8_t> bytes);

}  // namespace base
