// The records of the later stages of a tensor-unit command as the IR stores them: the cast
// compaction of 32-bit results to a narrower type, the transpose engine and the commit unit
// that writes the stream into SRAM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-config/slice_bitmap.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/tu_commands/execution_context.h"

namespace npu_ir {

// Converts 32-bit results to `output_element_type`, packing `compaction_count` narrow flits
// into one. A left-out "context_id" is Random. The derivations read the configured
// ve_max_access_width and fetch_network_width.
struct CastCompaction {
  npu_ir_common::MultiShape input_shape;
  npu_ir_common::ElementType output_element_type;
  uint64_t compaction_count = 0;
  ContextId context_id;

  // Float32 for the float outputs, RawInt32 for the integer ones: "unsupported output element
  // type {}" for the others.
  base::Result<npu_ir_common::ElementType, base::Report> input_element_type() const;
  // The input elements' bits per output element's.
  base::Result<uint64_t, base::Report> compaction_ratio() const;
  // ve_max_access_width times the compaction count, and times the ratio, in output elements.
  base::Result<uint64_t, base::Report> compacted_flit_size() const;
  base::Result<uint64_t, base::Report> full_flit_size() const;
  // The in-slice class padded to whole compacted flits, each padded to whole full flits; the
  // tail alignment becomes the output elements in a fetch-network flit where the count differs
  // from the ratio. A count of 0 is an error.
  base::Result<npu_ir_common::MultiShape, base::Report> output_shape() const;
  // "input {}\ncompaction_count: {}, output_element_type: {}\noutput {}\n".
  base::Result<void, base::Report> print(std::string& out) const;

  friend bool operator==(const CastCompaction&, const CastCompaction&) = default;
  // The fields with the derived input element type and output shape, each Ok or Err.
  friend bool debug_fmt(base::DebugWriter& writer, const CastCompaction& cast);
};
VL_RECORD(CastCompaction, "CastCompaction", input_shape, output_element_type, compaction_count, context_id)
VL_JSON_FIELD_RULES(CastCompaction, base::json::defaulted("context_id"))

// One transpose step takes `fetch_in_rows` rows of `fetch_out_rows` groups of `fetch_in_cols`
// columns and makes `fetch_out_rows` rows of `fetch_in_rows` groups. A left-out "context" is
// the main context on one channel, a left-out "context_id" Random.
struct TransposeEngine {
  npu_ir_common::MultiShape input_shape;
  npu_ir_common::MultiShape sliced_shape;
  npu_ir_common::MultiShape output_shape;
  npu_ir_common::ElementType element_type;
  uint64_t fetch_in_cols = 0;
  uint64_t fetch_in_rows = 0;
  uint64_t fetch_out_rows = 0;
  uint64_t te_valid_length_multiple = 0;
  ExecutionContext context;
  ContextId context_id;

  // The elements of the element type in one flit of the fetch network; a type without one
  // width in bits, or a flit of no whole number of them, is an error.
  base::Result<uint64_t, base::Report> fetch_elements() const;
  // te_valid_length_multiple times the configured te_io_width, doubled for the 4-bit kinds; past
  // 64 bits an error.
  base::Result<uint64_t, base::Report> valid_length() const;
  friend bool operator==(const TransposeEngine&, const TransposeEngine&) = default;
};
VL_RECORD(TransposeEngine, "TransposeEngine", input_shape, sliced_shape, output_shape, element_type, fetch_in_cols,
          fetch_in_rows, fetch_out_rows, te_valid_length_multiple, context, context_id)
VL_JSON_FIELD_RULES(TransposeEngine, base::json::defaulted("context"), base::json::defaulted("context_id"))

VL_ENUM_CLASS(CommitConversion, uint8_t, NoCommitConversion, CommitF32ToBf16, CommitF32ToBf16Relu)

// Writes the stream into SRAM, converting 32-bit floats to bfloat16 on request. Left out,
// "valid_count" is 0 (no packed tail), "slice_bitmap" every slice and "custom_bases" none.
struct CommitUnit {
  npu_ir_common::MultiShape input_shape;
  npu_ir_common::ElementType input_element_type;
  CommitConversion conversion = CommitConversion::NoCommitConversion;
  uint64_t valid_count = 0;
  npu_ir_common::MultiShape sliced_shape;
  uint64_t commit_in_size = 0;
  npu_ir_common::MultiShape output_shape;
  uint64_t output_tail_shape_alignment = 0;
  ExecutionContext execution_context;
  npu_config::SliceBitmap slice_bitmap{.bitmap = {~0U, ~0U, ~0U, ~0U, ~0U, ~0U, ~0U, ~0U}};
  std::optional<std::vector<uint64_t>> custom_bases;
  friend bool operator==(const CommitUnit&, const CommitUnit&) = default;
};
VL_RECORD(CommitUnit, "CommitUnit", input_shape, input_element_type, conversion, valid_count, sliced_shape,
          commit_in_size, output_shape, output_tail_shape_alignment, execution_context, slice_bitmap, custom_bases)
VL_JSON_FIELD_RULES(CommitUnit, base::json::defaulted("valid_count"), base::json::defaulted("slice_bitmap"),
                    base::json::defaulted("custom_bases"))

}  // namespace npu_ir
