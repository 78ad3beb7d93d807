/*
 * Flattens a sprint builder into a list of supertasks in dependency order and runs that list one
 * after another in a single coroutine per run. Each run keeps its buffers in a table indexed by
 * tensor: the run's inputs and the Set buffers go in first, then the outputs of each supertask
 * that succeeds, and the sprint outputs are read from it at the end. The first failure ends the
 * run. Runs of one executor overlap freely and wait for each other only at a supertask's permits.
 */
#include "sprinter/sprint/executor.h"

#include <algorithm>
#include <exception>
#include <utility>

#include "base/async/task.h"
#include "base/event.h"
#include "base/overloaded.h"
#include "base/panic.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprint_names_record.h"

namespace sprinter {

namespace {

// Names the failing supertask, which is how resolve_error_ids later finds the argument lists to
// resolve against; the sprint identity stays null until then.
SprintError task_error(const ExecutorTask& task, SupertaskError error) {
  return sprint_error::SupertaskRun{task.supertask, SprinterRunError{std::move(error), nullptr}};
}

std::vector<TensorRef> refs_of(const SprintBuilder& builder, const std::vector<uint32_t>& indices) {
  std::vector<TensorRef> refs;
  for (const uint32_t index : indices) refs.push_back(builder.tensor_ref(index));
  return refs;
}

// Runs the body and makes sure the run is answered: a body that ends without an answer (a
// panic, or cancelled when the executor goes) answers with that; a second answer is dropped.
base::async::Task<void> answered(base::async::Task<void> body, std::weak_ptr<Postbox> reply) {
  std::optional<SupertaskError> failure;
  try {
    co_await std::move(body);
  } catch (const base::Panic&) {
    failure = supertask_error::Panic{PanicError{panic_text(std::current_exception())}};
  } catch (...) {
    failure = supertask_error::Cancelled{};
  }
  // Reached with a failure only when the body threw; a body that returned normally has already put
  // its own answer.
  if (failure)
    Postbox::put(reply,
                 base::unexpected(SprintError(sprint_error::Run{SprinterRunError{*std::move(failure), nullptr}})));
}

}  // namespace

base::Result<std::shared_ptr<Executor>, SprintBuildError> Executor::build(SprintBuilder builder) {
  const std::vector<uint32_t> order = VL_TRY(builder.order_supertasks(false));
  VL_TRY(builder.mark_used_supertasks());
  auto executor = std::make_shared<Executor>(Private{});
  const std::vector<TensorNode>& tensors = builder.tensors();
  const std::vector<SupertaskNode>& supertasks = builder.supertasks();
  for (const uint32_t s : order) {
    // The source and sink entries run nothing; their tensor lists become input_indices_ and
    // output_indices_ below.
    if (s == kSourceTask || s == kSinkTask) continue;
    const SupertaskNode& node = supertasks[s];
    if (node.kind != SupertaskKind::Task) base::panic("missing runner");
    ExecutorTask task;
    task.runner = node.run;
    task.inputs = node.inputs;
    task.outputs = node.outputs;
    for (const uint32_t output : node.outputs) {
      // Every run takes fresh output buffers, so each output tensor must carry a source to take
      // them from.
      const auto* source = std::get_if<tensor_init::Source>(&tensors[output].init);
      if (source == nullptr) base::panic("internal error: entered unreachable code: missing tensor initializer");
      task.output_sources.push_back(source->source);
    }
    // A multiplicity of 0 is raised to 1, since a semaphore without permits would leave every run
    // waiting. A copy has no runner and gets no semaphore.
    if (node.run)
      task.permits = std::make_shared<base::async::Semaphore>(std::max<size_t>(1, node.run->max_multiplicity()));
    task.supertask = builder.supertask_ref(s);
    task.input_refs = refs_of(builder, node.inputs);
    task.output_refs = refs_of(builder, node.outputs);
    executor->tasks_.push_back(std::move(task));
  }
  for (uint32_t t = 0; t < tensors.size(); ++t) {
    if (const auto* set = std::get_if<tensor_init::Set>(&tensors[t].init))
      executor->set_tensors_.emplace_back(t, set->buffer);
  }
  executor->input_indices_ = supertasks[kSourceTask].outputs;
  executor->output_indices_ = supertasks[kSinkTask].inputs;
  executor->inputs_ = refs_of(builder, executor->input_indices_);
  executor->tensor_count_ = tensors.size();
  executor->runtime_ = std::make_unique<base::async::Runtime>();
  register_sprint_names(builder.sprint_id(), names_record(builder));
  executor->identity_ = builder.identity();
  return executor;
}

Executor::~Executor() {
  VL_INFO("velmora_sprinter::run::executor", "Executor shutting down");
  // Runs in flight read tasks_, set_tensors_ and the index lists through `this`, so the runtime
  // must go while those members are still alive.
  runtime_.reset();
}

void Executor::run(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply) {
  base::async::spawn(*runtime_, answered(run_body(std::move(inputs), reply), reply));
}

base::async::Task<void> Executor::run_body(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply) {
  // One slot per tensor of the sprint, empty until something produces that tensor.
  std::vector<std::optional<Buffer>> values(tensor_count_);
  // Surplus inputs are ignored. A missing one leaves its slot empty, which panics below once a
  // supertask or the sprint outputs need it.
  for (size_t i = 0; i < inputs.size() && i < input_indices_.size(); ++i)
    values[input_indices_[i]] = std::move(inputs[i]);
  inputs.clear();
  for (const auto& [index, buffer] : set_tensors_) values[index] = buffer;

  for (const ExecutorTask& task : tasks_) {
    std::vector<Buffer> created;
    // Output buffers are taken before the permit, so a run waiting for its turn already holds
    // them. A failure names the output by position: k = 1 is resolved later through output_refs.
    for (size_t k = 0; k < task.output_sources.size(); ++k) {
      base::Result<Buffer, AllocError> buffer = task.output_sources[k]->take();
      if (!buffer) {
        Postbox::put(reply, base::unexpected(task_error(
                                task, supertask_error::Alloc{TensorRef::tagged(tag::kOutput, k), buffer.error()})));
        co_return;
      }
      created.push_back(*std::move(buffer));
    }
    // Declared outside the branch so that the permit is held across the whole unit run, up to the
    // reset below.
    std::optional<base::async::Permits> permit;
    if (task.permits) {
      auto acquire = task.permits->acquire(1);
      base::Result<base::async::Permits, base::async::AcquireError> acquired = co_await std::move(acquire);
      if (!acquired) {
        Postbox::put(reply, base::unexpected(task_error(task, supertask_error::Cancelled{})));
        co_return;
      }
      permit.emplace(*std::move(acquired));
    }
    std::optional<SupertaskError> failure;
    RunArgs args;
    args.context = reply;
    // Locks are tried, never waited for: a buffer locked in a conflicting way fails the run with
    // CannotLock. The first failure stops both loops, and the unit is then not run.
    for (size_t k = 0; k < task.inputs.size() && !failure; ++k) {
      const std::optional<Buffer>& value = values[task.inputs[k]];
      if (!value) base::panic("a supertask input has no buffer");
      base::Result<BufferReadLock, LockError> lock = value->try_read();
      if (lock) {
        args.inputs.push_back(*std::move(lock));
      } else {
        failure = supertask_error::CannotLock{TensorRef::tagged(tag::kInput, k), lock.error()};
      }
    }
    for (size_t k = 0; k < created.size() && !failure; ++k) {
      base::Result<BufferWriteLock, LockError> lock = created[k].try_write();
      if (lock) {
        args.outputs.push_back(*std::move(lock));
      } else {
        failure = supertask_error::CannotLock{TensorRef::tagged(tag::kOutput, k), lock.error()};
      }
    }
    if (!failure && task.runner) {
      // A panic is caught here rather than left to answered(), which could report it only for the
      // run as a whole, without the supertask. Any other exception passes through and is answered
      // there as Cancelled.
      std::exception_ptr panicked;
      try {
        base::async::Task<base::Result<void, SupertaskError>> running = task.runner->run(args);
        base::Result<void, SupertaskError> result = co_await std::move(running);
        if (!result) failure = std::move(result).error();
      } catch (const base::Panic&) {
        panicked = std::current_exception();
      }
      if (panicked) failure = supertask_error::Panic{PanicError{panic_text(panicked)}};
    } else if (!failure) {
      // A supertask without a runner copies its first input to its first output; the input's read
      // lock is already held in args, which ReadHeld tells the copy.
      base::async::Task<base::Result<void, CopyError>> copy =
          copy_into(args.outputs[0], args.inputs[0].buffer(), HeldLock::ReadHeld);
      base::Result<void, CopyError> copied = co_await std::move(copy);
      if (!copied) {
        failure = supertask_error::Copy{TensorRef::tagged(tag::kInput, 0), TensorRef::tagged(tag::kOutput, 0),
                                        copied.error()};
      }
    }
    // The locks go before the outputs are published: a later supertask's try_read on a buffer
    // still write-locked here would fail. The permit follows, letting a waiting run in, also when
    // this one failed.
    args = RunArgs{};
    permit.reset();
    if (failure) {
      Postbox::put(reply, base::unexpected(task_error(task, *std::move(failure))));
      co_return;
    }
    // Position k maps to a tensor index: with outputs {4, 7}, created[1] lands in values[7]. Slots
    // are not cleared after their last reader, so intermediate buffers live until the run ends.
    for (size_t k = 0; k < created.size(); ++k) values[task.outputs[k]] = std::move(created[k]);
  }
  std::vector<Buffer> outputs;
  for (const uint32_t index : output_indices_) {
    if (!values[index]) base::panic("a sprint output has no buffer");
    // Copied, not moved, so that a tensor listed twice among the sprint outputs would still be
    // found the second time.
    outputs.push_back(*values[index]);
  }
  Postbox::put(reply, std::move(outputs));
}

SprintError Executor::resolve_error_ids(SprintError error) const {
  auto* failed = std::get_if<sprint_error::SupertaskRun>(&error);
  // Errors that name no supertask have no argument lists to resolve against and return unchanged,
  // without the identity.
  if (failed == nullptr) return error;
  for (const ExecutorTask& task : tasks_) {
    if (task.supertask == failed->supertask) {
      failed->error.inner = resolve_relative(std::move(failed->error.inner), task.input_refs, task.output_refs);
    }
  }
  failed->error._sprint_ref = identity_;
  return error;
}

base::Result<std::shared_ptr<Executor>, SprintBuildError> sequential_sprint(SprintBuilder builder) {
  SprintBuilder wrapper;
  std::vector<TensorRef> inputs;
  // The wrapper's inputs are new tensors without an initializer, matched to the builder's inputs
  // by position alone.
  for (size_t i = 0; i < builder.supertasks()[kSourceTask].outputs.size(); ++i) {
    inputs.push_back(VL_TRY(wrapper.add_tensor(tensor_init::None{})));
  }
  std::vector<TensorRef> outputs;
  for (const uint32_t output : builder.supertasks()[kSinkTask].inputs) {
    // Each output keeps the builder's initializer, because Executor::build panics on a supertask
    // output that has no source.
    outputs.push_back(VL_TRY(wrapper.add_tensor(builder.tensors()[output].init)));
  }
  // Name and multiplicity are read out now, since the builder is moved into
  // SequentialSprint::build below.
  const std::string name = builder.name().value_or("sequential_sprint");
  const uint8_t multiplicity = builder.max_multiplicity;
  std::shared_ptr<SequentialSprint> plan = VL_TRY(SequentialSprint::build(std::move(builder)));
  VL_TRY(wrapper.set_inputs(inputs));
  VL_TRY(wrapper.set_outputs(outputs));
  SupertaskIo io = VL_TRY(wrapper.check_supertask_io(inputs, std::span<const TensorRef>(outputs)));
  const SupertaskRef supertask = VL_TRY(wrapper.add_supertask(std::move(plan), std::move(io)));
  VL_TRY(wrapper.name_supertask(supertask, name));
  wrapper.max_multiplicity = multiplicity;
  // Without outputs the one supertask feeds nothing; it still runs, and the run answers with
  // no outputs.
  wrapper.allow_unused_supertasks = true;
  return Executor::build(std::move(wrapper));
}

}  // namespace sprinter
