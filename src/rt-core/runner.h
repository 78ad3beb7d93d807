// Runner: call and wait on a registered session. A model of the session's direct lane runs on
// the calling task, holding one of the session's worker slots; for other models each call
// tags its request, sends it to the driver and waits for the output events that carry its
// tag, which a background task per runner hands to the waiting calls. Calls may run
// concurrently. A call is started with the place it may run on: a caller that may block asks
// for RunsOn::CallingThread, and a model of the lane computed on the host then runs right on
// its thread, without a task, when a worker slot is free at once.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/async/started.h"
#include "base/result.h"
#include "rt-core/run_request.h"
#include "rt-core/runtime.h"

namespace rt_core {

using base::async::RunsOn;
using base::async::Started;

class Runner {
 public:
  // The runner of model `model_index` of the session; spawns its event loop on the task
  // runtime of the calling thread (a Panic where none runs, or for a model index the session
  // lacks).
  static Runner make(Session session, uint32_t model_index);

  // The outputs of one inference: all of them in the model's output order, or those the
  // request names, in the order of the names. BadInputTensorSize for inputs that do not match
  // the model (by name: when not every input is given exactly once), NamedTensorNotFound for a
  // name the model lacks, SessionTerminated when the session is closed, the model's failure
  // as a runtime error. Finished at once on RunsOn::CallingThread when the call can run right
  // there (a model of the session's lane computed on the host, with a worker slot free);
  // otherwise the task of the call, which holds what it needs of the runner.
  Started<base::Result<Outputs, RuntimeCoreError>> run(RunRequest request, RunsOn where = RunsOn::Task) const;
  // The call run right on the calling thread, as run on RunsOn::CallingThread runs it, when it
  // can run there at once; none otherwise, with `request` left as it was. For a caller that
  // may block but would rather hand a call that has to wait to its task (run on RunsOn::Task)
  // than have its thread wait in the lane's queue and serve the calls queued there.
  std::optional<base::Result<Outputs, RuntimeCoreError>> run_now(RunRequest& request) const;
  // Sends the close command and waits up to three seconds for the session to stop.
  Task<bool> close() const;

  const rt_common::ModelIoMetadata& io() const;
  const SessionId& session_id() const;
  const Runtime& runtime() const;

  struct State;

 private:
  explicit Runner(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace rt_core
