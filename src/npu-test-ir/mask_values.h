// Random 0/1 values for mask inputs: each value is bit 31 of the first 32-bit draw whose bit
// 30 is clear, so 0 and 1 are equally likely.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-alu/test_rng.h"

namespace npu_test_ir {

std::vector<int32_t> random_bit_values(uint64_t n, npu_alu::TestRng& rng);

// `count` mask values: drawn one by one when `independent`; otherwise in chunks of
// `chunk_size` (the whole count when absent), each chunk drawn again until it holds both a 0
// and a 1. A chunk size below 2 (no chunk could hold both) and a count that is not a multiple
// of the chunk size are errors.
base::Result<std::vector<int32_t>, base::Report> mask_values(uint64_t count, std::optional<uint64_t> chunk_size,
                                                             bool independent, npu_alu::TestRng& rng);

}  // namespace npu_test_ir
