// The one interface through which a sprint drives the work of a supertask (a whole sequential
// sprint, a host computation): read-locked inputs and write-locked outputs in, success or the
// supertask's error out. Units are shared and immutable; each run keeps its state in its own
// operation, so one unit may serve several runs at once, up to max_multiplicity. Its callers
// (a data-flow sprint, a sequential sprint) await each run inside the telemetry span
// "Run::run_as_async" when INFO is enabled, and keep the unit alive until the run has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/sprint_errors.h"
#include "sprinter/sprint/postbox.h"

namespace sprinter {

struct RunArgs {
  std::vector<BufferReadLock> inputs;
  std::vector<BufferWriteLock> outputs;
  // The mailbox of the outer run, handed down unchanged to nested runs.
  std::weak_ptr<Postbox> context;
};

class Run {
 public:
  virtual ~Run() = default;
  // The caller keeps the unit alive until the operation has ended.
  virtual base::async::Task<base::Result<void, SupertaskError>> run(RunArgs& args) const = 0;
  // The run done at once, when the unit can do it without waiting; none, with the arguments
  // untouched, when it has to wait: the caller then awaits run(). Callers try it first.
  virtual std::optional<base::Result<void, SupertaskError>> run_now(RunArgs&) const { return std::nullopt; }
  // Whether run_now does the runs whose arguments lie on the host (a host computation): a
  // caller may then hope to run it without a task.
  virtual bool runs_now() const { return false; }
  virtual uint8_t max_multiplicity() const = 0;
  // The unit's own debug text, when it has one.
  virtual std::optional<std::string> debug_text() const = 0;
};

// The unit's debug text, or "*<address> as dyn Run".
std::string run_debug_text(const Run& unit);

}  // namespace sprinter
