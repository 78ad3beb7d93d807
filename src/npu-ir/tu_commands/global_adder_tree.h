// The global adder tree of a tensor-unit command or stage chain as the IR stores it, and the
// shapes it derives. It combines results across the partitioning part of its input.
#pragma once

#include <cstdint>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tu_commands/execution_context.h"

namespace npu_ir {

VL_ENUM_CLASS(GatContractionMode, uint8_t, GatAdd, GatMax, GatMin, GatMul, GatAddSat)

namespace promotion_info {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct PartialBroadcast {
  std::vector<uint64_t> destinations;
  friend bool operator==(const PartialBroadcast&, const PartialBroadcast&) = default;
};
VL_RECORD(PartialBroadcast, "PartialBroadcast", destinations)
}  // namespace promotion_info

struct PromotionInfo : std::variant<promotion_info::None, promotion_info::PartialBroadcast> {
  using variant::variant;
};

namespace valid_count_info {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct OriginalShape {
  npu_ir_common::TaggedShape shape;
  friend bool operator==(const OriginalShape&, const OriginalShape&) = default;
};
VL_RECORD(OriginalShape, "OriginalShape", shape)
}  // namespace valid_count_info

struct ValidCountInfo : std::variant<valid_count_info::None, valid_count_info::OriginalShape> {
  using variant::variant;
};

// [tag, before, after]: the padding of one output axis.
using OutputPadding = std::tuple<npu_ir_common::AxisTag, uint64_t, uint64_t>;

// Contracts the last `num_contraction_axes` partitioning axes of its input, promotes in-slice
// axes into the places they leave and grows named output axes. Left out, "output_padding" is
// empty, "promotion_info" and "valid_count" None, "context" the main context on one channel and
// "context_id" Random. `element_type` and `valid_count` are carried for the command emulation.
struct GlobalAdderTree {
  npu_ir_common::BufferStridedShape input_shape;
  npu_ir_common::ElementType element_type;
  GatContractionMode contraction_mode = GatContractionMode::GatAdd;
  uint64_t num_contraction_axes = 0;
  std::vector<uint64_t> promoted_axes;
  std::vector<OutputPadding> output_padding;
  PromotionInfo promotion_info;
  ValidCountInfo valid_count;
  ExecutionContext context;
  ContextId context_id;

  // The derivations below refuse a record with more contraction axes than partitioning axes,
  // or promoted axes that are past the in-slice axes or listed twice.
  //
  // The contracted positions that stay in the output partitioning, ascending: all of them
  // without promotion and padding, none without promotion info, else those no destination
  // names.
  base::Result<std::vector<uint64_t>, base::Report> broadcast_positions() const;
  // (partitioning position, in-slice index) per promoted axis: the positions after the kept
  // partitioning axes in order, or the destinations (the longer list's surplus ignored).
  base::Result<std::vector<std::pair<uint64_t, uint64_t>>, base::Report> promotion_pairs() const;
  // The product of the contracted axes' sizes (1 for none); past 64 bits an error.
  base::Result<uint64_t, base::Report> contraction_size() const;
  // The input without its contracted axes, the broadcast and promoted axes appended to the
  // partitioning part in position order, the promoted axes taken out of the in-slice part and
  // the padding added: "cannot find padding target axis {} in output partitioning ({})".
  base::Result<npu_ir_common::BufferShape, base::Report> output_shape() const;

  friend bool operator==(const GlobalAdderTree&, const GlobalAdderTree&) = default;
};
VL_RECORD(GlobalAdderTree, "GlobalAdderTree", input_shape, element_type, contraction_mode, num_contraction_axes,
          promoted_axes, output_padding, promotion_info, valid_count, context, context_id)
VL_JSON_FIELD_RULES(GlobalAdderTree, base::json::defaulted("output_padding"), base::json::defaulted("promotion_info"),
                    base::json::defaulted("valid_count"), base::json::defaulted("context"),
                    base::json::defaulted("context_id"))

}  // namespace npu_ir
