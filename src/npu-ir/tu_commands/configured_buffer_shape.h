// A buffer shape laid over the configured chips and clusters: the stage models build their
// output shapes this way, keeping only the partitioning of their source.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir {

// One Dummy axis of num_chips for the chip part and one of num_clusters for the cluster part
// (none for a count of 1) around the given parts, checked against the configuration.
base::Result<npu_ir_common::BufferShape, base::Report> configured_buffer_shape(npu_ir_common::TaggedShape partitioning,
                                                                               npu_ir_common::TaggedShape in_slice,
                                                                               npu_ir_common::TaggedShape tail,
                                                                               uint64_t tail_alignment);

}  // namespace npu_ir
