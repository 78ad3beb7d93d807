// Integer routines for sizes and offsets: rounding up to an alignment and exact division.
#pragma once

#include <cstdint>
#include <optional>

namespace npu_executor_common {

// The smallest multiple of `alignment` not below `value`: (value + alignment - 1) rounded down,
// wrapping like the unsigned sum. Alignment 0 stops with "assertion failed: alignment != 0".
uint64_t align_up(uint64_t value, uint64_t alignment);

// dividend / divisor (toward zero) when the divisor divides the dividend exactly, else nothing.
// A divisor of 0 and the overflowing -2^63 / -1 stop with the remainder's texts.
std::optional<int64_t> exact_div(int64_t dividend, int64_t divisor);

}  // namespace npu_executor_common
