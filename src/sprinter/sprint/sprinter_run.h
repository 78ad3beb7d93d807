// Running a built sprint on one list of input buffers: the count is checked, the data-flow
// sprint answers through a mailbox of this run, and a failure comes back with its references
// to the failing supertask's arguments resolved. The run's first ready supertask (for a
// sequential sprint, its only one) runs in the calling task itself, with no hand-off to
// another thread.
// With INFO enabled the whole run is the telemetry span "run" (`name` "Sprinter::run").
#pragma once

#include <optional>
#include <vector>

#include "base/async/task.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/postbox.h"

namespace sprinter {

struct Sprinter {
  // NoDirectRunWithEmptyInputs for a sprint without inputs; BadSprintInputCount with the
  // number given, or the count plus one (not exact) when more were given.
  static base::async::Task<SprintOutcome> run(DataflowSprint& sprint, std::vector<Buffer> inputs);
  // The same run done on the calling thread, for a sprint that runs_now; none when the
  // sprint cannot or its unit declined (run() then does it).
  static std::optional<SprintOutcome> run_now(const DataflowSprint& sprint, const std::vector<Buffer>& inputs);
};

}  // namespace sprinter
