// How the fetch network of the second-generation chip moves or replicates data between slices:
// the broadcast kinds read from the IR's fetch-network records, and the axis records of a
// custom broadcast. Volumes and sizes count elements. The fetch, register-file and command
// models interpret them; here they are records with their readers and renderings.
//
// Stored externally tagged: "Direct" (or {"Direct": anything}), {"Transpose": {"dim0_volume":
// 4, "dim1_volume": 8}}, ... Rendered as the variant name with its fields.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag_label.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_ir_common {

struct CustomBroadcastAxisInfo {
  uint64_t class_stride = 0;
  uint64_t size = 0;
  uint64_t slice_size = 0;
  friend bool operator==(const CustomBroadcastAxisInfo&, const CustomBroadcastAxisInfo&) = default;
};
VL_RECORD(CustomBroadcastAxisInfo, "CustomBroadcastAxisInfo", class_stride, size, slice_size)

// The names of the broadcast kinds, in declaration order.
VL_ENUM_CLASS(BroadcastName, uint8_t, Direct, Transpose, Dim0Broadcast, Dim1Broadcast, InterTranspose,
              TransposedDim1Broadcast, Dim1Leftward, Dim1Rightward, CustomDim1Broadcast, CustomBroadcast)

struct DirectBroadcast {
  friend bool operator==(const DirectBroadcast&, const DirectBroadcast&) = default;
};
VL_RECORD(DirectBroadcast, "Direct")

// The kinds of two volumes.
template <BroadcastName Name>
struct VolumesBroadcast {
  uint64_t dim0_volume = 0;
  uint64_t dim1_volume = 0;
  friend bool operator==(const VolumesBroadcast&, const VolumesBroadcast&) = default;
  VL_RECORD_IN_CLASS(VolumesBroadcast, base::reflect::enumerator_name(Name), dim0_volume, dim1_volume)
};

// The kinds that replicate chunks of dim 0 along a tile label.
template <BroadcastName Name>
struct ChunkBroadcast {
  uint64_t dim0_volume = 0;
  uint64_t dim1_volume = 0;
  uint64_t dim0_chunk_volume = 0;
  std::optional<AxisTagLabel> tile_label;  // null: the moved positions become a pack
  friend bool operator==(const ChunkBroadcast&, const ChunkBroadcast&) = default;
  VL_RECORD_IN_CLASS(ChunkBroadcast, base::reflect::enumerator_name(Name), dim0_volume, dim1_volume, dim0_chunk_volume,
                     tile_label)
};

struct InterTransposeBroadcast {
  uint64_t dim0_volume = 0;
  uint64_t dim1_volume = 0;
  uint64_t dim0_chunk_volume = 0;
  friend bool operator==(const InterTransposeBroadcast&, const InterTransposeBroadcast&) = default;
};
VL_RECORD(InterTransposeBroadcast, "InterTranspose", dim0_volume, dim1_volume, dim0_chunk_volume)

using TransposeBroadcast = VolumesBroadcast<BroadcastName::Transpose>;
using Dim1LeftwardBroadcast = VolumesBroadcast<BroadcastName::Dim1Leftward>;
using Dim1RightwardBroadcast = VolumesBroadcast<BroadcastName::Dim1Rightward>;
using Dim0Broadcast = ChunkBroadcast<BroadcastName::Dim0Broadcast>;
using Dim1Broadcast = ChunkBroadcast<BroadcastName::Dim1Broadcast>;
using TransposedDim1Broadcast = ChunkBroadcast<BroadcastName::TransposedDim1Broadcast>;

struct CustomDim1Broadcast {
  std::vector<CustomBroadcastAxisInfo> broadcast_axes;
  uint64_t dim0_chunk_volume = 0;
  friend bool operator==(const CustomDim1Broadcast&, const CustomDim1Broadcast&) = default;
};
VL_RECORD(CustomDim1Broadcast, "CustomDim1Broadcast", broadcast_axes, dim0_chunk_volume)

struct CustomBroadcast {
  MultiShape target_partitioning_shape;
  MultiShape in_slice_broadcast_axes;
  friend bool operator==(const CustomBroadcast&, const CustomBroadcast&) = default;
};
VL_RECORD(CustomBroadcast, "CustomBroadcast", target_partitioning_shape, in_slice_broadcast_axes)

struct BroadcastKind : std::variant<DirectBroadcast, TransposeBroadcast, Dim0Broadcast, Dim1Broadcast,
                                    InterTransposeBroadcast, TransposedDim1Broadcast, Dim1LeftwardBroadcast,
                                    Dim1RightwardBroadcast, CustomDim1Broadcast, CustomBroadcast> {
  using variant::variant;
  BroadcastKind() : variant(DirectBroadcast{}) {}

  friend bool operator==(const BroadcastKind& a, const BroadcastKind& b) {
    return static_cast<const variant&>(a) == static_cast<const variant&>(b);
  }
};

}  // namespace npu_ir_common
