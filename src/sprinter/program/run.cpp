/*
 * Runs a RunProgram on locked buffers: run checks the arguments, allocates the temporaries and
 * hands both to run_with_temps, which executes the plans. Plans depend on argument layouts alone,
 * so run, temp_requirements and run_with_temps share the plan cache of the unit, and a matching
 * layout skips the planning. run_with_temps does not repeat the argument checks of run. Arguments
 * and temporaries live in one shared RunParams until its last holder drops it, and a failed run
 * waits a limited time for that moment before it answers.
 */
#include "sprinter/program/run.h"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <map>
#include <utility>

#include "base/arith.h"
#include "base/async/oneshot.h"
#include "base/async/timeout.h"
#include "base/debug.h"
#include "base/event.h"
#include "sprinter/internal/labelled_list.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/npu/core.h"

namespace sprinter {

namespace {

using base::async::Task;

constexpr const char* kRunTarget = "velmora_sprinter::npu::program::run";

// Takes the real byte sizes of the buffers, not those of the slots, so an output buffer larger
// than its slot gives a different layout from one that fits exactly. Positions count per device
// kind: host, NPU, host become 0, 0, 1.
template <class Lock>
std::vector<PlanParamRef> layouts_of(const std::vector<Lock>& locks) {
  std::vector<Device> devices;
  std::vector<uint64_t> sizes;
  for (const Lock& lock : locks) {
    devices.push_back(lock.buffer().device());
    sizes.push_back(lock.buffer().size_in_bytes());
  }
  return param_refs(devices, sizes);
}

// The plans for these layouts: the cached ones when they were made for them, else new ones,
// which the cache keeps.
std::shared_ptr<const Plans> prepare(const RunProgram& unit, const std::vector<PlanParamRef>& inputs,
                                     const std::vector<PlanParamRef>& outputs) {
  // The comparison covers position, size and device, so a buffer of equal size on another core
  // also leads to new plans. The local shared pointer keeps the cached plans alive during the
  // comparison, whatever the cache does meanwhile.
  if (std::shared_ptr<const Plans> cached = unit.cached_plans()) {
    if (cached->inputs == inputs && cached->outputs == outputs) return cached;
  }
  auto plans = std::make_shared<const Plans>(Plans::from_args(unit, inputs, outputs, std::nullopt));
  unit.cache_plans(plans);
  return plans;
}

// Gives one entry per core, in device order. Each cluster is charged to its first core, so its
// core list must not be empty: two clusters of 0x1000 and 0x800 bytes that start on the same core
// give a single entry of 0x1800.
std::vector<std::pair<NpuDevice, uint64_t>> requirements(const Plans& plans) {
  std::map<NpuDevice, uint64_t> sums;
  for (const ClusterSpan& cluster : plans.cluster_spans) {
    uint64_t& sum = sums[cluster.cores.front()->device()];
    const std::optional<uint64_t> grown = base::checked_add(sum, cluster.size);
    if (!grown) base::panic("alloc_size overflow");
    sum = *grown;
  }
  return {sums.begin(), sums.end()};
}

// How long a failed run waits for the device commands it cancelled to give back its arguments
// and temporaries (a command ends on its device, not at the cancel).
constexpr std::chrono::seconds kParamsReleaseWait{5};

// The run's arguments and temporaries, shared by its plans and the device commands they start,
// with word of the moment the last holder lets them go.
struct HeldParams {
  std::shared_ptr<const RunParams> params;
  base::async::OneshotReceiver<bool> released;
};

// The signal lives in the deleter of the shared pointer, so it fires exactly when the last copy
// goes, whoever holds it. The sender sits behind a shared pointer of its own because a shared_ptr
// deleter must be copyable.
HeldParams hold_params(RunParams params) {
  auto [release, released] = base::async::oneshot<bool>();
  auto signal = std::make_shared<base::async::OneshotSender<bool>>(std::move(release));
  std::shared_ptr<const RunParams> shared(new RunParams(std::move(params)), [signal](const RunParams* held) {
    // Deletes before it sends, so that the receiver wakes only after the locks and temporaries of
    // the run have been destroyed.
    delete held;
    (void)std::move(*signal).send(true);
  });
  return {std::move(shared), std::move(released)};
}

// Only the end of the wait matters, so the received value is dropped; the task exists to give the
// timeout something to run.
Task<bool> await_params_release(base::async::OneshotReceiver<bool> released) {
  (void)co_await released.recv();
  co_return true;
}

template <class Lock>
std::string argument_lines(std::string_view letter, const std::vector<Lock>& locks) {
  return internal::labelled_list(letter, " = ", "\n\t", locks,
                                 [](std::string& out, const Lock& lock) { out += fmt::format("{:?}", lock.buffer()); });
}

}  // namespace

// Looks up slots by argument position, so the caller must have compared the counts first, as run
// does.
base::Result<void, SupertaskError> bind_inputs(const RunProgram& unit, const std::vector<BufferReadLock>& inputs) {
  for (uint64_t i = 0; i < inputs.size(); ++i) {
    const Buffer& buffer = inputs[i].buffer();
    const InputSlot& slot = unit.inputs().at(i);
    // A slot without a size accepts a buffer of any length; one with a size wants exactly that
    // length, neither shorter nor longer.
    if (slot.size && buffer.size_in_bytes() != *slot.size) {
      return base::unexpected(SupertaskError(
          supertask_error::Copy{TensorRef::tagged(tag::kInput, i), TensorRef::tagged(tag::kNpuDeviceMemory, 0),
                                copy_error::LengthMismatch{buffer.size_in_bytes(), *slot.size}}));
    }
    if (!unit.accepts_device(slot.cluster, buffer.storage()->device_ref())) {
      return base::unexpected(SupertaskError(
          supertask_error::BadNonCpuDeviceForSupertaskInput{i, unit.required_device(slot.cluster), buffer.device()}));
    }
  }
  return {};
}

base::Result<void, SupertaskError> bind_outputs(const RunProgram& unit, const std::vector<BufferWriteLock>& outputs) {
  for (uint64_t i = 0; i < outputs.size(); ++i) {
    const Buffer& buffer = outputs[i].buffer();
    const OutputSlot& slot = unit.outputs().at(i);
    // Unlike an input, an output buffer may be larger than its slot; only a shorter one is
    // refused.
    if (buffer.size_in_bytes() < slot.size) {
      return base::unexpected(SupertaskError(
          supertask_error::Copy{TensorRef::tagged(tag::kNpuDeviceMemory, 0), TensorRef::tagged(tag::kOutput, i),
                                copy_error::InsufficientCapacityInBytes{slot.size, buffer.size_in_bytes()}}));
    }
    // The launches write an output in place on their run core: one on another core, even one
    // that shares its memory, would stop the planning ("Misplaced RunProgram output").
    const bool elsewhere = buffer.device().is_npu() && buffer.device() != unit.required_device(slot.cluster);
    if (!unit.accepts_device(slot.cluster, buffer.storage()->device_ref()) || elsewhere) {
      return base::unexpected(SupertaskError(
          supertask_error::BadNonCpuDeviceForSupertaskOutput{i, unit.required_device(slot.cluster), buffer.device()}));
    }
  }
  return {};
}

// Answers from devices alone, before buffers exist, by assuming that each argument has exactly the
// size of its slot. The plans built for this go into the cache, so a following run with the same
// layout can use them.
std::vector<std::pair<NpuDevice, uint64_t>> temp_requirements(const RunProgram& unit, const std::vector<Device>& inputs,
                                                              const std::vector<Device>& outputs) {
  if (inputs.size() != unit.inputs().size()) {
    base::panic_assert_eq_failed(fmt::format("{}", inputs.size()), fmt::format("{}", unit.inputs().size()));
  }
  if (outputs.size() != unit.outputs().size()) {
    base::panic_assert_eq_failed(fmt::format("{}", outputs.size()), fmt::format("{}", unit.outputs().size()));
  }
  std::vector<uint64_t> input_sizes;
  for (const InputSlot& slot : unit.inputs()) {
    // With no buffer at hand, an input slot without a fixed size leaves nothing to plan with, so
    // it stops here.
    if (!slot.size) base::panic_unwrap_none();
    input_sizes.push_back(*slot.size);
  }
  std::vector<uint64_t> output_sizes;
  for (const OutputSlot& slot : unit.outputs()) output_sizes.push_back(slot.size);
  return requirements(*prepare(unit, param_refs(inputs, input_sizes), param_refs(outputs, output_sizes)));
}

Task<base::Result<void, SupertaskError>> run(std::shared_ptr<const RunProgram> unit, std::vector<BufferReadLock> inputs,
                                             std::vector<BufferWriteLock> outputs) {
  base::log::Span span(base::log::Level::Info, "telemetry", "run");
  if (span.is_enabled()) span.field("name", "RunProgram::run").field("cat", "Sprinter");
  // The whole run, its plans' executions included, happens inside the span.
  detail::SpanScope scope;
  // The scope is declared after the span and therefore destroyed before it, so the span is left
  // before it ends on every return path.
  if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
  if (base::log::enabled(base::log::Level::Trace)) {
    for (const ProgramSpec& spec : unit->programs()) {
      VL_TRACE(kRunTarget, "Run NpuTask: prepared in {}, running in {} with {} inputs & {} outputs",
               spec.program->prep_core->device(), spec.run_core->device(), spec.program->inputs.size(),
               spec.program->outputs.size());
    }
  }
  using Failure = base::Unexpected<SupertaskError>;
  // The counts come first because the binding checks index the slots by argument position.
  if (inputs.size() != unit->inputs().size()) {
    co_return Failure(supertask_error::BadSupertaskInputCount{unit->inputs().size(), inputs.size()});
  }
  if (outputs.size() != unit->outputs().size()) {
    co_return Failure(supertask_error::BadSupertaskOutputCount{unit->outputs().size(), outputs.size()});
  }
  // Binding comes before planning because bad arguments are answered here with an error, while the
  // planner stops on a broken invariant.
  if (base::Result<void, SupertaskError> bound = bind_inputs(*unit, inputs); !bound) {
    co_return Failure(std::move(bound).error());
  }
  if (base::Result<void, SupertaskError> bound = bind_outputs(*unit, outputs); !bound) {
    co_return Failure(std::move(bound).error());
  }
  // The layouts are read while the locks are still here; they are moved away further down.
  const std::shared_ptr<const Plans> plans = prepare(*unit, layouts_of(inputs), layouts_of(outputs));
  std::vector<Buffer> temporaries;
  for (const auto& [core, bytes] : requirements(*plans)) {
    base::Result<Buffer, AllocError> temporary = Buffer::allocate(BufferElementType::U8, bytes, Device(core));
    // No plan has started yet, so an early return simply releases the temporaries allocated so far
    // along with the argument locks.
    if (!temporary) {
      co_return Failure(
          supertask_error::Alloc{TensorRef::tagged(tag::kNpuDeviceMemory, 0), std::move(temporary).error()});
    }
    temporaries.push_back(std::move(*temporary));
  }
  base::Result<void, NpuError> ran =
      co_await run_with_temps(std::move(unit), std::move(inputs), std::move(outputs), std::move(temporaries));
  if (!ran) co_return Failure(supertask_error::Other{base::Report(ran.error())});
  co_return base::Result<void, SupertaskError>();
}

// Expects temporaries that cover what temp_requirements reports for the same layouts. It reuses
// the cached plans if they fit and otherwise plans again from the real layouts.
Task<base::Result<void, NpuError>> run_with_temps(std::shared_ptr<const RunProgram> unit,
                                                  std::vector<BufferReadLock> inputs,
                                                  std::vector<BufferWriteLock> outputs,
                                                  std::vector<Buffer> temporaries) {
  if (base::log::enabled(base::log::Level::Trace)) {
    VL_TRACE(kRunTarget, "Executing {}", base::pretty_debug_string(*unit));
    VL_TRACE(kRunTarget, "Inputs:\n\t{}", argument_lines("I", inputs));
    VL_TRACE(kRunTarget, "Outputs:\n\t{}", argument_lines("O", outputs));
    VL_TRACE(kRunTarget, "Temps:\n\t{}",
             internal::labelled_list("T", " = ", "\n\t", temporaries, [](std::string& out, const Buffer& buffer) {
               out += fmt::format("{:?}", buffer);
             }));
  }
  HeldParams held = hold_params(RunParams::from(std::move(inputs), std::move(outputs), std::move(temporaries)));
  std::shared_ptr<const Plans> plans = unit->cached_plans();
  // This tests the sizes of the temporaries as well as the layouts. Planning again does not cure a
  // temporary that is too small: the new plans need the same space, and Plans::execute stops on
  // them.
  const bool reusable = plans && plans->can_execute(*held.params);
  if (reusable) {
    VL_TRACE(kRunTarget, "Cached plans is reusable!");
  } else {
    VL_TRACE(kRunTarget, "Will prepare new plans...");
    plans =
        std::make_shared<const Plans>(Plans::from_args(*unit, held.params->inputs, held.params->outputs, std::nullopt));
  }
  // The parameters are moved, not copied: a reference left in this frame would keep them alive,
  // and the wait after a failure would then run to its full timeout every time. Nothing below may
  // use held.params.
  base::Result<void, NpuError> executed = co_await Plans::execute(plans, std::move(held.params));
  if (!executed) {
    // The failure is answered once the commands it cancelled have let go of the run's buffers
    // and temporaries, so that a run right after it finds the core's memory as it was.
    auto releasing = base::async::with_timeout(await_params_release(std::move(held.released)), kParamsReleaseWait);
    // A timeout only adds the warning. The caller still gets the original error, and the remaining
    // commands keep the buffers alive through their own references.
    if (!co_await std::move(releasing)) {
      VL_WARN(kRunTarget, "the cancelled commands of a failed run still hold its buffers after {} s",
              kParamsReleaseWait.count());
    }
    co_return base::unexpected(std::move(executed).error());
  }
  // New plans enter the cache only after a successful execution; reused ones came from there.
  if (!reusable) unit->cache_plans(std::move(plans));
  VL_DEBUG(kRunTarget, "Finished running all programs.");
  co_return base::Result<void, NpuError>();
}

}  // namespace sprinter
