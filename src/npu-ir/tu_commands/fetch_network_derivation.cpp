/*
 * Builds a fetch network from a buffer shape and a broadcast kind, as a chain of shapes.
 * make_fetch_network labels the packet in the input, pack_input_shape groups the axes around it
 * for the kinds that need it, derive_broadcasted_shape rearranges or replaces axes as the kind
 * asks, and derive_output_shape pads the packet to whole flits. The steps fill one shared
 * FetchNetwork and read what earlier ones stored, so their order is fixed. The packet's label
 * links them and is dissolved only in the output shape.
 */
#include "npu-ir/tu_commands/fetch_network_derivation.h"

#include <fmt/format.h>

#include <bit>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_label_packing.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/packed_axis.h"

namespace npu_ir {
namespace {

using npu_ir_common::AxisClass;
using npu_ir_common::AxisTagLabel;
using npu_ir_common::BroadcastKind;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using Kind = PackedAxis::Kind;
using Derived = base::Result<void, base::Report>;

constexpr char kDerivationTarget[] = "npu_ir::tu_commands::fetch_network";

constexpr std::string_view kPacketAxis = "fn_packet";
constexpr std::string_view kCustomAxisLabel = "custom_br_axis";

base::Report invalid_kind(const BroadcastKind& kind) {
  return base::Report(fmt::format("Invalid BroadcastKind: {}", base::debug_string(kind)));
}

// Gathers the axes of one class between two strides under a single label: strides 4 to 32 become
// one axis of volume 8.
Derived pack(MultiShape& shape, AxisClass axis_class, uint64_t base_stride, uint64_t limit_stride,
             std::string_view label) {
  VL_TRY(npu_ir_common::pack_stride_range(shape, axis_class, base_stride, limit_stride,
                                          AxisTagLabel::owned(std::string(label))));
  return {};
}

// The volumes a packed kind groups: DIM0 and DIM1, and the chunk of the packet's neighbours
// (none for the kinds without one).
struct GroupVolumes {
  uint64_t dim0 = 0;
  uint64_t dim1 = 0;
  std::optional<uint64_t> chunk;
  bool inter_transpose = false;
};

std::optional<GroupVolumes> group_volumes(const BroadcastKind& kind) {
  return std::visit(
      [](const auto& k) -> std::optional<GroupVolumes> {
        using K = std::decay_t<decltype(k)>;
        // The order of the branches matters. InterTransposeBroadcast would also match the second
        // one and lose its flag, and a kind with a chunk would also match the third and lose the
        // chunk.
        if constexpr (std::is_same_v<K, npu_ir_common::InterTransposeBroadcast>) {
          return GroupVolumes{k.dim0_volume, k.dim1_volume, k.dim0_chunk_volume, true};
        } else if constexpr (requires {
                               k.dim0_chunk_volume;
                               k.dim0_volume;
                             }) {
          return GroupVolumes{k.dim0_volume, k.dim1_volume, k.dim0_chunk_volume, false};
        } else if constexpr (requires { k.dim0_volume; }) {
          return GroupVolumes{k.dim0_volume, k.dim1_volume, std::nullopt, false};
        } else {
          return std::nullopt;
        }
      },
      static_cast<const BroadcastKind::variant&>(kind));
}

std::optional<uint64_t> product(std::initializer_list<uint64_t> factors) {
  uint64_t result = 1;
  for (const uint64_t factor : factors) {
    const std::optional<uint64_t> next = base::checked_mul(result, factor);
    if (!next) return std::nullopt;
    result = *next;
  }
  return result;
}

// The broadcasted shape of a kind that rearranges packed axes: the listed axes, resolved in
// the packed input, become the Partitioning and InSlice classes (the packet innermost), and
// their labels are dissolved again.
base::Result<MultiShape, base::Report> arrange_packed_axes(const MultiShape& packed,
                                                           const std::vector<PackedAxis>& partitioning,
                                                           const std::vector<PackedAxis>& in_slice) {
  const MultiShapeAxis packet = *VL_TRY(packed.find_axis_with_alias(AxisClass::InSlice, kPacketAxis)).axis;
  std::vector<MultiShapeAxis> partitioning_axes;
  // Axes are looked up in the untouched packed shape, so DIM1 can move from the partitioning into
  // the slice, and a tile of it can stand in one list while DIM1 itself is in the other.
  for (const PackedAxis& axis : partitioning) partitioning_axes.push_back(VL_TRY(axis.to_axis(packed)));
  std::vector<MultiShapeAxis> in_slice_axes;
  for (const PackedAxis& axis : in_slice) in_slice_axes.push_back(VL_TRY(axis.to_axis(packed)));
  in_slice_axes.push_back(packet);

  // The copy brings along the packs needed to dissolve the labels below. The packet's label is
  // left in place, because derive_output_shape still has to find the packet by it.
  MultiShape arranged = packed;
  *VL_TRY(arranged.class_axes_mut(AxisClass::Partitioning)) = std::move(partitioning_axes);
  *VL_TRY(arranged.class_axes_mut(AxisClass::InSlice)) = std::move(in_slice_axes);
  for (const PackedAxis& axis : partitioning) {
    VL_TRY(npu_ir_common::unpack_label(arranged, AxisClass::Partitioning, axis.label()));
  }
  for (const PackedAxis& axis : in_slice) {
    VL_TRY(npu_ir_common::unpack_label(arranged, AxisClass::InSlice, axis.label()));
  }
  return arranged;
}

// DIM1 narrowed by one element: leftward its first element is dropped and the rest padded to
// a power of two, rightward its last element is dropped and one element of padding goes before.
base::Result<MultiShape, base::Report> shifted_dim1(const FetchNetwork& network, bool leftward) {
  const MultiShape& packed = network.packed_input_shape.shape;
  // Comes before the subtraction: it refuses a DIM1 of 2 or less, so kept is at least 2 and cannot
  // wrap below 0.
  VL_TRY(check_dim1_shift(network.broadcast_kind, packed));
  const uint64_t kept = VL_TRY(PackedAxis(Kind::DIM1).size_in(packed)) - 1;
  MultiShape shifted = packed;
  const std::size_t position =
      VL_TRY(shifted.find_axis_with_alias(AxisClass::Partitioning, PackedAxis(Kind::DIM1).label())).position;
  MultiShapeAxis& dim1 = (*VL_TRY(shifted.class_axes_mut(AxisClass::Partitioning)))[position];
  // With a DIM1 of 8, leftward keeps elements 1 to 7 and pads behind them to 8, while rightward
  // keeps 0 to 6 and pads one in front. With a DIM1 of 5, leftward keeps 4, already a power of
  // two, and adds no padding.
  VL_TRY(dim1.slice(&shifted.packing, leftward ? 1 : 0, kept));
  if (leftward) {
    dim1.align_volume(std::bit_ceil(kept));
  } else {
    dim1.pad_left(1);
  }
  return shifted;
}

// Each group of partitioning axes becomes a tile axis of its size; a group copying more than
// its first element has those elements inserted just outside the packet.
base::Result<MultiShape, base::Report> custom_dim1_broadcasted(const MultiShape& input,
                                                               const npu_ir_common::CustomDim1Broadcast& kind) {
  if (kind.dim0_chunk_volume > 1) return base::unexpected(base::Report("not yet implemented"));
  MultiShape shape = input;
  for (const npu_ir_common::CustomBroadcastAxisInfo& group : kind.broadcast_axes) {
    // The group covers the strides from class_stride up to this limit: stride 2 and size 4 give 2
    // to 8, an axis of volume 4.
    const std::optional<uint64_t> limit = base::checked_mul(group.class_stride, group.size);
    if (!limit) {
      return base::unexpected(
          base::Report(fmt::format("the custom broadcast group {} passes 64 bits", base::debug_string(group))));
    }
    VL_TRY(pack(shape, AxisClass::Partitioning, group.class_stride, *limit, kCustomAxisLabel));
    const std::size_t position = VL_TRY(shape.find_axis_with_alias(AxisClass::Partitioning, kCustomAxisLabel)).position;
    MultiShapeAxis& packed = (*VL_TRY(shape.class_axes_mut(AxisClass::Partitioning)))[position];
    // Copied first, because the next statement overwrites the axis in place while its tag and
    // volume are still needed. The tile takes over that volume, so the partitioning keeps its
    // size.
    MultiShapeAxis copied = packed;
    packed = MultiShapeAxis::new_axis(
        npu_ir_common::TileKind{},
        npu_ir_common::AxisTag::label_stride(AxisTagLabel::owned(fmt::format("{}", copied.tag())), 1), 0,
        copied.volume());
    // A slice_size of 1 adds nothing to the slice. Otherwise the copy goes in at the packet's
    // position and pushes the packet inward; the next group then lands between this one and the
    // packet, so the groups keep their order.
    if (group.slice_size != 1) {
      VL_TRY(copied.slice(&shape.packing, 0, group.slice_size));
      const std::size_t packet = VL_TRY(shape.find_axis_with_alias(AxisClass::InSlice, kPacketAxis)).position;
      VL_TRY(shape.insert_axis(AxisClass::InSlice, packet, std::move(copied)));
    }
    // The next group is packed under the same label, so it has to be gone from the partitioning by
    // then.
    VL_TRY(npu_ir_common::unpack_label(shape, AxisClass::Partitioning, kCustomAxisLabel));
  }
  return shape;
}

std::size_t class_position(const MultiShape& shape, AxisClass axis_class) {
  const std::vector<AxisClass> classes = shape.classes();
  std::size_t position = 0;
  while (position < classes.size() && classes[position] != axis_class) ++position;
  return position;
}

// The partitioning replaced by the target's, the given in-slice axes inserted just outside the
// packet.
base::Result<MultiShape, base::Report> custom_broadcasted(const MultiShape& input,
                                                          const npu_ir_common::CustomBroadcast& kind) {
  MultiShape shape = input;
  VL_TRY(shape.class_axes_mut(AxisClass::Partitioning));
  VL_TRY(shape.copy_class_from(class_position(shape, AxisClass::Partitioning), AxisClass::Partitioning,
                               kind.target_partitioning_shape));
  const std::size_t packet = VL_TRY(shape.find_axis_with_alias(AxisClass::InSlice, kPacketAxis)).position;
  // This is a view into shape, so the new list is built in full before set_class_axes replaces the
  // axes. The inserted axes come from another shape, whose packing map is passed with them.
  const std::span<const MultiShapeAxis> own = shape.axes_of_class(AxisClass::InSlice);
  const std::span<const MultiShapeAxis> inserted = kind.in_slice_broadcast_axes.axes_of_class(AxisClass::InSlice);
  std::vector<MultiShapeAxis> in_slice(own.begin(), own.begin() + static_cast<std::ptrdiff_t>(packet));
  in_slice.insert(in_slice.end(), inserted.begin(), inserted.end());
  in_slice.insert(in_slice.end(), own.begin() + static_cast<std::ptrdiff_t>(packet), own.end());
  VL_TRY(shape.set_class_axes(class_position(shape, AxisClass::InSlice), AxisClass::InSlice, std::move(in_slice),
                              &kind.in_slice_broadcast_axes.packing.map));
  return shape;
}

PackedAxis tiled(std::vector<PackedAxis> axes, const std::optional<AxisTagLabel>& label) {
  return PackedAxis::tiled_of(std::move(axes), label);
}

}  // namespace

MultiShape logged_packed_shape(MultiShape shape) {
  VL_DEBUG(kDerivationTarget, "input_shape with fn_alias: {}", shape);
  return shape;
}

// Take an inter-transpose with DIM0 4, DIM1 8, chunk 2 and a packet of 32, on an input of 64
// partitions and 1024 in-slice elements. DIM0 gets strides 1 to 4, DIM1 4 to 32 and DIM2 32 to 64.
// In the slice, InSliceDIM0Chunk gets 32 to 64, InSliceDIM1Chunk 64 to 512 and InSliceHead 512 to
// 1024.
base::Result<MultiShape, base::Report> pack_input_shape(MultiShape shape, const BroadcastKind& kind) {
  const std::optional<GroupVolumes> groups = group_volumes(kind);
  if (!groups) return logged_packed_shape(std::move(shape));
  const uint64_t d0 = groups->dim0;
  const uint64_t d1 = groups->dim1;
  const std::optional<uint64_t> dims = product({d0, d1});
  // A product of 0 would make the remainder and the size test below meaningless. A kind without a
  // chunk passes, since an empty optional does not equal 0.
  if (!dims || *dims == 0 || groups->chunk == uint64_t{0}) return base::unexpected(invalid_kind(kind));
  const uint64_t packet = VL_TRY(shape.find_axis_with_alias(AxisClass::InSlice, kPacketAxis)).axis->volume();
  const std::optional<uint64_t> chunk = groups->chunk ? product({*groups->chunk, packet}) : packet;
  // An overflow in either product leaves this empty, and the test below refuses it along with
  // groups too large for the input.
  const std::optional<uint64_t> outer = groups->inter_transpose && chunk ? product({d1, *chunk}) : chunk;
  const uint64_t partitioning = VL_TRY(shape.volume_of_classes(AxisClass::Partitioning));
  const uint64_t in_slice = VL_TRY(shape.in_slice_volume());
  // The volumes the kind groups must fit in what the input holds.
  if (!outer || partitioning < *dims || in_slice < *outer) return base::unexpected(invalid_kind(kind));

  VL_TRY(pack(shape, AxisClass::Partitioning, 1, d0, PackedAxis(Kind::DIM0).label()));
  VL_TRY(pack(shape, AxisClass::Partitioning, d0, *dims, PackedAxis(Kind::DIM1).label()));
  if (groups->chunk) {
    VL_TRY(pack(shape, AxisClass::InSlice, packet, *chunk, PackedAxis(Kind::InSliceDIM0Chunk).label()));
    if (groups->inter_transpose) {
      VL_TRY(pack(shape, AxisClass::InSlice, *chunk, *outer, PackedAxis(Kind::InSliceDIM1Chunk).label()));
    }
  }
  // The upper limit is cut to a whole multiple of DIM0 times DIM1: 100 partitions with a product
  // of 32 give 96, so DIM2 holds 3.
  VL_TRY(
      pack(shape, AxisClass::Partitioning, *dims, partitioning - partitioning % *dims, PackedAxis(Kind::DIM2).label()));
  const uint64_t heads = in_slice / *outer;
  const std::string_view head = PackedAxis(Kind::InSliceHead).label();
  if (heads == 1) {
    // Nothing lies outside the chunks, so there is no range to pack. An axis of volume 1 carries
    // the label instead, because the kinds that go through arrange_packed_axes all look up
    // InSliceHead.
    VL_TRY(shape.push_front_axis(AxisClass::InSlice,
                                 MultiShapeAxis::compose(1).with_alias(AxisTagLabel::owned(std::string(head)))));
  } else {
    VL_TRY(pack(shape, AxisClass::InSlice, *outer, *outer * heads, head));
  }
  return logged_packed_shape(std::move(shape));
}

// Needs packed_input_shape to be filled: the rearranging kinds and the shifts start from it, while
// the direct and custom kinds start from input_shape.
base::Result<void, base::Report> derive_broadcasted_shape(FetchNetwork& network) {
  const MultiShape& packed = network.packed_input_shape.shape;
  network.broadcasted_shape = VL_TRY(std::visit(
      [&](const auto& kind) -> base::Result<MultiShape, base::Report> {
        using K = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<K, npu_ir_common::DirectBroadcast>) {
          return network.input_shape;
        } else if constexpr (std::is_same_v<K, npu_ir_common::TransposeBroadcast>) {
          // Swaps the two inner dims. With a DIM0 of 4 and a DIM1 of 8, the element at DIM1 = 1
          // and DIM0 = 2 moves from position 1 * 4 + 2 = 6 to 2 * 8 + 1 = 17.
          return arrange_packed_axes(packed, {Kind::DIM2, Kind::DIM0, Kind::DIM1}, {Kind::InSliceHead});
        } else if constexpr (std::is_same_v<K, npu_ir_common::InterTransposeBroadcast>) {
          // DIM1 and InSliceDIM1Chunk were packed with the same volume and trade classes, so
          // neither class grows.
          return arrange_packed_axes(packed, {Kind::DIM2, Kind::InSliceDIM1Chunk, Kind::DIM0},
                                     {Kind::InSliceHead, Kind::InSliceDIM0Chunk, Kind::DIM1});
        } else if constexpr (std::is_same_v<K, npu_ir_common::Dim0Broadcast>) {
          // Both dims move into the slice and a tiled axis takes their place in the partitioning,
          // so a slice holds DIM0 * DIM1 times as much as before. The next two kinds do this for
          // one dim and leave the other partitioned.
          return arrange_packed_axes(packed, {Kind::DIM2, tiled({Kind::DIM0, Kind::DIM1}, kind.tile_label)},
                                     {Kind::InSliceHead, Kind::DIM1, Kind::InSliceDIM0Chunk, Kind::DIM0});
        } else if constexpr (std::is_same_v<K, npu_ir_common::Dim1Broadcast>) {
          return arrange_packed_axes(packed, {Kind::DIM2, tiled({Kind::DIM1}, kind.tile_label), Kind::DIM0},
                                     {Kind::InSliceHead, Kind::DIM1, Kind::InSliceDIM0Chunk});
        } else if constexpr (std::is_same_v<K, npu_ir_common::TransposedDim1Broadcast>) {
          return arrange_packed_axes(packed, {Kind::DIM2, tiled({Kind::DIM0}, kind.tile_label), Kind::DIM1},
                                     {Kind::InSliceHead, Kind::InSliceDIM0Chunk, Kind::DIM0});
        } else if constexpr (std::is_same_v<K, npu_ir_common::Dim1LeftwardBroadcast>) {
          return shifted_dim1(network, true);
        } else if constexpr (std::is_same_v<K, npu_ir_common::Dim1RightwardBroadcast>) {
          return shifted_dim1(network, false);
        } else if constexpr (std::is_same_v<K, npu_ir_common::CustomDim1Broadcast>) {
          return custom_dim1_broadcasted(network.input_shape, kind);
        } else {
          return custom_broadcasted(network.input_shape, kind);
        }
      },
      static_cast<const BroadcastKind::variant&>(network.broadcast_kind)));
  return {};
}

base::Result<void, base::Report> derive_output_shape(FetchNetwork& network) {
  const uint64_t flit = VL_TRY(flit_length(network));
  if (flit == 0) return base::unexpected(base::Report("the flit of a fetch network holds no element"));
  MultiShape output = network.broadcasted_shape;
  const std::size_t position = VL_TRY(output.find_axis_with_alias(AxisClass::InSlice, kPacketAxis)).position;
  MultiShapeAxis& packet = (*VL_TRY(output.class_axes_mut(AxisClass::InSlice)))[position];
  // Pads the packet to whole flits: 48 elements with a flit of 32 become 64. The new volume is
  // stored before the label is dissolved, since the packet cannot be found by it afterwards.
  packet.align_volume(flit);
  network.flit_aligned_packet_volume = packet.volume();
  VL_TRY(npu_ir_common::unpack_label(output, AxisClass::InSlice, kPacketAxis));
  output.tail_alignment = flit;
  network.output_shape = std::move(output);
  return {};
}

base::Result<FetchNetwork, base::Report> make_fetch_network(const npu_ir_common::BufferShape& buffer,
                                                            npu_ir_common::ElementType element_type,
                                                            const BroadcastKind& kind, uint64_t num_channels,
                                                            bool unmarked,
                                                            const npu_ir_common::MultiShapeAxisMap* axis_replacements) {
  FetchNetwork network;
  network.packet_volume = VL_TRY(buffer.aligned_tail_volume());
  network.input_shape = VL_TRY(MultiShape::from_buffer_shape(buffer, unmarked));
  // Done before the first pack, so that the labels group the replaced axes. A null map leaves the
  // axes as they came from the buffer.
  if (axis_replacements != nullptr) network.input_shape.update_axes_from_map(*axis_replacements);
  VL_DEBUG(kDerivationTarget, "FetchNetwork input_shape={}", network.input_shape);
  VL_DEBUG(kDerivationTarget, "FetchNetwork broadcast_kind={}", base::debug_string(kind));
  // The label goes on input_shape itself, so the shapes copied from it have the packet marked as
  // well.
  VL_TRY(pack(network.input_shape, AxisClass::InSlice, 1, network.packet_volume, kPacketAxis));
  network.packed_input_shape.shape = VL_TRY(pack_input_shape(network.input_shape, kind));
  // The derivations below read these fields: the flit length needs the element type and the
  // channels, the broadcasted shape needs the kind.
  network.element_type = element_type;
  network.broadcast_kind = kind;
  network.num_channels = num_channels;
  VL_TRY(derive_broadcasted_shape(network));
  VL_TRY(derive_output_shape(network));
  // A network that fails here is dropped, and the caller gets the report alone.
  VL_TRY(check(network));
  return network;
}

}  // namespace npu_ir
