// Per element type widths of the tensor unit: the elements of one row of the multiply-
// accumulate array, the elements the feed buffer holds, and the lane offsets of a 64-bit lane
// group. Defined for Bfloat16, the 8- and 9-bit kinds with DoubleInt4, and the 4- and 5-bit
// kinds; another type, which an IR record can carry, is an error with the unit's text.
#pragma once

#include <cstdint>
#include <utility>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_ir {

// The configured mac_width: halved (rounded down) for Bfloat16, doubled for 4-bit kinds.
base::Result<uint64_t, base::Report> mac_width(const npu_ir_common::ElementType& type);
// The configured shift_register_width, scaled as mac_width.
base::Result<uint64_t, base::Report> feed_buffer_width(const npu_ir_common::ElementType& type);
// (-(L - 1), L) for the L lanes of the type in 64 bits: 4, 8 (DoubleInt4 too) or 16.
base::Result<std::pair<int64_t, uint64_t>, base::Report> lane_offset_range(const npu_ir_common::ElementType& type);
// The elements of the type in `bytes`: an error for RawInt5 and RawInt9, which have no single
// width in bits, and for bytes that hold no whole number of elements.
base::Result<uint64_t, base::Report> elements_in_bytes(uint64_t bytes, const npu_ir_common::ElementType& type);

}  // namespace npu_ir
