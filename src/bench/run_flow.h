// One benchmark run from its checks to its result: the batch size is checked first, then the
// log subscriber and the optional trace file are set up, the run takes the latency or the
// throughput road, and its statistics become the result; a failed query fails the run with
// "sprinter error at #<completed queries>".
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string_view>

#include "base/async/detail/asio_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "bench/bench_result.h"
#include "bench/bench_workload.h"
#include "rt-common/errors.h"
#include "rt-common/runtime_config.h"

namespace bench {

struct BenchConfig;

// Puts the devices of a device list text into a runtime configuration, or the runtime core's
// device configuration error.
using DeviceListParser = std::function<base::Result<rt_common::RuntimeConfig, rt_common::RuntimeCoreError>(
    rt_common::RuntimeConfig, std::string_view)>;

// The generator stops handing out works once `running` is false.
base::async::Task<base::Result<BenchResult, base::Report>> run_model_bench(BenchConfig config, BenchWorkload workload,
                                                                           std::shared_ptr<std::atomic<bool>> running,
                                                                           DeviceListParser parse_devices);

}  // namespace bench
