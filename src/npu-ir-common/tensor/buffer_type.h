// The kind of memory a tensor's data belongs to, stored in the IR by its variant name.
#pragma once

#include <cstdint>

#include "base/reflect.h"

namespace npu_ir_common {

VL_ENUM_CLASS(BufferType, uint8_t, Dram, Spm, Sram, Trf, Vrf, Acc, VAcc)

}  // namespace npu_ir_common
