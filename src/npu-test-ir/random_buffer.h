// Random buffers by element type, as benchmark inputs take them. Two settings are read from
// the environment at every call:
//   FULL_RANGE_RANDOM_BUFFER      "true": uniform random bytes for every type, as many as
//                                 the type's bytes for the count; "false" or unset: the
//                                 per-type rules below; anything else stops the operation
//   NORMAL_RANDOM_BUFFER_STD_DEV  the standard deviation of the float types' normal values
//                                 (1.0 when unset), read unless the full range is asked for,
//                                 for every element type; a value that does not parse stops
// Per type: floats 0 + sigma * z rounded to the type (E4M3 saturating, E5M2 out-of-range
// samples drawn again); Bool 1 for an even draw; 8- and 16-bit integers the low bits of a
// 32-bit draw; 32-bit integers a signed 16-bit draw widened, RawInt64 a signed 32-bit draw
// widened; 4-bit kinds uniform values packed two per byte (DoubleInt4 two per element);
// Int4Decoded one sign-extended 4-bit value per byte. RawInt5 and RawInt9 are not supported.
#pragma once

#include <cstdint>

#include "base/report.h"
#include "base/result.h"
#include "npu-alu/test_rng.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_test_ir {

// Errors: an E5M2 element that stays out of range (normal_f8_e5m2_bytes).
base::Result<npu_ir_common::IrBuffer, base::Report> random_buffer(const npu_ir_common::ElementType& type,
                                                                  uint64_t count, npu_alu::TestRng& rng);

// The standard deviation setting: 1.0 when unset, a stop for a value that does not parse.
float normal_std_dev_setting();
// The full-range setting: false when unset.
bool full_range_setting();

}  // namespace npu_test_ir
