// The size below which an element-wise kernel computes on the calling thread alone: every
// element function's parallel size (zip.h, `kParallelFrom`) is at least this many elements,
// and a copy of fewer elements of at most 8 bytes stays below the parallel block copy's
// 4 MiB. A calculation made only of such steps enters the fixed floating-point environment
// without the executor's arena (float_environment.h).
#pragma once

#include <cstdint>

namespace npu_executor_common {

inline constexpr uint64_t kSerialElements = uint64_t{1} << 16;

}  // namespace npu_executor_common
