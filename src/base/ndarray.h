// Typed n-dimensional views and owned arrays of dynamic rank:
//   nd_shape.h  layouts (shape, strides, offset), extent checks and layout transformations
//   nd_walk.h   row-major walks that coalesce contiguous axes
//   nd_view.h   NdView / NdViewMut over bytes at any alignment
//   nd_array.h  NdArray, owned and contiguous
#pragma once

#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "base/nd_walk.h"
