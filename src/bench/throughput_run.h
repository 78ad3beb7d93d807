// The throughput road: the model is registered with a runtime of the runtime core and driven
// through a queue session. A submission task makes each batch's random inputs (outside the
// measured time), stamps and submits it under the tag of its first work; the road receives
// the completions, stamps them and acknowledges them to the load generator.
//
// The submission task closes the session's input after its last query, which ends the
// session's output once the last completion is out: the road receives until then. A request
// that fails ends the run with its error: the queries still pending are acknowledged as
// failed, so that the load generator ends its experiment and closes its channels, and the
// submission task ends before the run does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/async/detail/asio_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "bench/bench_stats.h"
#include "bench/latency_run.h"
#include "bench/loadgen.h"
#include "rt-core/runtime.h"

namespace bench {

// Registers the model under `runner`, runs the queries, then closes the queue session and the
// runtime (WARN "Completion queue shuts down abnormally", "Runtime shuts down abnormally" when
// either does not stop in time).
base::async::Task<base::Result<InstantLists, base::Report>> run_throughput_road(
    rt_core::Runtime runtime, rt_core::RunnerConfig runner, std::string model_path, Loadgen loadgen,
    std::shared_ptr<BenchStats> stats, std::shared_ptr<std::atomic<bool>> running, uint64_t capacity);

}  // namespace bench
