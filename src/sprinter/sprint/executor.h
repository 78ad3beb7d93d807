// The executor of a built sprint: it owns a task runtime, and each run of it is one task on
// that runtime that runs the sprint's supertasks in their order, each admitting at most its
// unit's max_multiplicity runs at once, and answers through the run's mailbox exactly once:
// with the sprint outputs, or with the first failure (its references to the unit's own
// arguments left relative, for resolve_error_ids). A sprint without outputs answers with an
// empty list as soon as its supertasks have run.
//
// Every executor of the system wraps one sequential sprint (sequential_sprint), so its runs
// are one task each.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/result.h"
#include "sprinter/sprint/builder.h"
#include "sprinter/sprint/postbox.h"
#include "sprinter/sprint/run_unit.h"

namespace sprinter {

struct ExecutorTask {
  std::shared_ptr<const Run> runner;  // none for a copy
  std::vector<uint32_t> inputs;       // tensor indices
  std::vector<uint32_t> outputs;
  std::vector<std::shared_ptr<const BufferSource>> output_sources;
  std::shared_ptr<base::async::Semaphore> permits;  // none for a copy
  SupertaskRef supertask;
  std::vector<TensorRef> input_refs;
  std::vector<TensorRef> output_refs;
};

class Executor {
 public:
  // Orders the builder (unreachable outputs refused unless it allows them), refuses unused
  // supertasks, and registers the sprint's names.
  static base::Result<std::shared_ptr<Executor>, SprintBuildError> build(SprintBuilder builder);

  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;
  // Logs "Executor shutting down"; the runtime is dropped, which cancels runs still in flight.
  ~Executor();

  // Starts one run and returns at once; the answer arrives through `reply`.
  void run(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply);

  const std::vector<TensorRef>& input_tensors() const noexcept { return inputs_; }
  const std::vector<ExecutorTask>& tasks() const noexcept { return tasks_; }
  // The error with its relative references resolved against the failing supertask's
  // arguments, and the sprint's identity attached so its names stay printable.
  SprintError resolve_error_ids(SprintError error) const;

  struct Private {};
  explicit Executor(Private) {}

 private:
  base::async::Task<void> run_body(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply);

  std::shared_ptr<SprintIdentity> identity_;
  std::vector<ExecutorTask> tasks_;
  std::vector<TensorRef> inputs_;
  std::vector<uint32_t> input_indices_;
  std::vector<uint32_t> output_indices_;
  std::vector<std::pair<uint32_t, Buffer>> set_tensors_;
  size_t tensor_count_ = 0;
  std::unique_ptr<base::async::Runtime> runtime_;
};

// Compiles the builder into one SequentialSprint and builds the executor of a sprint whose
// single supertask runs it: the same inputs, outputs from the same sources, named after the
// builder ("sequential_sprint" when it has no name).
base::Result<std::shared_ptr<Executor>, SprintBuildError> sequential_sprint(SprintBuilder builder);

}  // namespace sprinter
