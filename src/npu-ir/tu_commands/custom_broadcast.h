// The custom broadcast between two partitioned buffer layouts: the fetch network's
// CustomBroadcast kind that replicates an input layout into an output layout, derived from the
// two shapes and proven by the network it builds.
#pragma once

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"

namespace npu_ir {

// The target partitioning is the output's; the broadcast in-slice axes are the output's
// in-slice axes read in the input's partitioning and in-slice layout whose stride reaches the
// input's in-slice volume, the largest stride first. The network built over the input with
// Float32, one channel and the marked packet must give the output shape. Errors: tails or tail
// alignments that differ ("CustomBroadcast: input/output tail shape and alignment should be the
// same"), the reading, the network's construction, a network reaching another shape
// ("CustomBroadcast topology for matching input_shape(...), output_shape(...) does not exist").
base::Result<npu_ir_common::CustomBroadcast, base::Report> find_custom_broadcast(npu_ir_common::BufferShape input,
                                                                                 npu_ir_common::BufferShape output);

}  // namespace npu_ir
