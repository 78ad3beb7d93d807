// Fixtures of the tensor-unit contraction tests: tiling axes by flags, projection-shaped
// tensors laid out densely in their in-slice part, and a matrix product [m x k] . [k x n] whose
// output lanes are the n axis.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "kernel_tensors.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir/tu_contraction/contraction_axes.h"

namespace npu_executor_common::testing {

// Flags: i (the input is repeated along it), f (the filter is), c (contracted), o (the output
// is repeated along it).
inline npu_ir::ContractionAxis tile(const char* tag, uint64_t size, std::string_view flags = "") {
  const auto has = [&](char flag) { return flags.find(flag) != std::string_view::npos; };
  return {label_tag(tag), size, has('i'), has('f'), has('c'), has('o')};
}

// The axes in the in-slice part, row-major dense.
inline npu_ir_common::Shape projection(std::vector<std::pair<const char*, uint64_t>> axes) {
  npu_ir_common::ProjectionShape shape;
  int64_t stride = 1;
  for (auto it = axes.rbegin(); it != axes.rend(); ++it) {
    shape.in_slice_shape.axes.insert(shape.in_slice_shape.axes.begin(), {label_tag(it->first), it->second, stride});
    stride *= static_cast<int64_t>(it->second);
  }
  shape.tail_shape_alignment = 1;
  return shape;
}

// [m, k] . [k, n] -> [m, n]: m on the processing elements, the lanes n then k.
inline npu_ir::TuContractionAxes matmul_tiles(uint64_t m, uint64_t k, uint64_t n,
                                              npu_ir_common::ElementType element_type) {
  npu_ir::TuContractionAxes tiles;
  tiles.dpe_element_type = element_type;
  tiles.trf_element_type = std::move(element_type);
  tiles.pe.axes = {tile("m", m, "f")};
  tiles.lat.axes = {tile("n", n, "i"), tile("k", k, "c")};
  return tiles;
}

}  // namespace npu_executor_common::testing
