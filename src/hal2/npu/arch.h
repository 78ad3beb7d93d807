// The kinds of device an open talks to.
#pragma once

#include <cstdint>

#include "base/reflect.h"

namespace hal2 {

// A card through its kernel driver's device files, or the virtual platform through the
// native device library.
enum class NpuArch : uint8_t { Morvanth, Ziv };
VL_ENUM(NpuArch, Morvanth, Ziv)

}  // namespace hal2
