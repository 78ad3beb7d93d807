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

// Whether the calling thread's arena has one thread, so that a loop's sub-ranges would all run
// on it one after another (a kernel may then take its range whole).
bool arena_runs_alone();

// The same for loops that a thread repeats over the same memory, such as the element-wise
// kernels of a model run again and again, on as many threads as the calling thread's arena
// has: a pool of threads that wait for the next loop spinning for a while, each taking the same
// part of the range every time, so that a repeated call finds its lines in the caches where
// the last one left them (oneTBB's workers, idle between two loops, yield their cores and are
// stolen from late: a 2^20-element f32 Add on six cores took half as long again). A thread that
// is late has its part taken over by the others. Bodies run under the calling thread's
// floating-point controls, and the first failure of a body is thrown to the caller once the
// loop has ended. A loop inside a body runs on its thread as one sub-range; a loop started
// while another thread's loop holds the pool, or on one of oneTBB's workers, takes oneTBB's
// affinity partitioner kept per calling thread (the auto partitioner inside another of the
// same thread). The same rule for the body as above.
void parallel_local_chunks(size_t begin, size_t end, size_t grain, base::FunctionRef<void(size_t, size_t)> body);

}  // namespace vod_izodo
