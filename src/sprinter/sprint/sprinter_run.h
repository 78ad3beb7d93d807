// Running a built sprint on one list of input buffers: the count is checked, the data-flow
// sprint answers through a mailbox of this run, and a failure comes back with its references
// to the failing supertask's arguments resolved. The run's first ready supertask (for a
// sequential sprint, its only one) runs in the calling task itself, with no hand-off to
// another thread. With INFO enabled the whole run is the telemetry span "run" (`name`
// "Sprinter::run").
#pragma once

#include <vector>

#include "base/async/started.h"
#include "sprinter/sprint/dataflow_sprint.h"
#include "sprinter/sprint/postbox.h"

namespace sprinter {

struct Sprinter {
  // NoDirectRunWithEmptyInputs for a sprint without inputs; BadSprintInputCount with the
  // number given, or the count plus one (not exact) when more were given. On
  // RunsOn::CallingThread a sprint that runs_now runs right on the calling thread, without a
  // task and with the spans of its task, when a permit of its supertask is free at once and
  // its unit finishes at once; any other run is the task handed back. The caller keeps the
  // sprint alive until the run has ended.
  static base::async::Started<SprintOutcome> run(DataflowSprint& sprint, std::vector<Buffer> inputs,
                                                 base::async::RunsOn where = base::async::RunsOn::Task);
};

}  // namespace sprinter
