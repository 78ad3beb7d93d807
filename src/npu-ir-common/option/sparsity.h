// The two sparsity descriptions that operator options carry in the serialised IR.
#pragma once

#include <cstdint>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "npu-ir-common/axis/axis_tag_label.h"

namespace npu_ir_common {

struct SparseRatio {
  float mean = 0.0F;
  float sigma = 0.0F;
  bool sorted = false;
  friend bool operator==(const SparseRatio&, const SparseRatio&);
};
VL_RECORD(SparseRatio, "SparseRatio", mean, sigma, sorted)
VL_JSON_FIELD_RULES(SparseRatio, base::json::defaulted("sorted"))

namespace sparse_axis {

struct Sparsity {
  int32_t dummy_index = 0;
  uint64_t sparse_axis = 0;
  uint64_t batch_axis = 0;
  uint64_t total_batches = 0;
  SparseRatio sparse_ratio;
  friend bool operator==(const Sparsity&, const Sparsity&) = default;
};
VL_RECORD(Sparsity, "Sparsity", dummy_index, sparse_axis, batch_axis, total_batches, sparse_ratio)

}  // namespace sparse_axis

struct LoweredSparsity {
  AxisTagLabel sparse_axis;
  AxisTagLabel batch_axis;
  uint64_t sparse_axis_offset = 0;
  uint64_t batch_axis_offset = 0;
  uint64_t batch_group_size = 0;
  uint64_t total_batches = 0;
  SparseRatio sparse_ratio;
  friend bool operator==(const LoweredSparsity&, const LoweredSparsity&) = default;
};
VL_RECORD(LoweredSparsity, "LoweredSparsity", sparse_axis, batch_axis, sparse_axis_offset, batch_axis_offset,
          batch_group_size, total_batches, sparse_ratio)

}  // namespace npu_ir_common
