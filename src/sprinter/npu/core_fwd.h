// The name of an NPU core and of the shared handle through which buffers, spans and copies
// name it, for headers that hold a core without reaching into it (sprinter/npu/core.h
// declares the core).
#pragma once

#include <memory>

namespace sprinter {

class Core;
using NpuCore = std::shared_ptr<Core>;

}  // namespace sprinter
