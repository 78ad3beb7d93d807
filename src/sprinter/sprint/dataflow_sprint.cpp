/*
 * Turns a checked SprintBuilder into tables of supertasks and routes, and runs them by the arrival
 * of buffers. build gives each supertask a template of input slots and the routes its outputs
 * take; a run copies the templates into a RunState, and deliver fills slots until a supertask's
 * inputs are complete and it becomes ready. run_chain executes a ready supertask, delivers its
 * outputs, continues with the first supertask this made ready and spawns the others. The chains of
 * a run share its RunState. A sprint of one qualifying supertask can instead go through try_permit
 * and run_on_calling_thread.
 */
#include "sprinter/sprint/dataflow_sprint.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <exception>
#include <iterator>
#include <map>
#include <unordered_map>
#include <utility>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/sprint/relative_refs.h"
#include "sprinter/sprint/sequential_sprint.h"
#include "sprinter/sprint/sprint_names_record.h"

namespace sprinter {

namespace {

constexpr std::string_view kDataflowTarget = "velmora_sprinter::run::executor";

// The null sprint reference is filled in by resolve_error_ids, which also turns the relative
// tensor positions in the error into the sprint's own references.
SprintError task_error(const DataflowSupertask& task, SupertaskError error) {
  return sprint_error::SupertaskRun{task.supertask, SprinterRunError{std::move(error), nullptr}};
}

// The answer of a run whose outputs can no longer arrive.
base::Unexpected<SprintError> cancelled_run() {
  return base::unexpected(SprintError(sprint_error::Run{SprinterRunError{supertask_error::Cancelled{}, nullptr}}));
}

// The consumer's buffers filled along `routes` from `buffers`; none when they stay incomplete.
std::optional<PartialVec::Filled> routed(const PartialVec& slots_template, const std::vector<Route>& routes,
                                         std::span<const Buffer> buffers) {
  return slots_template.filled_copy([&](const auto& set) {
    for (const Route& route : routes) {
      for (const auto& [output, slot] : route.pairs) set(slot, buffers[output]);
    }
  });
}

// Whether `routes` fill the `count` slots of `slots`, none of which holds a buffer, each with
// the buffer of its own position.
bool in_place(const std::vector<Route>& routes, const PartialVec& slots, size_t count) {
  if (slots.size() != count) return false;
  for (size_t w = 0; w * 64 < count; ++w) {
    // One bit per slot still empty. A count of 70 gives a full first word and 0x3f for the second;
    // the full word is a separate case because shifting a 64-bit value by 64 is undefined.
    const uint64_t all = count - w * 64 >= 64 ? ~uint64_t{0} : (uint64_t{1} << (count - w * 64)) - 1;
    if (slots.missing_word(w) != all) return false;
  }
  size_t pairs = 0;
  std::vector<bool> filled(count, false);
  for (const Route& route : routes) {
    for (const auto& [from, slot] : route.pairs) {
      // With repeats and mismatches refused here, reaching `count` pairs proves that every slot
      // was covered.
      if (from != slot || slot >= count || filled[slot]) return false;
      filled[slot] = true;
      ++pairs;
    }
  }
  return pairs == count;
}

std::vector<TensorRef> refs_of(const SprintBuilder& builder, const std::vector<uint32_t>& indices) {
  std::vector<TensorRef> refs;
  for (const uint32_t index : indices) refs.push_back(builder.tensor_ref(index));
  return refs;
}

// One slot per tensor, the Set tensors' buffers in theirs.
std::shared_ptr<const PartialVec> slots_of(const SprintBuilder& builder, const std::vector<uint32_t>& tensors) {
  auto slots = std::make_shared<PartialVec>(tensors.size());
  for (size_t k = 0; k < tensors.size(); ++k) {
    // Set buffers sit in the template from the start, so a run's copy has them already and waits
    // only for the routed ones.
    if (const auto* set = std::get_if<tensor_init::Set>(&builder.tensors()[tensors[k]].init)) {
      (void)slots->set(k, set->buffer);
    }
  }
  return slots;
}

// Where the tensors `outputs` (a producer's outputs in order) go, ordered by consumer.
// A consumer's inputs up to this many are searched for a tensor's slot; a longer list gets a
// map from tensor to its first slot, made once, so that a consumer of many tensors costs as many
// look-ups, not their square.
constexpr size_t kSearchedInputs = 16;

// Each consumer gets a single route holding all its pairs of output position and input slot. For
// outputs {5, 7}, with supertask 2 reading {7, 5} and the sprint returning {5}, the result is the
// sprint-output route with (0, 0), then a route to table position 0 with (0, 1) and (1, 0).
std::vector<Route> route_outputs(const SprintBuilder& builder, const std::vector<uint32_t>& outputs) {
  std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> by_consumer;
  std::unordered_map<uint32_t, std::unordered_map<uint32_t, uint32_t>> slots_of_long;
  const auto slot_of = [&](uint32_t consumer, uint32_t tensor) -> uint32_t {
    const std::vector<uint32_t>& inputs = builder.supertasks()[consumer].inputs;
    if (inputs.size() <= kSearchedInputs) {
      const auto slot = std::find(inputs.begin(), inputs.end(), tensor);
      if (slot == inputs.end()) base::panic("a consumer does not read its tensor");
      return static_cast<uint32_t>(slot - inputs.begin());
    }
    auto [entry, made] = slots_of_long.try_emplace(consumer);
    std::unordered_map<uint32_t, uint32_t>& slots = entry->second;
    if (made) {
      slots.reserve(inputs.size());
      for (uint32_t k = 0; k < inputs.size(); ++k) slots.try_emplace(inputs[k], k);
    }
    const auto slot = slots.find(tensor);
    if (slot == slots.end()) base::panic("a consumer does not read its tensor");
    return slot->second;
  };
  for (uint32_t j = 0; j < outputs.size(); ++j) {
    for (const uint32_t consumer : builder.tensors()[outputs[j]].consumers) {
      if (consumer == kSourceTask) base::panic("assertion failed: !next_supertasks.contains_key(&SOURCE_TASK)");
      by_consumer[consumer].emplace_back(j, slot_of(consumer, outputs[j]));
    }
  }
  std::vector<Route> routes;
  for (auto& [consumer, pairs] : by_consumer) {
    routes.push_back(Route{consumer == kSinkTask ? Route::kSprintOutputs : consumer - 2, std::move(pairs)});
  }
  return routes;
}

}  // namespace

// The vectors of one run. When the last of its supertasks lets go of it, a run of a sprint
// without outputs answers with none, and a run whose outputs can no longer arrive (a sprint
// built with unreachable outputs allowed) answers Cancelled rather than never; a run that
// has answered already keeps that answer.
struct DataflowSprint::RunState {
  // Each run works on its own copies of the templates, so concurrent runs of one sprint do not
  // fill each other's slots.
  RunState(const DataflowSprint& owner, std::weak_ptr<Postbox> reply_to, base::log::Span parent)
      : inputs(owner.supertasks_.size()),
        outputs(*owner.output_template_),
        reply(std::move(reply_to)),
        span(std::move(parent)) {
    for (size_t k = 0; k < owner.supertasks_.size(); ++k) inputs[k].emplace(*owner.supertasks_[k].input_template);
  }
  // The destructor may answer the run, so a copy going out of scope would answer for a run still
  // under way.
  RunState(const RunState&) = delete;
  RunState& operator=(const RunState&) = delete;
  ~RunState() {
    // deliver answers only when a buffer completes the outputs, which cannot happen when there are
    // none; a successful run is then answered from here.
    if (outputs.size() == 0) {
      Postbox::put(reply, std::vector<Buffer>{});
    } else if (outputs.state() != PartialVec::State::Taken) {
      Postbox::put(reply, cancelled_run());
    }
  }

  // The vector that a route delivers to.
  PartialVec& consumer(const Route& route) {
    return route.consumer == Route::kSprintOutputs ? outputs : *inputs.at(route.consumer);
  }

  std::vector<std::optional<PartialVec>> inputs;  // by task position
  PartialVec outputs;
  std::weak_ptr<Postbox> reply;
  base::log::Span span;
};

base::Result<std::shared_ptr<DataflowSprint>, SprintBuildError> DataflowSprint::build(SprintBuilder builder) {
  if (builder.supertasks().size() < 2) base::panic("assertion failed: build_supertasks.len() >= 2");
  if (!builder.supertasks()[kSinkTask].outputs.empty()) {
    base::panic("assertion failed: build_supertasks[SINK_TASK].outputs.is_empty()");
  }
  if (!builder.supertasks()[kSourceTask].inputs.empty()) {
    base::panic("assertion failed: build_supertasks[SOURCE_TASK].inputs.is_empty()");
  }
  // Both passes are called for their errors and their results are dropped: at run time the arrival
  // of buffers decides the order.
  VL_TRY(builder.order_supertasks(false));
  VL_TRY(builder.mark_used_supertasks());
  auto sprint = std::make_shared<DataflowSprint>(Private{});
  const std::vector<TensorNode>& tensors = builder.tensors();
  const std::vector<SupertaskNode>& supertasks = builder.supertasks();
  for (uint32_t s = 2; s < supertasks.size(); ++s) {
    const SupertaskNode& node = supertasks[s];
    if (node.kind != SupertaskKind::Task) base::panic("missing runner");
    DataflowSupertask task;
    task.runner = node.run;
    for (const uint32_t output : node.outputs) {
      const auto* source = std::get_if<tensor_init::Source>(&tensors[output].init);
      if (source == nullptr) base::panic("internal error: entered unreachable code: missing tensor initializer");
      task.output_sources.push_back(source->source);
    }
    // At least one permit, since a semaphore of zero would leave each run of this supertask
    // waiting forever. A copy supertask has no runner and gets no semaphore.
    if (node.run)
      task.permits = std::make_shared<base::async::Semaphore>(std::max<size_t>(1, node.run->max_multiplicity()));
    task.supertask = builder.supertask_ref(s);
    task.input_refs = refs_of(builder, node.inputs);
    task.output_refs = refs_of(builder, node.outputs);
    task.input_template = slots_of(builder, node.inputs);
    task.routes = route_outputs(builder, node.outputs);
    sprint->supertasks_.push_back(std::move(task));
  }
  sprint->inputs_ = refs_of(builder, supertasks[kSourceTask].outputs);
  sprint->input_routes_ = route_outputs(builder, supertasks[kSourceTask].outputs);
  sprint->output_template_ = slots_of(builder, supertasks[kSinkTask].inputs);
  sprint->runtime_ = std::make_unique<base::async::Runtime>();
  register_sprint_names(builder.sprint_id(), names_record(builder));
  sprint->identity_ = builder.identity();
  // Zero is a table position here, the sprint's first supertask, and not kSourceTask.
  const auto to_the_task = [](const Route& route) { return route.consumer == 0; };
  const auto to_the_outputs = [](const Route& route) { return route.consumer == Route::kSprintOutputs; };
  // The direct path needs one supertask between inputs and outputs and nothing around it: a sprint
  // input that is also a sprint output has a route to the outputs and rules it out.
  sprint->runs_now_ =
      sprint->supertasks_.size() == 1 && sprint->supertasks_[0].runner && sprint->supertasks_[0].runner->runs_now() &&
      std::all_of(sprint->input_routes_.begin(), sprint->input_routes_.end(), to_the_task) &&
      std::all_of(sprint->supertasks_[0].routes.begin(), sprint->supertasks_[0].routes.end(), to_the_outputs);
  if (sprint->runs_now_) {
    const DataflowSupertask& task = sprint->supertasks_[0];
    sprint->inputs_in_place_ = in_place(sprint->input_routes_, *task.input_template, sprint->inputs_.size());
    sprint->outputs_in_place_ = in_place(task.routes, *sprint->output_template_, task.output_sources.size());
  }
  return sprint;
}

DataflowSprint::~DataflowSprint() {
  VL_INFO(kDataflowTarget, "Executor shutting down");
  // Reset in the body, before the members are destroyed, because chains on the runtime read this
  // object's tables through `this`.
  runtime_.reset();
}

// Delivers the sprint inputs as if the source boundary had just finished; supertasks completed by
// them are appended to `ready` for the caller to start.
std::shared_ptr<DataflowSprint::RunState> DataflowSprint::start(std::vector<Buffer> inputs,
                                                                std::weak_ptr<Postbox> reply, base::log::Span span,
                                                                Ready& ready) const {
  if (inputs.size() != inputs_.size()) {
    base::panic(fmt::format("a run of {} inputs given {} buffers", inputs_.size(), inputs.size()));
  }
  auto run = std::make_shared<RunState>(*this, std::move(reply), std::move(span));
  for (const Route& route : input_routes_) deliver(*run, route, inputs, ready);
  return run;
}

// Slots left empty are not an error: they wait for another producer. The producer whose buffer
// completes a vector takes it, and so makes the consumer ready or answers the run.
void DataflowSprint::deliver(RunState& run, const Route& route, std::span<const Buffer> buffers, Ready& ready) const {
  const bool to_outputs = route.consumer == Route::kSprintOutputs;
  PartialVec& slots = run.consumer(route);
  bool complete = false;
  for (const auto& [output, slot] : route.pairs) {
    if (output >= buffers.size()) base::panic("a route from beyond its producer's outputs");
    // set() stands first in the `||`, because once `complete` is true the short circuit would
    // otherwise skip the remaining buffers.
    complete = slots.set(slot, buffers[output]) || complete;
  }
  if (!complete) return;
  std::optional<std::vector<Buffer>> taken = slots.take();
  if (!taken) return;
  if (to_outputs) {
    Postbox::put(run.reply, *std::move(taken));
  } else {
    ready.push_back(ReadyTask{route.consumer, *std::move(taken)});
  }
}

// The error is posted before the chain lets go of the run's state, whose destructor would
// otherwise answer Cancelled first. Only direct consumers are abandoned; supertasks behind them
// receive nothing from them and so do not become ready.
void DataflowSprint::fail(RunState& run, const DataflowSupertask& task, SupertaskError error) const {
  Postbox::put(run.reply, base::unexpected(task_error(task, std::move(error))));
  for (const Route& route : task.routes) {
    run.consumer(route).abandon();
  }
}

// Not a coroutine itself, so the inputs are delivered and the extra chains spawned during the
// call, before the caller awaits anything. With supertasks 0, 1 and 3 ready, 0 goes into the
// returned task and 1 and 3 to the runtime.
base::async::Task<void> DataflowSprint::run(std::vector<Buffer> inputs, std::weak_ptr<Postbox> reply,
                                            base::log::Span span) {
  Ready ready;
  std::shared_ptr<RunState> run = start(std::move(inputs), std::move(reply), std::move(span), ready);
  std::optional<ReadyTask> first;
  if (!ready.empty()) {
    first.emplace(std::move(ready.front()));
    ready.erase(ready.begin());
    spawn_ready(run, std::move(ready));
  }
  return run_chain(std::move(run), std::move(first), false);
}

namespace {

// The buffers moved into `list`, whose own are let go first: its memory holds them.
template <class Buffers>
std::vector<Buffer> moved_into(std::vector<Buffer>& list, Buffers& buffers) {
  // Clearing keeps the capacity, so 2 outputs after 3 inputs need no allocation. `buffers` must
  // not be `list` itself, and its elements are left moved-from.
  list.clear();
  list.insert(list.end(), std::make_move_iterator(buffers.begin()), std::make_move_iterator(buffers.end()));
  return std::move(list);
}

}  // namespace

std::optional<base::async::Permits> DataflowSprint::try_permit() const {
  if (!runs_now_) base::panic("run_now of an executor that cannot run at once");
  return supertasks_[0].permits->try_acquire(1);
}

// Returns none if the run cannot be completed here; `inputs` is then unchanged, since it is
// overwritten only when the outputs are moved into it at the end.
std::optional<SprintOutcome> DataflowSprint::run_on_calling_thread(std::vector<Buffer>& inputs,
                                                                   base::async::Permits permit) const {
  if (!runs_now_) base::panic("run_now of an executor that cannot run at once");
  if (inputs.size() != inputs_.size()) {
    base::panic(fmt::format("a run of {} inputs given {} buffers", inputs_.size(), inputs.size()));
  }
  const DataflowSupertask& task = supertasks_[0];
  std::optional<PartialVec::Filled> routed_inputs;
  if (!inputs_in_place_) {
    routed_inputs = routed(*task.input_template, input_routes_, inputs);
    if (!routed_inputs) return std::nullopt;
  }
  const std::span<const Buffer> task_inputs = inputs_in_place_ ? std::span<const Buffer>(inputs) : *routed_inputs;
  std::optional<SupertaskError> failure;
  Created created;
  try {
    failure = take_outputs(task, created);
    // Scoped to the try block so that the locks are released before the buffers in `created` are
    // handed out.
    RunArgs args;
    if (!failure) failure = lock_args(task_inputs, created, args);
    if (!failure) {
      // Every unit runs through its asynchronous form, also one that finishes at once here.
      VL_DEBUG(kDataflowTarget, "{}: Asynchronously running {}", task.supertask.long_text(true),
               run_debug_text(*task.runner));
      const base::log::Span span = detail::run_span();
      const base::log::SpanGuard entered = span.enter();
      StartedRun started = task.runner->run(args);
      if (!started.finished()) return std::nullopt;
      base::Result<void, SupertaskError> result = std::move(started).value();
      if (!result) failure = std::move(result).error();
    }
  } catch (const base::Panic&) {
    failure = supertask_error::Panic{PanicError{panic_text(std::current_exception())}};
  }
  permit = base::async::Permits();
  if (failure) return base::unexpected(task_error(task, *std::move(failure)));
  if (outputs_in_place_) return moved_into(inputs, created);
  std::optional<PartialVec::Filled> outputs = routed(*output_template_, task.routes, created);
  if (!outputs) return cancelled_run();
  return moved_into(inputs, *outputs);
}

// Each chain holds a share of the state, so the run stays open until the last one ends. Its result
// is discarded, hence catch_all: an exception leaving it would reach nobody.
void DataflowSprint::spawn_ready(const std::shared_ptr<RunState>& run, Ready ready) const {
  for (ReadyTask& task : ready) {
    base::async::Task<void> chain = run_chain(run, std::move(task), true);
    (void)base::async::spawn(*runtime_, detail::in_span(run->span, std::move(chain)));
  }
}

// Positions match the supertask's output list, and so do the tagged references in errors. On
// failure `created` keeps the buffers taken so far, and its owner lets them go.
std::optional<SupertaskError> DataflowSprint::take_outputs(const DataflowSupertask& task, Created& created) {
  for (size_t k = 0; k < task.output_sources.size(); ++k) {
    base::Result<Buffer, AllocError> buffer = task.output_sources[k]->take();
    if (!buffer) return supertask_error::Alloc{TensorRef::tagged(tag::kOutput, k), buffer.error()};
    created.push_back(*std::move(buffer));
  }
  return std::nullopt;
}

// Locks are tried, not waited for: a buffer that cannot be locked fails the supertask with the
// position of that buffer. Locks taken before a failure stay in `args` until it is cleared or
// destroyed.
std::optional<SupertaskError> DataflowSprint::lock_args(std::span<const Buffer> inputs, const Created& created,
                                                        RunArgs& args) {
  args.inputs.reserve(inputs.size());
  for (size_t k = 0; k < inputs.size(); ++k) {
    base::Result<BufferReadLock, LockError> lock = inputs[k].try_read();
    if (!lock) return supertask_error::CannotLock{TensorRef::tagged(tag::kInput, k), lock.error()};
    args.inputs.push_back(*std::move(lock));
  }
  args.outputs.reserve(created.size());
  for (size_t k = 0; k < created.size(); ++k) {
    base::Result<BufferWriteLock, LockError> lock = created[k].try_write();
    if (!lock) return supertask_error::CannotLock{TensorRef::tagged(tag::kOutput, k), lock.error()};
    args.outputs.push_back(*std::move(lock));
  }
  return std::nullopt;
}

// With catch_all false, exceptions other than panics travel to whoever awaits the chain; with true
// they end the run as Cancelled. The loop lets a line of supertasks run without a spawn for each
// step: with 0 feeding 1 and 1 feeding 2, one chain runs all three.
base::async::Task<void> DataflowSprint::run_chain(std::shared_ptr<RunState> run, std::optional<ReadyTask> next,
                                                  bool catch_all) const {
  while (next) {
    if (next->position >= supertasks_.size()) base::panic("a ready supertask beyond the executor's table");
    const DataflowSupertask& task = supertasks_[next->position];
    const ReadyTask current = *std::move(next);
    next.reset();
    // Nobody waits for the run any more: its supertasks stop here.
    if (run->reply.expired()) break;
    std::optional<SupertaskError> failure;
    Ready ready;
    try {
      Created created;
      // Outputs come before the permit, so a supertask waiting for its turn already holds them;
      // the locks are taken after it, so none are held while waiting.
      failure = take_outputs(task, created);
      std::optional<base::async::Permits> permit;
      if (!failure && task.permits) {
        // A free permit is taken at once; only a task that has to wait for one suspends.
        permit = task.permits->try_acquire(1);
        if (!permit) {
          auto acquire = task.permits->acquire(1);
          base::Result<base::async::Permits, base::async::AcquireError> acquired = co_await std::move(acquire);
          if (!acquired) base::panic("called `Result::unwrap()` on an `Err` value");
          permit.emplace(*std::move(acquired));
        }
      }
      RunArgs args;
      args.context = run->reply;
      if (!failure) failure = lock_args(current.inputs, created, args);
      if (!failure && task.runner) {
        VL_DEBUG(kDataflowTarget, "{}: Asynchronously running {}", task.supertask.long_text(true),
                 run_debug_text(*task.runner));
        const base::log::Span span = detail::run_span();
        detail::SpanScope scope;
        if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
        StartedRun started = task.runner->run(args);
        std::optional<base::Result<void, SupertaskError>> result;
        if (started.finished()) {
          result.emplace(std::move(started).value());
        } else {
          base::async::Task<base::Result<void, SupertaskError>> running = std::move(started).task();
          result.emplace(co_await std::move(running));
        }
        if (!*result) failure = std::move(*result).error();
      } else if (!failure) {
        // No runner means a copy, and build does not limit its lists, so the counts are checked
        // here.
        if (args.inputs.size() != 1) base::panic("Copying supertask should have a single input");
        if (args.outputs.size() != 1) base::panic("Copying supertask should have a single output");
        VL_DEBUG(kDataflowTarget, "{}: Copying", task.supertask.long_text(true));
        base::async::Task<base::Result<void, CopyError>> copy =
            copy_into(args.outputs[0], args.inputs[0].buffer(), HeldLock::ReadHeld);
        base::Result<void, CopyError> copied = co_await std::move(copy);
        if (!copied) {
          failure = supertask_error::Copy{TensorRef::tagged(tag::kInput, 0), TensorRef::tagged(tag::kOutput, 0),
                                          copied.error()};
        }
      }
      // The write locks must be gone before delivery: a consumer started by it tries to read these
      // buffers at once and would fail with CannotLock. The permit goes too, so waiting runs need
      // not sit through the delivery.
      args = RunArgs{};
      permit.reset();
      if (!failure) {
        for (const Route& route : task.routes) deliver(*run, route, created, ready);
      }
    } catch (const base::Panic&) {
      failure = supertask_error::Panic{PanicError{panic_text(std::current_exception())}};
    } catch (...) {
      if (!catch_all) throw;
      failure = supertask_error::Cancelled{};
    }
    if (failure) {
      fail(*run, task, *std::move(failure));
      break;
    }
    if (ready.empty()) break;
    next.emplace(std::move(ready.front()));
    ready.erase(ready.begin());
    spawn_ready(run, std::move(ready));
  }
}

// Errors of other kinds pass through unchanged. Relative positions mean something only beside the
// lists of the supertask that failed: output 1 stands for its output_refs[1], so that supertask is
// looked up first.
SprintError DataflowSprint::resolve_error_ids(SprintError error) const {
  auto* failed = std::get_if<sprint_error::SupertaskRun>(&error);
  if (failed == nullptr) return error;
  for (const DataflowSupertask& task : supertasks_) {
    if (task.supertask == failed->supertask) {
      failed->error.inner = resolve_relative(std::move(failed->error.inner), task.input_refs, task.output_refs);
    }
  }
  failed->error._sprint_ref = identity_;
  return error;
}

// Wraps the whole sequential plan as the one supertask of a new sprint. For a builder of 2 inputs
// and 1 output, the wrapper has tensors 0 to 2 and supertask 2, at table position 0.
base::Result<std::shared_ptr<DataflowSprint>, SprintBuildError> DataflowSprint::build_sequential(
    SprintBuilder builder) {
  SprintBuilder wrapper;
  std::vector<TensorRef> inputs;
  for (size_t i = 0; i < builder.supertasks()[kSourceTask].outputs.size(); ++i) {
    inputs.push_back(VL_TRY(wrapper.add_tensor(tensor_init::None{})));
  }
  std::vector<TensorRef> outputs;
  for (const uint32_t output : builder.supertasks()[kSinkTask].inputs) {
    // The original initializer comes along because check_supertask_io wants a Source on each
    // output; a sprint output of another kind is refused there.
    outputs.push_back(VL_TRY(wrapper.add_tensor(builder.tensors()[output].init)));
  }
  // Name and multiplicity are read before the builder is moved into the plan.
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
  return DataflowSprint::build(std::move(wrapper));
}

}  // namespace sprinter
