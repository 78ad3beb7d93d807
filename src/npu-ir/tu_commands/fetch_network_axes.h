// The axes a fetch-network tiling description stands for in a fetched multi-shape: each kind of
// dim names the axis that carries its label, a tiled dim the tile of its dims.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/multi/multi_shape_axis.h"

namespace npu_ir {

// One entry of a tiling description. The label of each kind is the alias that marks its axis
// ("DIM2", "DIM1", "DIM0", "InSliceHead", "InSliceDIM1Chunk", "InSliceDIM0Chunk", "Tiled"); a
// tiled dim holds its dims and, optionally, a label of its own.
struct FetchDim {
  enum class Kind : uint8_t { Dim2, Dim1, Dim0, InSliceHead, InSliceDim1Chunk, InSliceDim0Chunk, Tiled };
  Kind kind = Kind::Dim2;
  std::vector<FetchDim> dims;
  std::optional<std::string> label;

  std::string_view kind_label() const;
};

// A copy of the first axis whose own aliases hold the dim's label, searched among the
// partitioning axes and then the in-slice axes: "Cannot find packed_axes: {}" without one.
base::Result<npu_ir_common::MultiShapeAxis, base::Report> find_dim_axis(const npu_ir_common::MultiShape& shape,
                                                                        const FetchDim& dim);

// A Tile axis over the volume of the dim's axis, labelled with that axis's tag text (stride 1).
base::Result<npu_ir_common::MultiShapeAxis, base::Report> dim_to_tile_axis(const npu_ir_common::MultiShape& shape,
                                                                           const FetchDim& dim);

// The dim's axis (a tiled dim without a label: the pack of its dims' tiles; with one: a Tile of
// that label over the product of its dims' volumes), sliced to the least power of two not
// below its volume.
base::Result<npu_ir_common::MultiShapeAxis, base::Report> segment_to_axis(const npu_ir_common::MultiShape& shape,
                                                                          const FetchDim& dim);

}  // namespace npu_ir
