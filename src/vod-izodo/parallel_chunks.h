// oneTBB's parallel loop compiled once: a kernel hands its body over as a reference, so that
// only the body is built per kernel instance, not the loop's tasks, partitioner and ranges.
#pragma once

#include <cstddef>

#include "base/function_ref.h"

namespace vod_izodo {

// body(first, last) for sub-ranges that together cover [begin, end) once, on oneTBB's workers
// of the calling thread's arena: tbb::parallel_for over a blocked_range of that grain, which
// halves a range while it holds more than `grain` items. The sub-ranges and their order depend
// on the threads, so a body must write each item's result from that item alone. The call per
// sub-range through the reference costs nothing beside the items' work.
void parallel_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body);

}  // namespace vod_izodo
