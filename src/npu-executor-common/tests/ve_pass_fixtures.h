// Fixtures of the vector-engine pass tests: a configuration of one slice whose engine accesses
// eight lanes, and shapes of one labelled in-slice axis.
#pragma once

#include <cstdint>

#include "npu-config/global_config.h"
#include "npu-ir-common/shape/multi/multi_shape.h"

namespace npu_executor_common::testing {

inline constexpr uint32_t kVeWidth = 8;

inline npu_config::Config one_slice_config() {
  npu_config::Config config = npu_config::global_config();
  config.ve_max_access_width = kVeWidth;
  config.num_slices = 1;
  config.num_clusters = 1;
  config.num_chips = 1;
  return config;
}

inline npu_ir_common::MultiShapeAxis labelled_axis(const char* label, uint64_t n) {
  return npu_ir_common::MultiShapeAxis::new_axis(
      npu_ir_common::OrigKind{}, npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(label), 1), 0,
      n);
}

// An InSlice class of one axis "w" of n elements.
inline npu_ir_common::MultiShape lanes(uint64_t n) {
  return npu_ir_common::MultiShape::from_class_axes({{npu_ir_common::AxisClass::InSlice, {labelled_axis("w", n)}}});
}

}  // namespace npu_executor_common::testing
