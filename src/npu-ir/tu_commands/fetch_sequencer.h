// The fetch sequencer of the tensor unit as the IR stores it: the address sequencer that walks
// the source buffer, the fetch mode (a plain loop, an indirect loop through index lists, table
// lookups, a loop that subtracts zero points), the padding of the last axis, the conversion of
// the fetched values and the choice of the fetch size.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_selector.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir-common/shape/tagged_shape.h"

namespace npu_ir {

// The loop levels an address sequencer runs, outermost first. Every level but the last has
// its size in elements and its stride in bytes; the last is a run of bytes (size in bytes, its
// stride taken over). `innermost_axis_count`: the projection's tail axes the run covers.
struct SequencerEntries {
  std::vector<npu_ir_common::StridedAxis> entries;
  int64_t base_offset = 0;
  uint64_t innermost_axis_count = 0;
  friend bool operator==(const SequencerEntries&, const SequencerEntries&) = default;
};
VL_RECORD(SequencerEntries, "SequencerEntries", entries, base_offset, innermost_axis_count)

// Walks `projection` (in elements) over `source_shape`; the walked data lands with its tail
// aligned to `target_tail_shape_alignment` elements. The projection's innermost axes form the
// target's tail while they run contiguously from stride 1 and their volume is no multiple of
// the alignment; the axes outside them are in-slice axes (sequencer.cpp).
struct Sequencer {
  npu_ir_common::BufferShape source_shape;
  npu_ir_common::ElementType element_type;
  npu_ir_common::StridedAxes projection;
  uint64_t target_tail_shape_alignment = 0;

  // The source's chip, cluster and partitioning parts with the projection's in-slice and tail
  // axes. Errors: an alignment of 0, chip or cluster parts that do not fit the configuration.
  base::Result<npu_ir_common::BufferShape, base::Report> target_shape() const;
  // The loop levels, in which the in-slice axes and the tail axes that `keep` names stay
  // levels of their own; with none kept the tail is one run padded to the alignment. Errors:
  // an alignment of 0, a selector that names no projection axis, a tail axis of size 0, an
  // element type without one width, strides or sizes in bytes beyond 64 bits.
  base::Result<SequencerEntries, base::Report> entries(std::span<const npu_ir_common::AxisSelector> keep) const;

  friend bool operator==(const Sequencer&, const Sequencer&) = default;
  // The fields with the derived target shape after the element type.
  friend bool debug_fmt(base::DebugWriter& writer, const Sequencer& sequencer);
};
VL_RECORD(Sequencer, "Sequencer", source_shape, element_type, projection, target_tail_shape_alignment)

namespace fetch {

// The slice-number bits that are broadcast. Stored as the bare integer.
struct BroadcastBitmap {
  uint64_t value = 0;
  friend bool operator==(const BroadcastBitmap&, const BroadcastBitmap&) = default;
};
VL_TUPLE_RECORD(BroadcastBitmap, "BroadcastBitmap", value)

struct IndirectIndices {
  BroadcastBitmap broadcast_bitmap;
  std::vector<std::vector<uint16_t>> indices_vec;
  friend bool operator==(const IndirectIndices&, const IndirectIndices&) = default;
};
VL_RECORD(IndirectIndices, "IndirectIndices", broadcast_bitmap, indices_vec)

namespace fetch_mode {
struct TensorLoop {
  friend bool operator==(const TensorLoop&, const TensorLoop&) = default;
};
VL_RECORD(TensorLoop, "TensorLoop")
struct IndirectLoop {
  npu_ir_common::AxisTag indirect_axis;
  IndirectIndices indirect_indices;
  friend bool operator==(const IndirectLoop&, const IndirectLoop&) = default;
};
VL_RECORD(IndirectLoop, "IndirectLoop", indirect_axis, indirect_indices)
struct TableLookUp {
  std::vector<uint8_t> table;
  npu_ir_common::ElementType value_type;
  uint64_t table_dup_count = 0;
  friend bool operator==(const TableLookUp&, const TableLookUp&) = default;
};
VL_RECORD(TableLookUp, "TableLookUp", table, value_type, table_dup_count)
struct TensorLoopWithZeropoints {
  npu_ir_common::ElementType output_element_type;
  npu_ir_common::BufferShape zero_points_shape;
  npu_ir_common::IrBuffer zero_points_buffer;
  // Constant data compares by its bytes.
  friend bool operator==(const TensorLoopWithZeropoints& a, const TensorLoopWithZeropoints& b);
};
VL_RECORD(TensorLoopWithZeropoints, "TensorLoopWithZeropoints", output_element_type, zero_points_shape,
          zero_points_buffer)
struct MultipleTableLookUp {
  std::vector<std::vector<uint8_t>> tables;
  npu_ir_common::ElementType value_type;
  npu_ir_common::AxisTag tiled_axis_tag;
  uint64_t table_dup_count = 0;
  friend bool operator==(const MultipleTableLookUp&, const MultipleTableLookUp&) = default;
};
VL_RECORD(MultipleTableLookUp, "MultipleTableLookUp", tables, value_type, tiled_axis_tag, table_dup_count)
}  // namespace fetch_mode

struct FetchMode : std::variant<fetch_mode::TensorLoop, fetch_mode::IndirectLoop, fetch_mode::TableLookUp,
                                fetch_mode::TensorLoopWithZeropoints, fetch_mode::MultipleTableLookUp> {
  using variant::variant;
};

namespace left_padding {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct PadAllValidAxis {
  uint64_t pad_count = 0;
  friend bool operator==(const PadAllValidAxis&, const PadAllValidAxis&) = default;
};
VL_RECORD(PadAllValidAxis, "PadAllValidAxis", pad_count)
struct PadFirstValidAxis {
  uint64_t pad_count = 0;
  friend bool operator==(const PadFirstValidAxis&, const PadFirstValidAxis&) = default;
};
VL_RECORD(PadFirstValidAxis, "PadFirstValidAxis", pad_count)
}  // namespace left_padding

struct LeftPadding : std::variant<left_padding::None, left_padding::PadAllValidAxis, left_padding::PadFirstValidAxis> {
  using variant::variant;
};

namespace right_padding {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct FixedValidCount {
  std::vector<uint64_t> valid_counts;
  friend bool operator==(const FixedValidCount&, const FixedValidCount&) = default;
};
VL_RECORD(FixedValidCount, "FixedValidCount", valid_counts)
struct ValidCountPerAxis {
  std::vector<uint64_t> valid_counts;
  friend bool operator==(const ValidCountPerAxis&, const ValidCountPerAxis&) = default;
};
VL_RECORD(ValidCountPerAxis, "ValidCountPerAxis", valid_counts)
}  // namespace right_padding

struct RightPadding
    : std::variant<right_padding::None, right_padding::FixedValidCount, right_padding::ValidCountPerAxis> {
  using variant::variant;
};

namespace slice_padding {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct LastAxisPad {
  uint32_t pad_value = 0;
  npu_ir_common::AxisTag last_axis;
  std::optional<npu_ir_common::AxisTag> valid_count_axis;
  LeftPadding left_padding;
  RightPadding right_padding;
  bool after_conversion = false;
  friend bool operator==(const LastAxisPad&, const LastAxisPad&) = default;
};
VL_RECORD(LastAxisPad, "LastAxisPad", pad_value, last_axis, valid_count_axis, left_padding, right_padding,
          after_conversion)
}  // namespace slice_padding

struct SlicePadding : std::variant<slice_padding::None, slice_padding::LastAxisPad> {
  using variant::variant;
};

// The padding of the last axis, the same for every slice or one per slice.
namespace padding {
struct AllSlice {
  SlicePadding inner;
  friend bool operator==(const AllSlice&, const AllSlice&) = default;
};
VL_TUPLE_RECORD(AllSlice, "AllSlice", inner)
struct PerSlice {
  std::vector<SlicePadding> inner;
  friend bool operator==(const PerSlice&, const PerSlice&) = default;
};
VL_TUPLE_RECORD(PerSlice, "PerSlice", inner)
}  // namespace padding

struct Padding : std::variant<padding::AllSlice, padding::PerSlice> {
  using variant::variant;
};

namespace zero_point {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Static {
  int32_t value = 0;
  friend bool operator==(const Static&, const Static&) = default;
};
VL_TUPLE_RECORD(Static, "Static", value)
// The zero points come from a tensor buffer.
struct Dynamic {
  friend bool operator==(const Dynamic&, const Dynamic&) = default;
};
VL_RECORD(Dynamic, "Dynamic")
}  // namespace zero_point

struct ZeroPoint : std::variant<zero_point::None, zero_point::Static, zero_point::Dynamic> {
  using variant::variant;
};

namespace conversion {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct DequantizePerTensor {
  ZeroPoint zero_point;
  npu_ir_common::ElementType element_type;
  friend bool operator==(const DequantizePerTensor&, const DequantizePerTensor&) = default;
};
VL_RECORD(DequantizePerTensor, "DequantizePerTensor", zero_point, element_type)
struct DequantizePerAxis {
  npu_ir_common::ElementType element_type;
  npu_ir_common::AxisTag axis;
  friend bool operator==(const DequantizePerAxis&, const DequantizePerAxis&) = default;
};
VL_RECORD(DequantizePerAxis, "DequantizePerAxis", element_type, axis)
}  // namespace conversion

struct FetchConversion
    : std::variant<conversion::None, conversion::DequantizePerTensor, conversion::DequantizePerAxis> {
  using variant::variant;
};

namespace fetch_size_mode {
struct PreserveTailAlignmentAndFetchDummy {
  friend bool operator==(const PreserveTailAlignmentAndFetchDummy&,
                         const PreserveTailAlignmentAndFetchDummy&) = default;
};
VL_RECORD(PreserveTailAlignmentAndFetchDummy, "PreserveTailAlignmentAndFetchDummy")
struct TargetTailAlignment {
  uint64_t alignment = 0;
  friend bool operator==(const TargetTailAlignment&, const TargetTailAlignment&) = default;
};
VL_RECORD(TargetTailAlignment, "TargetTailAlignment", alignment)
struct PreserveValidFlits {
  std::optional<uint64_t> target_tail_volume;
  friend bool operator==(const PreserveValidFlits&, const PreserveValidFlits&) = default;
};
VL_RECORD(PreserveValidFlits, "PreserveValidFlits", target_tail_volume)
struct CustomFetchSize {
  uint64_t fetch_size = 0;
  friend bool operator==(const CustomFetchSize&, const CustomFetchSize&) = default;
};
VL_RECORD(CustomFetchSize, "CustomFetchSize", fetch_size)
}  // namespace fetch_size_mode

struct FetchSizeMode
    : std::variant<fetch_size_mode::PreserveTailAlignmentAndFetchDummy, fetch_size_mode::TargetTailAlignment,
                   fetch_size_mode::PreserveValidFlits, fetch_size_mode::CustomFetchSize> {
  using variant::variant;
};

}  // namespace fetch

// Left out, "padding" is no padding for every slice, "conversion" none, "interleave" false,
// "fetch_size_mode" PreserveValidFlits without a target tail volume and "is_main_context" true;
// "custom_bases" and "output_partitioning_shape" may be left out or null. `unverified` is not
// stored: a record read is verified, one being built is unverified until its last check
// (fetch_build.h), and while it is set the checks pass at once (fetch_checks.h).
struct FetchSequencer {
  Sequencer sequencer;
  std::optional<npu_ir_common::IrBuffer> buffer;
  fetch::FetchMode fetch_mode;
  fetch::Padding padding;
  fetch::FetchConversion conversion;
  bool interleave = false;
  std::optional<std::vector<int64_t>> custom_bases;
  std::optional<npu_ir_common::TaggedShape> output_partitioning_shape;
  fetch::FetchSizeMode fetch_size_mode = fetch::fetch_size_mode::PreserveValidFlits{};
  bool is_main_context = true;
  bool unverified = false;
  // Copies, moves and destruction, and the generic reading and rendering, are compiled once
  // (fetch_sequencer.cpp, fetch_sequencer_read.cpp).
  FetchSequencer();
  FetchSequencer(const FetchSequencer& other);
  FetchSequencer(FetchSequencer&& other) noexcept;
  FetchSequencer& operator=(const FetchSequencer& other);
  FetchSequencer& operator=(FetchSequencer&& other) noexcept;
  ~FetchSequencer();
  // Constant data compares by its bytes.
  friend bool operator==(const FetchSequencer& a, const FetchSequencer& b);
  friend bool debug_fmt(base::DebugWriter& writer, const FetchSequencer& value);
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                             base::json::Tag<FetchSequencer>, FetchSequencer& fetch);
};
VL_RECORD(FetchSequencer, "FetchSequencer", sequencer, buffer, fetch_mode, padding, conversion, interleave,
          custom_bases, output_partitioning_shape, fetch_size_mode, is_main_context)
VL_JSON_FIELD_RULES(FetchSequencer, base::json::defaulted("padding"), base::json::defaulted("conversion"),
                    base::json::defaulted("interleave"), base::json::defaulted("custom_bases"),
                    base::json::defaulted("output_partitioning_shape"), base::json::defaulted("fetch_size_mode"),
                    base::json::defaulted("is_main_context"))

}  // namespace npu_ir
