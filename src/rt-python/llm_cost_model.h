// The mock backend's cost model from Python: `e2e_cost_estimator.estimate_cycles`, item 0 of
// its answer, asked on a worker thread under the interpreter lock (WorkerLock).
#pragma once

#include <cstdint>
#include <string>

#include "base/result.h"
#include "generator/backend/mock/mock_backend.h"

namespace rt_python {

// The cycles of a query, or the Python failure as "<ExceptionClass>: <text>".
base::Result<std::uint64_t, std::string> estimate_cycles(const generator::CostQuery& query);

}  // namespace rt_python
