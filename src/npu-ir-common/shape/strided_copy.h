// Element copies and fills through StridedAxes layouts, one instance per element width (1, 2,
// 4 and 8 bytes: raw values, never interpreted). Before the element loop the layouts drop
// their tags and their axes of size 0 and 1 and merge contiguous axes, so that the innermost
// contiguous run moves as one block.
//
// Both check everything before they write: a layout that reaches outside its slice, copies of
// different element counts and element counts that overflow are errors, and nothing is
// written then. A layout with an empty axis holds no element.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {

// Copies element k of the source layout to element k of the destination layout (row-major
// order), base included. The layouts must hold the same number of elements.
template <class T>
base::Result<void, base::Report> copy_strided(StridedAxes source, std::span<const T> source_elements,
                                              StridedAxes destination, std::span<T> destination_elements);

// Sets every element of the layout to the value.
template <class T>
base::Result<void, base::Report> fill_strided(StridedAxes layout, T value, std::span<T> elements);

// The innermost dense run of axes (stride 1, each axis outward stepping over the one inside
// it, its stride not a multiple of `unit`), and the axes outside it: (outer, inner).
std::pair<std::vector<StridedAxis>, std::vector<StridedAxis>> split_dense_inner(std::span<const StridedAxis> axes,
                                                                                uint64_t unit);

}  // namespace npu_ir_common
