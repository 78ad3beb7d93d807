// The element type of the generation engine's tensors (tensor descriptions and slices,
// parameters, KV-cache tensors, buffer slots): the sprinter's buffer element type, with its
// sizes and the names that logs print.
#pragma once

#include "sprinter/buffer/element_type.h"

namespace generator {

using DType = sprinter::BufferElementType;

}  // namespace generator
