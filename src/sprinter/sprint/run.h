// The one interface through which a sprint drives the work of a supertask (a whole sequential
// sprint, a host computation): read-locked inputs and write-locked outputs in, success or the
// supertask's error out. Units are shared and immutable; each run keeps its state in its own
// operation, so one unit may serve several runs at once, up to max_multiplicity. Its callers
// (a data-flow sprint, a sequential sprint) start each run, and await the task of one that did
// not finish, inside the telemetry span "Run::run_as_async" when INFO is enabled.
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/started.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/sprint_errors.h"
#include "sprinter/sprint/postbox.h"

namespace sprinter {

// A unit's few arguments live in the arguments themselves, without an allocation per run.
using ReadLocks = boost::container::small_vector<BufferReadLock, 4>;
using WriteLocks = boost::container::small_vector<BufferWriteLock, 4>;

struct RunArgs {
  ReadLocks inputs;
  WriteLocks outputs;
  // The mailbox of the outer run, handed down unchanged to nested runs.
  std::weak_ptr<Postbox> context;
};

// A run as Run::run starts it: finished, or the task that does it.
using StartedRun = base::async::Started<base::Result<void, SupertaskError>>;

class Run {
 public:
  virtual ~Run() = default;
  // One run: finished at once when the unit can do it without waiting, otherwise the task
  // that does it, for the caller to await; the task begins only then, and a task dropped
  // unawaited leaves the arguments untouched. The caller keeps the unit and the arguments
  // alive until the run has ended.
  virtual StartedRun run(RunArgs& args) const = 0;
  // Whether run finishes at once when the arguments lie on the host (a host computation): a
  // caller may then hope to run it without a task.
  virtual bool runs_now() const { return false; }
  virtual uint8_t max_multiplicity() const = 0;
  // The unit's own debug text, when it has one.
  virtual std::optional<std::string> debug_text() const = 0;
  // That text in its alternate (pretty, multi-line) layout; the one-line text of a unit that
  // has no other.
  virtual std::optional<std::string> pretty_debug_text() const { return debug_text(); }
};

// The unit's debug text (in its pretty layout when `pretty`), or "*<address> as dyn Run".
std::string run_debug_text(const Run& unit, bool pretty = false);

}  // namespace sprinter
