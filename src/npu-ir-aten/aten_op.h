// The ATen-style operators of the IR: one call of a tensor-library operator that the host
// executor evaluates, with every argument beside its ordinary tensor operands (dimensions,
// flags, scalar constants, data types, optional tensor operands, symbolic sizes). The 202
// kinds and their fields come from the one table in aten_op_table.h.
//
// Stored form: a kind without fields is its name, "Relu", or an object with the name as a
// key whatever its value; a kind with fields is {"Name": {field: value, ..}}, every field's key
// present (null for an absent optional value). In an object the kind names are tried in kind
// order and the first present decides.
//
// Renderings ("{:?}"): NativeDropout { p: 0.5, train: None }. Printed form ("{}"): the name,
// then one line " - field: value" per field: "NativeDropout\n - p: 0.5\n - train: None".
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <functional>
#include <vector>

#include "base/kind_payload.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "npu-ir-aten/arg_kinds.h"
#include "npu-ir-aten/aten_op_table.h"
#include "npu-ir-aten/payload_table.h"
#include "npu-ir-common/tensor/tensor_index.h"

namespace npu_ir_aten {

NPU_IR_ATEN_KIND_ENUM(AtenOpKind, NPU_IR_ATEN_OPS, 202)

// The payload of each kind, named like it: aten::NativeDropout { p, train }. The field kinds
// are those of arg_kinds.h.
namespace aten {
using namespace arg;
NPU_IR_ATEN_OPS(NPU_IR_ATEN_PAYLOAD_RECORD)
}  // namespace aten

#define NPU_IR_ATEN_ATEN_PAYLOAD_(Kind, ...) , aten::Kind

class AtenOp
    : public base::KindPayload<AtenOpKind, NPU_IR_ATEN_PAYLOAD_LIST(NPU_IR_ATEN_OPS, NPU_IR_ATEN_ATEN_PAYLOAD_)> {
 public:
  using KindPayload::KindPayload;
  VL_OUT_OF_LINE(AtenOp)
  friend fmt::appender format_display(fmt::appender out, const AtenOp& op);

  // The tensor operands named inside the fields, referring into this operator: the `tensors`
  // of Cat in list order, then the present optional tensor fields (weight, bias, bounds,
  // per-sample weights) in field order, then the present entries of `indices`. Nothing is
  // deduplicated.
  std::vector<std::reference_wrapper<const npu_ir_common::TensorIndex>> tensor_list_operands() const;
};

#undef NPU_IR_ATEN_ATEN_PAYLOAD_

}  // namespace npu_ir_aten
