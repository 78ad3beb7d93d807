// Deriving a fetch network from the buffer shape it fetches: one packet of the input is marked,
// the input is regrouped into the packed axes its broadcast kind works on, those are moved,
// tiled, narrowed or padded into the broadcasted shape, and the packet is padded to whole flits
// for the output shape. The derived network is checked before it is handed out.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir_common {
struct BroadcastKind;
struct BufferShape;
struct MultiShape;
class MultiShapeAxisMap;
}  // namespace npu_ir_common

namespace npu_ir {

struct FetchNetwork;

// The network carrying `buffer` over `num_channels` channels. `unmarked` is handed to the
// conversion of the buffer shape, and `axis_replacements`, when given, applied to the converted
// shape. Errors: those of the shape operations, "Invalid BroadcastKind: " and the kind for
// volumes the input cannot hold, the kinds' own refusals, then those of the check.
base::Result<FetchNetwork, base::Report> make_fetch_network(const npu_ir_common::BufferShape& buffer,
                                                            npu_ir_common::ElementType element_type,
                                                            const npu_ir_common::BroadcastKind& kind,
                                                            uint64_t num_channels, bool unmarked,
                                                            const npu_ir_common::MultiShapeAxisMap* axis_replacements);

// The input shape, its packet marked as "fn_packet", regrouped for the kind: DIM0, DIM1 and
// DIM2 in Partitioning, the in-slice head and chunks in InSlice. The direct and custom kinds
// leave it as it is.
base::Result<npu_ir_common::MultiShape, base::Report> pack_input_shape(npu_ir_common::MultiShape shape,
                                                                       const npu_ir_common::BroadcastKind& kind);

// Fill the broadcasted shape, then the output shape and the flit-aligned packet volume, of a
// network whose input and packed input shapes are set.
base::Result<void, base::Report> derive_broadcasted_shape(FetchNetwork& network);
base::Result<void, base::Report> derive_output_shape(FetchNetwork& network);

}  // namespace npu_ir
