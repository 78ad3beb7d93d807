// The operation stage of a tensor-unit command as the IR stores it: the feed buffer that edits
// and slides over the fetched input, the read sequencer of the tensor register file and the
// dot-product engine, held together as one `OperationUnit`.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_writer.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir {

namespace feed_buffer_operation {
struct ZeroPadLeft {
  uint64_t amount = 0;
  friend bool operator==(const ZeroPadLeft&, const ZeroPadLeft&) = default;
};
VL_RECORD(ZeroPadLeft, "ZeroPadLeft", amount)
struct Slice {
  uint64_t offset = 0;
  friend bool operator==(const Slice&, const Slice&) = default;
};
VL_RECORD(Slice, "Slice", offset)
}  // namespace feed_buffer_operation

// An edit of the innermost width of the feed buffer's input.
struct FeedBufferOperation : std::variant<feed_buffer_operation::ZeroPadLeft, feed_buffer_operation::Slice> {
  using variant::variant;
};

// A window of `window_size` positions every `step` positions; the window starts form axes of
// `frame_sizes`, outermost first.
struct Sliding {
  uint64_t window_size = 0;
  std::vector<uint64_t> frame_sizes;
  uint64_t step = 0;
  friend bool operator==(const Sliding&, const Sliding&) = default;
};
VL_RECORD(Sliding, "Sliding", window_size, frame_sizes, step)

// Left out, "num_channels" is 1 and "input_transpose" false; "initial_shift_dim" must be
// present (null: none).
struct FeedBuffer {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType element_type;
  std::vector<FeedBufferOperation> operations;
  Sliding sliding;
  std::vector<uint64_t> tilings;
  uint64_t num_channels = 1;
  bool input_transpose = false;
  std::optional<uint64_t> initial_shift_dim;
  friend bool operator==(const FeedBuffer&, const FeedBuffer&) = default;
  // The fields in order with the computed output shape (its error in angle brackets when it
  // has none) before initial_shift_dim.
  friend bool debug_fmt(base::DebugWriter& writer, const FeedBuffer& buffer);
};
VL_RECORD(FeedBuffer, "FeedBuffer", input_shape, element_type, operations, sliding, tilings, num_channels,
          input_transpose, initial_shift_dim)
VL_JSON_FIELD_RULES(FeedBuffer, base::json::defaulted("num_channels"), base::json::defaulted("input_transpose"))

VL_ENUM_CLASS(RegReadCacheMode, uint8_t, RegReadCacheNormalMode, RegReadCacheBypassMode, RegReadCacheRandomMode)

// Left out, "mac_rows_axes" are none, "reg_read_cache_mode" the random mode and "int4_to_int8"
// false.
struct TensorRegisterFileSequencer {
  Sequencer sequencer;
  std::vector<npu_ir_common::TaggedAxis> mac_rows_axes;
  RegReadCacheMode reg_read_cache_mode = RegReadCacheMode::RegReadCacheRandomMode;
  bool int4_to_int8 = false;
  friend bool operator==(const TensorRegisterFileSequencer&, const TensorRegisterFileSequencer&) = default;
  // The sequencer, the computed output shape as Ok(shape) or Err(error) and the mac rows
  // (register_file_reads.cpp).
  friend bool debug_fmt(base::DebugWriter& writer, const TensorRegisterFileSequencer& sequencer);
};
VL_RECORD(TensorRegisterFileSequencer, "TensorRegisterFileSequencer", sequencer, mac_rows_axes, reg_read_cache_mode,
          int4_to_int8)
VL_JSON_FIELD_RULES(TensorRegisterFileSequencer, base::json::defaulted("mac_rows_axes"),
                    base::json::defaulted("reg_read_cache_mode"), base::json::defaulted("int4_to_int8"))

// A contraction over the in-slice axes at `axes`.
namespace head_contraction_mode {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct ContractionByAdd {
  std::vector<uint64_t> axes;
  friend bool operator==(const ContractionByAdd&, const ContractionByAdd&) = default;
};
VL_RECORD(ContractionByAdd, "ContractionByAdd", axes)
struct ContractionByMax {
  std::vector<uint64_t> axes;
  friend bool operator==(const ContractionByMax&, const ContractionByMax&) = default;
};
VL_RECORD(ContractionByMax, "ContractionByMax", axes)
}  // namespace head_contraction_mode

struct HeadContractionMode : std::variant<head_contraction_mode::None, head_contraction_mode::ContractionByAdd,
                                          head_contraction_mode::ContractionByMax> {
  using variant::variant;
};

// A contraction over the last `num_axes` axes of the tail.
namespace tail_contraction_mode {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct ContractionByAdd {
  uint64_t num_axes = 0;
  friend bool operator==(const ContractionByAdd&, const ContractionByAdd&) = default;
};
VL_RECORD(ContractionByAdd, "ContractionByAdd", num_axes)
struct ContractionByMax {
  uint64_t num_axes = 0;
  friend bool operator==(const ContractionByMax&, const ContractionByMax&) = default;
};
VL_RECORD(ContractionByMax, "ContractionByMax", num_axes)
}  // namespace tail_contraction_mode

struct TailContractionMode : std::variant<tail_contraction_mode::None, tail_contraction_mode::ContractionByAdd,
                                          tail_contraction_mode::ContractionByMax> {
  using variant::variant;
};

VL_ENUM_CLASS(AccMajorMode, uint8_t, RowMajor, ColMajor)
VL_ENUM_CLASS(FxpShiftRoundingMode, uint8_t, AwayFromZero, ToNearestEven, KeepSticky)

// Left out, "mac_rows_axes" are none, "acc_major_mode" RowMajor, "fp_ieee_nan_multiplication"
// false and "fxp_shift_rounding_mode" AwayFromZero; null is never a default.
struct DotProductEngine {
  npu_ir_common::BufferShape input_shape;
  npu_ir_common::ElementType input_element_type;
  npu_ir_common::ElementType filter_element_type;
  HeadContractionMode head_contraction_mode;
  TailContractionMode tail_contraction_mode;
  std::vector<npu_ir_common::TaggedAxis> mac_rows_axes;
  AccMajorMode acc_major_mode = AccMajorMode::RowMajor;
  bool fp_ieee_nan_multiplication = false;
  FxpShiftRoundingMode fxp_shift_rounding_mode = FxpShiftRoundingMode::AwayFromZero;
  friend bool operator==(const DotProductEngine&, const DotProductEngine&) = default;
  // The fields with the derived filter shape after the input element type, mac_rows in place
  // of its axes and the derived output shape last; fp_ieee_nan_multiplication left out
  // (dot_product_shapes.cpp).
  friend bool debug_fmt(base::DebugWriter& writer, const DotProductEngine& engine);
};
VL_RECORD(DotProductEngine, "DotProductEngine", input_shape, input_element_type, filter_element_type,
          head_contraction_mode, tail_contraction_mode, mac_rows_axes, acc_major_mode, fp_ieee_nan_multiplication,
          fxp_shift_rounding_mode)
VL_JSON_FIELD_RULES(DotProductEngine, base::json::defaulted("mac_rows_axes"), base::json::defaulted("acc_major_mode"),
                    base::json::defaulted("fp_ieee_nan_multiplication"),
                    base::json::defaulted("fxp_shift_rounding_mode"))

struct OperationUnit {
  FeedBuffer feed_buffer;
  TensorRegisterFileSequencer tensor_register_file_sequencer;
  DotProductEngine dot_product_engine;
  friend bool operator==(const OperationUnit&, const OperationUnit&) = default;
};
VL_RECORD(OperationUnit, "OperationUnit", feed_buffer, tensor_register_file_sequencer, dot_product_engine)

}  // namespace npu_ir
