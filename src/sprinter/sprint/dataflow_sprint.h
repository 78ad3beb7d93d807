// A built sprint run as a data-flow graph of its supertasks. Each run keeps, for every
// supertask, the input buffers delivered so far; a supertask starts as soon as the last of
// them arrives, several at once when their inputs are ready, each admitting at most its unit's
// max_multiplicity runs at once. A supertask's outputs are delivered along its routes to the
// supertasks that read them and to the sprint outputs; the run answers through its mailbox
// exactly once: with the sprint outputs when the last of them arrives, or with the first
// failure (its references to the unit's own arguments left relative, for resolve_error_ids),
// after which no consumer of the failed supertask starts. A sprint without outputs answers
// with an empty list once its supertasks have ended; a run whose outputs cannot arrive any
// more answers Cancelled then.
//
// A model runs as a data-flow sprint of a single supertask, its sequential sprint
// (build_sequential).
#pragma once

#include <boost/container/small_vector.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/async/runtime.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/event.h"
#include "base/result.h"
#include "sprinter/sprint/builder.h"
#include "sprinter/sprint/partial_vec.h"
#include "sprinter/sprint/postbox.h"
#include "sprinter/sprint/run.h"

namespace sprinter {

// Where one producer's outputs go: a supertask's inputs (its position) or the sprint
// outputs, as pairs (producer output, consumer slot).
struct Route {
  static constexpr uint32_t kSprintOutputs = UINT32_MAX;
  uint32_t consumer = kSprintOutputs;
  std::vector<std::pair<uint32_t, uint32_t>> pairs;
};

struct DataflowSupertask {
  std::shared_ptr<const Run> runner;  // none for a copy
  std::vector<std::shared_ptr<const BufferSource>> output_sources;
  std::shared_ptr<base::async::Semaphore> permits;  // none for a copy
  SupertaskRef supertask;
  std::vector<TensorRef> input_refs;
  std::vector<TensorRef> output_refs;
  // One slot per input, the Set tensors' buffers already in theirs.
  std::shared_ptr<const PartialVec> input_template;
  // Ordered by consumer, the sprint outputs first.
  std::vector<Route> routes;
};

class DataflowSprint {
 public:
  // Orders the builder (unreachable outputs refused unless it allows them), refuses unused
  // supertasks, and registers the sprint's names.
  static base::Result<std::shared_ptr<DataflowSprint>, SprintBuildError> build(SprintBuilder builder);

  // Compiles the builder into one SequentialSprint and builds the data-flow sprint of one
  // supertask that runs it: the same inputs, outputs from the same sources, named after the
  // builder ("sequential_sprint" when it has no name).
  static base::Result<std::shared_ptr<DataflowSprint>, SprintBuildError> build_sequential(SprintBuilder builder);

  DataflowSprint(const DataflowSprint&) = delete;
  DataflowSprint& operator=(const DataflowSprint&) = delete;

  // Logs "Executor shutting down"; the runtime is dropped, which cancels runs still in flight.
  ~DataflowSprint();

  // Starts one run at once; its first ready supertask, and then one ready successor after
  // another, run in the task that awaits the result; other supertasks that become ready
  // meanwhile run on the sprint's own runtime. Ends when that chain has; the answer arrives
  // through `reply`.
  // `span` (possibly disabled) is the parent of the spans of supertasks run elsewhere.
  base::async::Task<void> run(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply, base::log::Span span);
  // Whether run_on_calling_thread can do this sprint's runs: one supertask, whose unit runs at
  // once (Run::runs_now), fed by the sprint inputs and feeding the sprint outputs.
  bool runs_now() const noexcept { return runs_now_; }
  // A permit of that supertask for run_on_calling_thread, when one is free at once.
  std::optional<base::async::Permits> try_permit() const;
  // One run on the calling thread, for a sprint that runs_now, holding `permit`: the sprint
  // outputs or the run's failure as its answer would be (relative references left for
  // resolve_error_ids); none, having run nothing, when the unit is left to a task after all.
  // The outputs of a run that succeeds take the list of `inputs`, let go of first, for its
  // memory.
  std::optional<SprintOutcome> run_on_calling_thread(std::vector<Buffer>& inputs,
                                                     base::async::Permits permit) const;

  const std::vector<TensorRef>& input_tensors() const noexcept { return inputs_; }
  const std::vector<DataflowSupertask>& supertasks() const noexcept { return supertasks_; }
  // The error with its relative references resolved against the failing supertask's
  // arguments, and the sprint's identity attached so its names stay printable.
  SprintError resolve_error_ids(SprintError error) const;

  struct Private {};
  explicit DataflowSprint(Private) {}

 private:
  struct RunState;
  struct ReadyTask {
    uint32_t position = 0;
    std::vector<Buffer> inputs;
  };
  // A supertask's successors that became ready; in a chain of them, at most one.
  using Ready = boost::container::small_vector<ReadyTask, 1>;

  std::shared_ptr<RunState> start(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply, base::log::Span span,
                                  Ready& ready) const;
  void deliver(RunState& run, const Route& route, std::span<const Buffer> buffers, Ready& ready) const;
  void spawn_ready(const std::shared_ptr<RunState>& run, Ready ready) const;
  // Runs `first` (when there is one), then one of the successors that became ready after
  // another, spawning the others on the runtime. A supertask's panic (and, when `catch_all`,
  // any other end without an answer such as a cancellation) fails the run and abandons the
  // supertask's consumers.
  base::async::Task<void> run_chain(std::shared_ptr<RunState> run, std::optional<ReadyTask> first,
                                    bool catch_all) const;
  // One buffer from each output source of the supertask, or the failure of the first that has none.
  using Created = boost::container::small_vector<Buffer, 4>;
  static std::optional<SupertaskError> take_outputs(const DataflowSupertask& task, Created& created);
  // The inputs read-locked and the outputs write-locked without waiting, or the first failure.
  static std::optional<SupertaskError> lock_args(std::span<const Buffer> inputs, const Created& created, RunArgs& args);
  void fail(RunState& run, const DataflowSupertask& task, SupertaskError error) const;

  std::shared_ptr<SprintIdentity> identity_;
  std::vector<DataflowSupertask> supertasks_;
  std::vector<TensorRef> inputs_;
  std::vector<Route> input_routes_;
  std::shared_ptr<const PartialVec> output_template_;
  std::unique_ptr<base::async::Runtime> runtime_;
  bool runs_now_ = false;
  // A run at once hands the sprint's inputs to the supertask, and its outputs back, as they
  // are: each goes to the slot of its own position, and no slot holds a buffer of its own.
  bool inputs_in_place_ = false;
  bool outputs_in_place_ = false;
};

}  // namespace sprinter
