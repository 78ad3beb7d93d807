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

// The same for loops that a thread repeats over the same memory, such as the element-wise
// kernels of a model run again and again: each calling thread keeps a tbb::affinity_partitioner,
// which hands a sub-range to the worker that ran it in that thread's last loop, so that a
// repeated call finds its lines in that core's caches (the auto partitioner gives them to
// whichever worker steals first; on a 2^20- to 2^23-element f32 Add on six cores, half the
// time). A worker that is late still has its sub-ranges stolen. A loop started inside another
// of the same thread (a body that runs one) takes the auto partitioner. The same rule for the
// body as above.
void parallel_local_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body);

}  // namespace vod_izodo
