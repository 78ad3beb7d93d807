// The vector engine of a tensor-unit stage chain as the IR stores it: the one operation it
// applies to the data passing through, over which layout and element types, with which clip
// bounds and quantization, and how a register-file operand is laid out. Its calculation is in
// vector_engine_calculation.h.
#pragma once

#include <cstdint>
#include <utility>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/vector_register_file_unit.h"

namespace npu_ir {

// The four Contraction kinds are the binary operations: their two operands arrive interleaved
// in one stream, and each output element takes one element of each.
VL_ENUM_CLASS(VectorEngineOperation, uint8_t, Identity, ContractionByAdd, ContractionBySub, ContractionByMul,
              ContractionByDiv, TuRequantize, BiasAdd, TuAdd, CacheTest)

// The optional settings below are "None" or {"Some": {fields}}; null is not a value of them.
namespace vector_engine_clip {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Some {
  int8_t clip_min = 0;
  int8_t clip_max = 0;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", clip_min, clip_max)
}  // namespace vector_engine_clip

// Bounds every integer result is clamped to, after the output zero point is added.
struct VectorEngineClip : std::variant<vector_engine_clip::None, vector_engine_clip::Some> {
  using variant::variant;
};

namespace filter_element_types {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Some {
  std::vector<npu_ir_common::ElementType> element_type;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", element_type)
}  // namespace filter_element_types

struct FilterElementTypes : std::variant<filter_element_types::None, filter_element_types::Some> {
  using variant::variant;
};

namespace vector_engine_quantization {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
// The filter types are carried and printed only.
struct Some {
  npu_ir_common::ElementType input_element_type;
  FilterElementTypes filter_element_type;
  npu_ir_common::ElementType output_element_type;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", input_element_type, filter_element_type, output_element_type)
}  // namespace vector_engine_quantization

struct VectorEngineQuantization : std::variant<vector_engine_quantization::None, vector_engine_quantization::Some> {
  using variant::variant;
};

namespace vector_engine_register_file {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
// The register element type is carried and printed only.
struct Some {
  npu_ir_common::BufferShape register_shape;
  npu_ir_common::ElementType register_element_type;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", register_shape, register_element_type)
}  // namespace vector_engine_register_file

struct VectorEngineRegisterFile : std::variant<vector_engine_register_file::None, vector_engine_register_file::Some> {
  using variant::variant;
};

namespace vector_engine_alu {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Some {
  IndexerModule morvanth_alu = IndexerModule::Tolvek;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", morvanth_alu)
}  // namespace vector_engine_alu

struct VectorEngineAlu : std::variant<vector_engine_alu::None, vector_engine_alu::Some> {
  using variant::variant;
};

// Left out, "group_size" is 1, "context" the main context on one channel and "context_id"
// Random. A group size of 0 reads; the calculation refuses it.
struct VectorEngine {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  VectorEngineRegisterFile register_file;
  VectorEngineOperation operation = VectorEngineOperation::Identity;
  VectorEngineClip clip;
  VectorEngineQuantization quantization_parameters;
  VectorEngineAlu morvanth_alu;
  uint64_t group_size = 1;
  ExecutionContext context;
  ContextId context_id;

  bool is_binary_operation() const;
  // The input shape without its last in-slice axis for the binary operations, else the input
  // shape; a binary operation over no in-slice axis is an error.
  base::Result<npu_ir_common::BufferShape, base::Report> output_shape() const;
  // The left and the right operand type of a quantized binary operation: copies of `type`
  // with its first and its second quantization parameter. Errors: a kind without quantization,
  // another number of parameters than two.
  static base::Result<std::pair<npu_ir_common::ElementType, npu_ir_common::ElementType>, base::Report>
  operand_element_types(const npu_ir_common::ElementType& type);

  friend bool operator==(const VectorEngine&, const VectorEngine&) = default;
  // The fields with the derived output shape after the input shape.
  friend bool debug_fmt(base::DebugWriter& writer, const VectorEngine& engine);
};
VL_RECORD(VectorEngine, "VectorEngine", input_shape, element_type, register_file, operation, clip,
          quantization_parameters, morvanth_alu, group_size, context, context_id)
VL_JSON_FIELD_RULES(VectorEngine, base::json::defaulted("group_size"), base::json::defaulted("context"),
                    base::json::defaulted("context_id"))

}  // namespace npu_ir
