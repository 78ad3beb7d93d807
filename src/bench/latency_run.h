// The latency road: the compiled model runs on a sprint built straight on the first available
// NPU device, one query at a time, on a thread of its own with a single-threaded task runtime.
// Each query is stamped just before its run and just after it; the inference clock starts
// once the sprint is built, so making the inputs, building the sprint and loading its
// programs stay outside the rate.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/async/detail/asio_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "bench/bench_stats.h"
#include "bench/loadgen.h"

namespace npu_ir {
struct EdfGraph;
}  // namespace npu_ir

namespace bench {

// Submission and completion instants of a run's queries.
struct InstantLists {
  InstantList submissions;
  InstantList completions;
};

// Runs the road on a new thread and completes when the thread has finished, without blocking
// a thread of the caller's runtime meanwhile. "No
// available NPU device" when the environment names no device whose chip is present; a Panic
// on the thread is raised by the task. A task dropped before the thread has finished (its
// awaitable cancelled) clears `running`, the generator's flag, so that the thread winds down
// after the query in flight instead of running the rest.
base::async::Task<base::Result<InstantLists, base::Report>> run_latency_road(npu_ir::EdfGraph graph, Loadgen loadgen,
                                                                             std::shared_ptr<BenchStats> stats,
                                                                             std::shared_ptr<std::atomic<bool>> running,
                                                                             uint64_t capacity);

}  // namespace bench
