// The records of the later stages of a tensor-unit command as the IR stores them: the cast
// compaction of 32-bit results to a narrower type, the transpose engine and the commit unit
// that writes the stream into SRAM.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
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

struct CommitSfrConfig;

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

  // --- derived quantities (commit_unit.cpp) ---------------------------------------------
  // Bfloat16 with a conversion, else the input type; the conversion turns 4 bytes into 2.
  npu_ir_common::ElementType output_element_type() const;
  uint64_t conversion_ratio() const;
  // Two channels only in a dual-channel main context.
  uint64_t num_channels() const;
  // The configured fetch_network_width times the channels, in bytes and in input elements (of
  // the code-generation widths).
  uint64_t data_width_in_bytes() const;
  base::Result<uint64_t, base::Report> data_width() const;
  // The output elements of one SRAM access (sram_access_width bytes).
  base::Result<uint64_t, base::Report> commit_size_in_elements() const;
  // The bytes of valid_count output elements.
  base::Result<uint64_t, base::Report> tail_volume() const;
  // No packed tail, and commit_in_size the fetch network's width of one channel.
  bool is_full_width_commit() const;
  base::Result<npu_ir_common::BufferShape, base::Report> output_buffer_shape() const;
  // "  input {}\ncommit_in_size: {}B (={}EA)\n", "valid_count: {}\n" for a packed tail, then
  // " sliced {}\noutput {}\n"; an error where commit_in_size holds no whole input elements.
  base::Result<void, base::Report> print(std::string& out) const;
  // The committed bytes of `input` (convert_commit_data by the conversion).
  base::Result<std::vector<uint8_t>, base::Report> convert(std::span<const uint8_t> input) const;

  // --- the commit layout (commit_sliced_shape.cpp) ----------------------------------------
  // The input shape's InSlice class cut into commits of the fetch network's width, and the
  // bytes taken per commit; with `aligned_tail` the commit length follows the tail alignments.
  base::Result<std::pair<npu_ir_common::MultiShape, uint64_t>, base::Report> derive_sliced_shape(
      bool aligned_tail) const;

  // --- the commit sequencer (commit_sequencer.cpp, commit_sequencer.h) --------------------
  base::Result<npu_ir_common::StridedAxes, base::Report> commit_projection() const;
  // For the SRAM word address (in sram_access_width units).
  base::Result<CommitSfrConfig, base::Report> sfr_config(uint64_t address) const;
  // The first broken rule of the commit hardware.
  base::Result<void, base::Report> verify() const;

  // A verified unit that commits `input` into a destination of the placement, the placement's
  // axes replaced through `replacements` (commit_unit_build.cpp). A failed verification carries
  // the unit's pretty debug form as context.
  static base::Result<CommitUnit, base::Report> build(npu_ir_common::MultiShape input,
                                                      npu_ir_common::BufferShape destination,
                                                      npu_ir_common::ElementType element_type,
                                                      const npu_ir_common::MultiShapeAxisMap& replacements);

  friend bool operator==(const CommitUnit&, const CommitUnit&) = default;
  // The shapes, the input and the derived output element type, the conversion, valid_count,
  // output_tail_shape_alignment, the context and custom_bases; commit_in_size and slice_bitmap
  // are not shown.
  friend bool debug_fmt(base::DebugWriter& writer, const CommitUnit& unit);
};
VL_RECORD(CommitUnit, "CommitUnit", input_shape, input_element_type, conversion, valid_count, sliced_shape,
          commit_in_size, output_shape, output_tail_shape_alignment, execution_context, slice_bitmap, custom_bases)
VL_JSON_FIELD_RULES(CommitUnit, base::json::defaulted("valid_count"), base::json::defaulted("slice_bitmap"),
                    base::json::defaulted("custom_bases"))

}  // namespace npu_ir
