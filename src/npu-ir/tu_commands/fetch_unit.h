// The fetch stage of a tensor-unit command as the IR stores it: the fetch network that carries
// the fetched data to the later stages, the multi-shape form of the fetch sequencer, the choice
// between the two forms of a fetch sequencer, and the fetch unit that pairs a sequencer with a
// network.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"

namespace npu_ir {

struct FetchNetworkInputShape {
  npu_ir_common::MultiShape shape;
  friend bool operator==(const FetchNetworkInputShape&, const FetchNetworkInputShape&) = default;
};
VL_RECORD(FetchNetworkInputShape, "FetchNetworkInputShape", shape)

// Carries fetched packets to the register files, reordering and broadcasting them by
// `broadcast_kind` on the way.
struct FetchNetwork {
  npu_ir_common::MultiShape input_shape;
  FetchNetworkInputShape packed_input_shape;
  npu_ir_common::ElementType element_type;
  uint64_t num_channels = 0;
  npu_ir_common::BroadcastKind broadcast_kind;
  uint64_t packet_volume = 0;
  uint64_t flit_aligned_packet_volume = 0;
  npu_ir_common::MultiShape broadcasted_shape;
  npu_ir_common::MultiShape output_shape;
  bool auto_merge = false;
  friend bool operator==(const FetchNetwork&, const FetchNetwork&) = default;
  // Four lines: the broadcast kind and element type, then the input, broadcast and output
  // shapes, the last with the channel count and the flit length.
  friend fmt::appender format_display(fmt::appender out, const FetchNetwork& network);
  // "FetchNetwork" with the shapes, the flit length, the element type, the packet in SRAM
  // words (its error in angle brackets when it has none) and the broadcast kind.
  friend bool debug_fmt(base::DebugWriter& writer, const FetchNetwork& network);
};
VL_RECORD(FetchNetwork, "FetchNetwork", input_shape, packed_input_shape, element_type, num_channels, broadcast_kind,
          packet_volume, flit_aligned_packet_volume, broadcasted_shape, output_shape, auto_merge)

namespace zero_point_info {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct DequantizePerTensor {
  fetch::ZeroPoint zero_point;
  friend bool operator==(const DequantizePerTensor&, const DequantizePerTensor&) = default;
};
VL_RECORD(DequantizePerTensor, "DequantizePerTensor", zero_point)
// Stored with at least two zero points; those after the second are ignored.
struct DequantizePerAxis {
  std::pair<fetch::ZeroPoint, fetch::ZeroPoint> zero_points;
  npu_ir_common::AxisTag axis;
  friend bool operator==(const DequantizePerAxis&, const DequantizePerAxis&) = default;
};
VL_RECORD(DequantizePerAxis, "DequantizePerAxis", zero_points, axis)
}  // namespace zero_point_info

// The zero points subtracted on the way through a multi-shape fetch.
struct ZeroPointInfo
    : std::variant<zero_point_info::None, zero_point_info::DequantizePerTensor, zero_point_info::DequantizePerAxis> {
  using variant::variant;
};

struct FetchModeWithElementType {
  npu_ir_common::ElementType input_element_type;
  npu_ir_common::ElementType output_element_type;
  ZeroPointInfo zero_point_info;
  fetch::FetchMode fetch_mode;
  friend bool operator==(const FetchModeWithElementType&, const FetchModeWithElementType&) = default;
};
VL_RECORD(FetchModeWithElementType, "FetchModeWithElementType", input_element_type, output_element_type,
          zero_point_info, fetch_mode)

// A fetch described by the placements of what it reads and of what it delivers. "fetch_size"
// must be present (null: the default size); "custom_bases" may be left out or null; a
// left-out "is_main_context" is false.
struct MultiShapeFetchSequencer {
  npu_ir_common::MultiShape input_shape;
  npu_ir_common::MultiShape output_shape;
  npu_ir_common::StridedAxes projection;
  FetchModeWithElementType fetch_mode_with_element_type;
  fetch::Padding padding;
  std::optional<uint64_t> fetch_size;
  std::vector<npu_ir_common::AxisTagLabel> aliases_to_preserve;
  std::optional<std::vector<int64_t>> custom_bases;
  bool is_main_context = false;
  friend bool operator==(const MultiShapeFetchSequencer&, const MultiShapeFetchSequencer&) = default;
  // The shapes, the element types by name, the projection, the effective fetch size (its error
  // in angle brackets when it has none), the padding and the custom bases.
  friend bool debug_fmt(base::DebugWriter& writer, const MultiShapeFetchSequencer& fetch);
};
VL_RECORD(MultiShapeFetchSequencer, "MultiShapeFetchSequencer", input_shape, output_shape, projection,
          fetch_mode_with_element_type, padding, fetch_size, aliases_to_preserve, custom_bases, is_main_context)
VL_JSON_FIELD_RULES(MultiShapeFetchSequencer, base::json::defaulted("custom_bases"),
                    base::json::defaulted("is_main_context"))

namespace fetch_sequencer_common {
struct Base {
  FetchSequencer inner;
  friend bool operator==(const Base&, const Base&) = default;
};
VL_TUPLE_RECORD(Base, "Base", inner)
struct Multi {
  MultiShapeFetchSequencer inner;
  friend bool operator==(const Multi&, const Multi&) = default;
};
VL_TUPLE_RECORD(Multi, "Multi", inner)
}  // namespace fetch_sequencer_common

// The fetch sequencer of a fetch unit, in the single-shape or the multi-shape form.
// Its copies, moves and destruction, reading, rendering and equality are compiled once
// (fetch_sequencer.cpp, fetch_sequencer_read.cpp).
struct FetchSequencerCommon : std::variant<fetch_sequencer_common::Base, fetch_sequencer_common::Multi> {
  using variant::variant;
  FetchSequencerCommon();
  FetchSequencerCommon(const FetchSequencerCommon& other);
  FetchSequencerCommon(FetchSequencerCommon&& other) noexcept(std::is_nothrow_move_constructible_v<variant>);
  FetchSequencerCommon& operator=(const FetchSequencerCommon& other);
  FetchSequencerCommon& operator=(FetchSequencerCommon&& other) noexcept(std::is_nothrow_move_assignable_v<variant>);
  ~FetchSequencerCommon();
  friend bool operator==(const FetchSequencerCommon& a, const FetchSequencerCommon& b);
  friend std::optional<base::json::ReadError> read_json_into(const base::json::Value& value,
                                                             base::json::Tag<FetchSequencerCommon>,
                                                             FetchSequencerCommon& fetch);
  // The rendering hook is defined here, hidden, so that where the rendering is instantiated it
  // is no candidate for the forms, which convert to a fetch sequencer.
  friend bool debug_fmt(base::DebugWriter& writer, const FetchSequencerCommon& fetch) {
    return render_rules(writer, fetch);
  }
  static bool render_rules(base::DebugWriter& writer, const FetchSequencerCommon& fetch);
};

struct FetchUnit {
  FetchSequencerCommon fetch_sequencer;
  FetchNetwork fetch_network;
  friend bool operator==(const FetchUnit&, const FetchUnit&) = default;
};
VL_RECORD(FetchUnit, "FetchUnit", fetch_sequencer, fetch_network)

}  // namespace npu_ir
