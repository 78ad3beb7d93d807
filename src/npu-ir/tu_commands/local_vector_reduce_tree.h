// The local vector reduce tree of a tensor-unit stage chain as the IR stores it: it reduces
// groups of `group_size` vector lanes. Without a fixed-point rounding mode its output is one
// in-slice axis of `acc_groups` (none without them) over one tail axis of
// ve_max_access_width / 2 / group_size lanes; with one it keeps the input's shape.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/operation_unit.h"

namespace npu_ir {

VL_ENUM_CLASS(LvContractionMode, uint8_t, LvAdd, LvAddSat, LvMax, LvMin)

// "group_size", "acc_groups" and "fxp_shift_rounding_mode" left out or null are none; a
// left-out "context" is the main context on one channel, a left-out "context_id" Random.
// `original_shape` is carried for the stage's consumers.
struct LocalVectorReduceTree {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::TaggedShape original_shape;
  npu_ir_common::ElementType element_type;
  LvContractionMode contraction_mode = LvContractionMode::LvAdd;
  std::optional<uint64_t> group_size;
  std::optional<uint64_t> acc_groups;
  std::optional<FxpShiftRoundingMode> fxp_shift_rounding_mode;
  ExecutionContext context;
  ContextId context_id;

  // Reads the configured ve_max_access_width. A group size of 0 is an error.
  base::Result<npu_ir_common::BufferShape, base::Report> output_shape() const;
  friend bool operator==(const LocalVectorReduceTree&, const LocalVectorReduceTree&) = default;
};
VL_RECORD(LocalVectorReduceTree, "LocalVectorReduceTree", input_shape, original_shape, element_type, contraction_mode,
          group_size, acc_groups, fxp_shift_rounding_mode, context, context_id)
VL_JSON_FIELD_RULES(LocalVectorReduceTree, base::json::defaulted("group_size"), base::json::defaulted("acc_groups"),
                    base::json::defaulted("fxp_shift_rounding_mode"), base::json::defaulted("context"),
                    base::json::defaulted("context_id"))

}  // namespace npu_ir
