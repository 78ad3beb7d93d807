// The primitive operators of the IR: element-wise, shape and data-movement operations that the
// host executor computes with its own kernels. The 42 kinds, their fields and their printed
// forms come from the one table in primitive_op_table.h.
//
// Stored form as for every enumeration of the IR: "Noop" or {"Noop": ..} for a kind without
// fields, {"Tile": {"axis": 1, "size": 4}} for one with fields, every field's key present.
// Renderings ("{:?}"): Tile { axis: 1, size: 4 }. Printed form ("{}"): the kind's own text from
// the table, e.g. "Tile\n axis: 1, size: 4" or "Reduce with Max\n[1, 2]".
#pragma once

#include <fmt/core.h>

#include <array>
#include <cstdint>
#include <string_view>

#include "base/debug_fwd.h"
#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "npu-ir-aten/arg_kinds.h"
#include "npu-ir-aten/payload_table.h"
#include "npu-ir-aten/primitive_op_table.h"
#include "npu-ir-common/element/pad_value.h"

namespace npu_ir_aten {

// How a primitive Reduce combines the elements along its axes; printed by its name.
VL_ENUM_CLASS(ReduceOpKind, uint8_t, Add, Sub, Mul, Div, Max, Min)
fmt::appender format_display(fmt::appender out, ReduceOpKind kind);

// The value of a primitive Pad. Stored like a PadValue; its rendering is its display text
// "Zero", "Min" or "Custom(0x" with the bits in lower-case hexadecimal and ")".
struct PadFill : npu_ir_common::PadValue {
  using PadValue::PadValue;
  friend fmt::appender format_display(fmt::appender out, const PadFill& pad);
  friend bool debug_fmt(base::DebugWriter& writer, const PadFill& pad);
};

// The kinds and their printed forms (primitive_op_table.h): kPrimitiveOperatorKinds.
NPU_IR_ATEN_KIND_ENUM_WITH_FORMS(PrimitiveOperatorKind, NPU_IR_ATEN_PRIMITIVE_OPS, 42)

// The payload of each kind, named like it: primitive::Tile { axis, size }. The field kinds are
// those of arg_kinds.h.
namespace primitive {
using namespace arg;
#define NPU_IR_ATEN_PRIMITIVE_RECORD_(Kind, form, ...) NPU_IR_ATEN_PAYLOAD_RECORD(Kind __VA_OPT__(, ) __VA_ARGS__)
NPU_IR_ATEN_PRIMITIVE_OPS(NPU_IR_ATEN_PRIMITIVE_RECORD_)
#undef NPU_IR_ATEN_PRIMITIVE_RECORD_
}  // namespace primitive

#define NPU_IR_ATEN_PRIMITIVE_PAYLOAD_(Kind, ...) , primitive::Kind

class PrimitiveOperator
    : public base::KindPayload<PrimitiveOperatorKind,
                               NPU_IR_ATEN_PAYLOAD_LIST(NPU_IR_ATEN_PRIMITIVE_OPS, NPU_IR_ATEN_PRIMITIVE_PAYLOAD_)> {
 public:
  using KindPayload::KindPayload;
  VL_OUT_OF_LINE(PrimitiveOperator)
  friend fmt::appender format_display(fmt::appender out, const PrimitiveOperator& op);
};

#undef NPU_IR_ATEN_PRIMITIVE_PAYLOAD_

}  // namespace npu_ir_aten
