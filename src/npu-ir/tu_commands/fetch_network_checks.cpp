/*
 * Decides whether a derived fetch network can be run, and answers size and layout questions about
 * it. The entry is check: it measures the packet through words_per_packet, then picks the rules by
 * the broadcast kind. The rules for a custom broadcast compare strides, found by laying both sides
 * out as single Partitioning classes and matching one against the other. The buffer shapes and the
 * projection work on copies, so the network stays as it is. The first failure is handed to the
 * caller as a Report.
 */
#include "npu-ir/tu_commands/fetch_network_checks.h"

#include <fmt/format.h>

#include <bit>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/arith.h"
#include "npu-config/global_config.h"
#include "npu-config/hardware_limit_errors.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/stream_pack_options.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/strided_axes.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/packed_axis.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using NetworkCheck = base::Result<void, base::Report>;

NetworkCheck network_fault(std::string message) { return base::unexpected(base::Report(std::move(message))); }

// Must equal the label the derivation packs the packet under, since check_custom_broadcast tells
// the packet from the other in-slice axes by this alias alone.
constexpr std::string_view kPacketLabel = "fn_packet";

// A shape of one Partitioning class holding the axes, their packs filed from `packing`.
base::Result<MultiShape, base::Report> partitioning_of(std::span<const MultiShapeAxis> axes, const MultiShape& source) {
  MultiShape shape = MultiShape::from_class_axes({{AxisClass::Partitioning, {}}});
  VL_TRY(shape.set_class_axes(0, AxisClass::Partitioning, {axes.begin(), axes.end()}, &source.packing.map));
  return shape;
}

// The groups of the stream's axes found in the memory's, each with the stride it was found at
// (0: not found there).
base::Result<npu_ir_common::StridedAxes, base::Report> matched_groups(const MultiShape& memory,
                                                                      std::span<const MultiShapeAxis> stream,
                                                                      const MultiShape& stream_source) {
  if (stream.empty()) return npu_ir_common::StridedAxes{};
  const MultiShape stream_side = VL_TRY(partitioning_of(stream, stream_source));
  return MultiShape::stream_pack_class(memory, stream_side, AxisClass::Partitioning, 1);
}

// Three rules in turn: the target's axes are powers of two that multiply to num_slices, the
// in-slice broadcast axes follow the input's partitioning, and the target's axes are either
// broadcast or taken from that partitioning.
NetworkCheck check_custom_broadcast(const MultiShape& input, const npu_ir_common::CustomBroadcast& kind) {
  const MultiShape& target = kind.target_partitioning_shape;
  uint64_t volume = 1;
  for (const npu_ir_common::ClassEntry& entry : target.shape) {
    for (const MultiShapeAxis& axis : entry.axes) {
      if (!std::has_single_bit(axis.volume())) {
        return network_fault(
            "Condition failed: `target_partitioning_shape.iter_axes().all(|axis|\naxis.size().is_power_of_two())`");
      }
      // A product past 64 bits becomes 0 and stays 0 through the remaining factors, so it cannot
      // wrap round to a value that happens to match num_slices.
      volume = base::checked_mul(volume, axis.volume()).value_or(0);
    }
  }
  if (volume != npu_config::global_config().num_slices) {
    return network_fault(
        "Condition failed: `target_partitioning_shape.iter_axes().map(|axis|\naxis.size()).product::<usize>() == "
        "global_config().num_slices()`");
  }

  const MultiShape input_partitioning = VL_TRY(partitioning_of(input.axes_of_class(AxisClass::Partitioning), input));
  const MultiShape& broadcast = kind.in_slice_broadcast_axes;
  // Only the partitioning axes act as memory here, so an axis found nowhere but in the input's
  // in-slice class gets stride 0 and is refused.
  const npu_ir_common::StridedAxes slice_groups =
      VL_TRY(matched_groups(input_partitioning, broadcast.axes_of_class(AxisClass::InSlice), broadcast));
  for (std::size_t k = 0; k < slice_groups.axes.size(); ++k) {
    if (slice_groups.axes[k].stride == 0) {
      return network_fault("in_slice_broadcast_axes should all come from input_partitioning_shape");
    }
    // Strides must not grow from one group to the next: 8, 4, 1 passes, while 4, 8 fails at the
    // second group.
    if (k > 0 && slice_groups.axes[k].stride > slice_groups.axes[k - 1].stride) {
      return network_fault("in_slice_broadcast_axes should be in the same order of input partitioning axis");
    }
  }

  // This second memory puts the in-slice axes inside the partitioning ones. A partitioning axis
  // then sits at a multiple of the in-slice volume, which is what the last loop tests.
  std::vector<MultiShapeAxis> memory_axes(input.axes_of_class(AxisClass::Partitioning).begin(),
                                          input.axes_of_class(AxisClass::Partitioning).end());
  uint64_t in_slice_volume = 1;
  for (const MultiShapeAxis& axis : input.axes_of_class(AxisClass::InSlice)) {
    // The packet is left out of both the memory and the volume, so the strides count packets
    // rather than elements.
    if (axis.has_alias(kPacketLabel, false)) continue;
    memory_axes.push_back(axis);
    in_slice_volume = base::checked_mul(in_slice_volume, axis.volume()).value_or(0);
  }
  // Reached for an axis of volume 0 and for a product past 64 bits; it also keeps the remainder
  // below from dividing by 0.
  if (in_slice_volume == 0) {
    return network_fault("the in-slice axes outside the packet of a custom broadcast's input hold no element");
  }
  const MultiShape memory = VL_TRY(partitioning_of(memory_axes, input));
  const npu_ir_common::StridedAxes target_groups =
      VL_TRY(matched_groups(memory, target.axes_of_class(AxisClass::Partitioning), target));
  for (const npu_ir_common::StridedAxis& group : target_groups.axes) {
    // With an in-slice volume of 8, stride 16 belongs to the partitioning and passes, stride 0 is
    // a broadcast and passes, and stride 4 points into the slice and is refused.
    if (group.stride != 0 && static_cast<uint64_t>(group.stride) % in_slice_volume != 0) {
      return network_fault(
          "target partitioning shape should be either broadcast or come from input partitioning shape (do not "
          "allow InterTranspose)");
    }
  }
  return {};
}

// The axes are listed from the largest stride down, and each must end where the one before it
// starts, so together they cover one unbroken stride range.
NetworkCheck check_custom_dim1_broadcast(const npu_ir_common::CustomDim1Broadcast& kind) {
  const std::vector<npu_ir_common::CustomBroadcastAxisInfo>& axes = kind.broadcast_axes;
  if (axes.empty()) return network_fault("CustomDim1Broadcast should have at least one axis");
  for (std::size_t k = 1; k < axes.size(); ++k) {
    // Strides 8 and 2 with sizes 2 and 4 pass, since 2 * 4 is 8. An overflowing product is an
    // empty optional, which equals no stride and so fails too.
    if (base::checked_mul(axes[k].class_stride, axes[k].size) != axes[k - 1].class_stride) {
      return network_fault("CustomDim1Broadcast should have consecutive axes");
    }
  }
  for (const npu_ir_common::CustomBroadcastAxisInfo& axis : axes) {
    if (!std::has_single_bit(axis.size)) {
      return network_fault("Condition failed: `broadcast_axes.iter().all(|axis| axis.size.is_power_of_two())`");
    }
  }
  return {};
}

}  // namespace

base::Result<uint64_t, base::Report> words_per_packet(const FetchNetwork& network) {
  const uint64_t bits = network.element_type.codegen_bits();
  // Two 4-bit elements share a byte and an odd one takes a byte of its own: 5 elements give 5 - 2
  // = 3 bytes. Subtracting the half rounds up without the overflow that adding 1 first could
  // cause.
  const std::optional<uint64_t> bytes = bits == 4
                                            ? std::optional<uint64_t>(network.packet_volume - network.packet_volume / 2)
                                            : base::checked_mul(network.packet_volume, bits / 8);
  if (!bytes) {
    return base::unexpected(
        base::Report(fmt::format("a packet of {} elements passes 64 bits of bytes", network.packet_volume)));
  }
  const uint64_t width = npu_config::global_config().sram_access_width;
  if (width == 0) return base::unexpected(base::Report("sram_access_width of the configuration is 0"));
  if (*bytes % width != 0) {
    return base::unexpected(base::Report("aligned_tail_shape_volume should be multiples of sram_access_width"));
  }
  const uint64_t words = *bytes / width;
  // A packet of 0 bytes passes the remainder test above and is caught only here.
  if (words == 0 || words > 65535) {
    return base::unexpected(base::Report(npu_config::UnsupportedBroadcastKind{words}));
  }
  return words;
}

base::Result<uint64_t, base::Report> flit_size_in_bytes(uint64_t channels) {
  const uint64_t width = npu_config::global_config().fetch_network_width;
  const std::optional<uint64_t> bytes = base::checked_mul(channels, width);
  if (!bytes) return base::unexpected(base::Report(fmt::format("a flit over {} channels passes 64 bits", channels)));
  return *bytes;
}

base::Result<uint64_t, base::Report> flit_length(const FetchNetwork& network) {
  const uint64_t per_channel =
      network.element_type.codegen_length_from_bytes(npu_config::global_config().fetch_network_width);
  const std::optional<uint64_t> elements = base::checked_mul(per_channel, network.num_channels);
  if (!elements) {
    return base::unexpected(
        base::Report(fmt::format("a flit over {} channels passes 64 bits of elements", network.num_channels)));
  }
  return *elements;
}

base::Result<void, base::Report> check(const FetchNetwork& network) {
  VL_TRY(words_per_packet(network));
  const npu_ir_common::BroadcastKind& kind = network.broadcast_kind;
  if (const auto* custom = std::get_if<npu_ir_common::CustomBroadcast>(&kind)) {
    return check_custom_broadcast(network.input_shape, *custom);
  }
  if (const auto* custom = std::get_if<npu_ir_common::CustomDim1Broadcast>(&kind)) {
    return check_custom_dim1_broadcast(*custom);
  }
  return check_dim1_shift(kind, network.packed_input_shape.shape);
}

// The derivation calls this too, before it subtracts 1 from DIM1, so a shift that is too small
// fails there before an axis is cut.
base::Result<void, base::Report> check_dim1_shift(const npu_ir_common::BroadcastKind& kind,
                                                  const npu_ir_common::MultiShape& packed_input) {
  const bool leftward = std::holds_alternative<npu_ir_common::Dim1LeftwardBroadcast>(kind);
  if (!leftward && !std::holds_alternative<npu_ir_common::Dim1RightwardBroadcast>(kind)) return {};
  // A shift keeps DIM1 - 1 elements, which must be more than one.
  const uint64_t dim1 = VL_TRY(PackedAxis{PackedAxis::Kind::DIM1}.size_in(packed_input));
  // A DIM1 of 3 keeps 2 elements and passes; a DIM1 of 2 would keep 1 and fails.
  if (dim1 > 2) return {};
  if (leftward) {
    return network_fault("This is not HW restriction. BufferShape cannot express non-2's power axis with size 1");
  }
  return network_fault(
      fmt::format("Dim1Rightward keeps DIM1 - 1 elements and needs a DIM1 of more than 2, not {}", dim1));
}

base::Result<npu_ir_common::BufferShape, base::Report> input_buffer_shape(const FetchNetwork& network) {
  MultiShape input = network.input_shape;
  input.tail_alignment = network.packet_volume;
  return std::move(input).to_buffer_shape();
}

base::Result<npu_ir_common::BufferShape, base::Report> output_buffer_shape(const FetchNetwork& network) {
  MultiShape output = network.output_shape;
  output.tail_alignment = network.flit_aligned_packet_volume;
  npu_ir_common::BufferShape buffer = VL_TRY(std::move(output).to_buffer_shape());
  // The conversion needs the padded packet as its tail, but the buffer is to carry the flit: with
  // a flit of 32 and a packet padded to 64, it converts at 64 and ends with 32.
  buffer.tail_shape_alignment = network.output_shape.tail_alignment;
  return buffer;
}

base::Result<npu_ir_common::StridedAxes, base::Report> projection(const FetchNetwork& network, bool of_output) {
  if (std::holds_alternative<npu_ir_common::Dim1LeftwardBroadcast>(network.broadcast_kind) ||
      std::holds_alternative<npu_ir_common::Dim1RightwardBroadcast>(network.broadcast_kind)) {
    return base::unexpected(base::Report("not implemented"));
  }
  MultiShape input = network.input_shape;
  MultiShape broadcasted = network.broadcasted_shape;
  MultiShape output = network.output_shape;
  VL_TRY(input.normalize());
  VL_TRY(broadcasted.normalize());
  VL_TRY(output.normalize());
  const MultiShape& stream = of_output ? output : broadcasted;
  // The options are computed from the normalised input before stream_pack consumes it, so this
  // cannot follow the move.
  const npu_ir_common::StreamPackOptions options = VL_TRY(input.project_axes(stream, false, 1));
  return MultiShape::stream_pack(std::move(input), stream, options);
}

}  // namespace npu_ir
