// Executing plans: every plan of a run is a task of its own, started at once. Nothing on the host
// orders them: input plans notify the core after writing, the program of a core's first device
// awaits those notifications and the core's run token, tensor-parallel followers start when the
// leader notifies them, output plans await the notification of their block before reading, and
// peer plans await the source before copying and notify the destination after.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <chrono>
#include <utility>
#include <vector>

#include "base/async/task_set.h"
#include "base/debug.h"
#include "base/event.h"
#include "pert-ipc/insts.h"
#include "sprinter/internal/dram_units.h"
#include "sprinter/internal/launch_messages.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/npu/profile_read.h"
#include "sprinter/program/plans.h"
#include "sprinter/program/settings.h"

namespace sprinter {

namespace {

namespace c = device_runtime::device_command;
using base::async::Task;
using pert_ipc::PertInst;

constexpr const char* kPlanExecutionTarget = "velmora_sprinter::npu::program::plans";

using Outcome = base::Result<void, NpuError>;

// An await: a message whose reply orders the commands after it behind its end.
c::Execute await_message(uint64_t address) { return c::Execute{pert_ipc::Program{{}, PertInst::with_len_3(address)}}; }

// One message of notifications; its batch ends once the card has posted them.
c::Execute notify_message(std::vector<pert_ipc::PertStmt> notifications) {
  base::Result<pert_ipc::PertStmt, pert_ipc::StmtError> statement =
      notifications.size() == 1 ? std::move(notifications.front()) : pert_ipc::PertStmt::seq(std::move(notifications));
  if (!statement) base::panic(fmt::format("{}", statement.error()));
  return c::Execute{pert_ipc::Program{{}, std::move(*statement)}};
}

uint64_t track_of(const NpuDevice& core) {
  return 100'000 + uint64_t{core.device_idx} * 1000 + uint64_t{core.first_core_idx} * 10 + core.last_core_idx;
}

// The telemetry span of one plan execution: "cat", "tid", ["thread.name",] "name".
base::log::Span plan_span(const char* name, const NpuDevice& core, bool thread_name) {
  base::log::Span span(base::log::Level::Info, "telemetry_core", name);
  if (!span.is_enabled()) return span;
  span.field("cat", "Sprinter").field("tid", track_of(core));
  if (thread_name) span.field("thread.name", fmt::format("Core {}", core));
  span.field("name", name);
  return span;
}

template <class Plan>
void trace_running(const Plan& plan, const RunParams& params) {
  if (base::log::enabled(base::log::Level::Trace)) {
    VL_TRACE(kPlanExecutionTarget, "Running {}", plan_text(plan, params));
  }
}

// What the per-core programs of a launch plan hold until they have ended on their devices: the
// execution's arguments and the notification value of the plan, which goes back to the core's
// pool on every path, and only once no program of the plan can still await it.
class LaunchHold {
 public:
  LaunchHold(std::shared_ptr<const RunParams> params, device_runtime::Notifier notifier, uint64_t value)
      : params_(std::move(params)), notifier_(std::move(notifier)), value_(value) {}
  LaunchHold(const LaunchHold&) = delete;
  LaunchHold& operator=(const LaunchHold&) = delete;
  ~LaunchHold() { notifier_.free(value_); }
  uint64_t value() const noexcept { return value_; }

 private:
  std::shared_ptr<const RunParams> params_;
  device_runtime::Notifier notifier_;
  uint64_t value_;
};

// One per-core program on its device. A message stored in the temporary span is written there
// first and run by an indirect execution.
Task<Outcome> run_on_device(NpuCore core, internal::PerCoreProgram program, std::optional<uint64_t> stored_at,
                            pert_ipc::PertProgramKind kind, std::shared_ptr<const LaunchHold> held) {
  device_runtime::Commands commands;
  if (stored_at) {
    std::vector<uint8_t> bytes = program.message.to_bytes();
    const uint64_t length = *internal::round_up_dram(bytes.size());
    commands.push_back(c::Write{*stored_at, hal2::IoBuffer::from_bytes(std::move(bytes))});
    program.message = pert_ipc::Program{pert_ipc::Header{0, pert_ipc::PertMessageKind::FromHostReply, kind, 0},
                                        PertInst::with_len_10(*stored_at, static_cast<uint32_t>(length))};
  }
  commands.push_back(c::Execute{std::move(program.message)});
  co_return co_await core->execute_on(program.pe, std::move(commands), std::move(held));
}

std::string distinct_aliases(const LaunchPlan& plan) {
  std::vector<std::string> aliases;
  for (const Launch& launch : plan.launches) {
    if (std::find(aliases.begin(), aliases.end(), *launch.alias) == aliases.end()) aliases.push_back(*launch.alias);
  }
  if (aliases.size() <= 1) return aliases.empty() ? "" : aliases.front();
  return aliases.front() + " ~ " + aliases.back();
}

void collect_profile(const LaunchPlan& plan, const Span& span, std::shared_ptr<const RunParams> params) {
  const auto now = std::chrono::system_clock::now();
  std::vector<std::vector<ProfileRegion>> regions(plan.run_core->handles().size());
  for (const Launch& launch : plan.launches) {
    if (!launch.profile || launch.profile_count == 0) continue;
    for (size_t pe = 0; pe < regions.size(); ++pe) {
      const Span region = span.slice(launch.profile->spans.at(pe));
      regions[pe].push_back(ProfileRegion{*launch.alias, region.start, region.size / 16});
    }
  }
  const Span pert = span.slice(plan.launches.front().pert_profile_span);
  std::optional<ProfileSampling> sampling;
  if (plan.context) {
    sampling = ProfileSampling{plan.context->sample_ids.size(), plan.context->sparse_select_ratio_prompt,
                               plan.context->sparse_select_ratio_decode};
  }
  start_profile_readers(plan.run_core, std::move(regions), sampling, PertArea{pert.start, pert.size}, now,
                        std::move(params));
}

}  // namespace

Task<Outcome> execute_input_plan(std::shared_ptr<const InputPlan> plan, std::shared_ptr<const RunParams> params) {
  if (plan->steps.empty()) co_return Outcome();
  trace_running(*plan, *params);
  const Core& core = *plan->core;
  const Span& span = params->temporary(core.device());
  // The steps' writes, then one message that notifies the core at each address written: one
  // batch, and one message for the card to run.
  device_runtime::Commands commands;
  std::vector<pert_ipc::PertStmt> notifications;
  for (const InputStep& step : plan->steps) {
    const uint64_t address = span.slice(Subspan{step.offset, step.size}).start;
    commands.push_back(c::Write{address, params->host_inputs.at(step.input).to_iobuf(step.size)});
    notifications.push_back(PertInst::with_len_6(core.device_id(), address));
  }
  commands.push_back(notify_message(std::move(notifications)));
  base::log::Span telemetry = plan_span("InputPlan::execute", core.device(), true);
  if (telemetry.is_enabled()) telemetry.field("span_type", "async").field("input_count", plan->steps.size());
  co_return co_await core.execute(std::move(commands), std::move(params));
}

Task<Outcome> execute_output_plan(std::shared_ptr<const OutputPlan> plan, std::shared_ptr<const RunParams> params) {
  trace_running(*plan, *params);
  const Core& core = *plan->core;
  const Span notified = params->temporary(core.device()).slice(plan->notified);
  const Span source = notified.slice(plan->src);
  device_runtime::Commands commands;
  commands.push_back(await_message(notified.start));
  commands.push_back(
      c::Read{source.start, BufferWriteLock::to_iobuf(params->host_outputs.at(plan->dest), source.size)});
  base::log::Span telemetry = plan_span("OutputPlan::execute", core.device(), true);
  if (telemetry.is_enabled()) {
    telemetry.field("npu_src", fmt::format("{:?}", base::dbg(source))).field("span_type", "async");
  }
  co_return co_await core.execute(std::move(commands), std::move(params));
}

Task<Outcome> execute_output_peer_plan(std::shared_ptr<const OutputPeerPlan> plan,
                                       std::shared_ptr<const RunParams> params) {
  trace_running(*plan, *params);
  const auto& [src_core, src] = plan->src;
  const auto& [dest_core, dest] = plan->dest;
  const Span source = params->temporary(src_core->device()).slice(src);
  const Span destination = params->temporary(dest_core->device()).slice(dest);
  if (source.size != destination.size) {
    base::panic_assert_eq_failed(fmt::format("{}", source.size), fmt::format("{}", destination.size));
  }
  if (!src_core->is_peered_with(*dest_core)) base::panic_assertion_failed("self.src.0.peered_with(&self.dest.0)");
  // The destination core is addressed through its first device: its first half.
  const device_id::DeviceId& target = dest_core->device_id();
  device_runtime::Commands commands;
  commands.push_back(await_message(source.start));
  commands.push_back(c::Copy{source.start, target, destination.start, source.size});
  commands.push_back(notify_message({PertInst::with_len_6(target, destination.start)}));
  base::log::Span telemetry = plan_span("OutputPeerPlan::execute", src_core->device(), true);
  if (telemetry.is_enabled()) {
    telemetry.field("npu_src", fmt::format("{:?}", base::dbg(source)))
        .field("npu_dest", fmt::format("{:?}", base::dbg(destination)))
        .field("span_type", "async");
  }
  co_return co_await src_core->execute(std::move(commands), std::move(params));
}

namespace {

// The plan's notification value from its core's pool, held with the run's arguments.
base::Result<std::shared_ptr<const LaunchHold>, NpuError> hold_notification(
    const LaunchPlan& plan, const std::shared_ptr<const RunParams>& params) {
  device_runtime::Notifier notifier = plan.run_core->notifier();
  base::Result<uint64_t, base::Report> value = notifier.allocate();
  if (!value) return base::unexpected(NpuError::runtime(device_runtime::DeviceError(std::move(value).error())));
  return std::make_shared<const LaunchHold>(params, std::move(notifier), *value);
}

// A launch plan of at least one launch, with its notification value.
Task<Outcome> execute_launch_plan(std::shared_ptr<const LaunchPlan> plan, std::shared_ptr<const RunParams> params,
                                  std::shared_ptr<const LaunchHold> held) {
  trace_running(*plan, *params);
  const NpuCore& core = plan->run_core;
  base::log::Span telemetry = plan_span("LaunchPlan::execute", core->device(), false);
  if (telemetry.is_enabled()) {
    telemetry.field("num_programs", plan->launches.size())
        .field("program", distinct_aliases(*plan))
        .field("span_type", "async");
  }
  // The building of the per-core programs, their runs and the report of a failure happen
  // inside the span.
  detail::SpanScope scope;
  if (telemetry.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, telemetry);
  const Span& span = params->temporary(core->device());

  const pert_ipc::PertProgramKind kind = internal::pass_kind(*plan);
  base::async::TaskSet<Outcome> devices;
  for (internal::PerCoreProgram& program : internal::per_core_programs(*plan, &span, params.get(), held->value())) {
    std::optional<uint64_t> stored_at;
    if (const auto found = plan->indirect_messages.find(program.pe); found != plan->indirect_messages.end()) {
      stored_at = span.offset(found->second);
    }
    devices.spawn(run_on_device(core, std::move(program), stored_at, kind, held));
  }
  while (std::optional<base::async::JoinResult<Outcome>> next = co_await devices.join_next()) {
    if (!*next) base::panic("failed to join task");
    if (**next) continue;
    devices.abort_all();
    NpuError error = std::move(**next).error();
    std::vector<std::string> lines;
    for (const Launch& launch : plan->launches) {
      lines.push_back(fmt::format("ir_tag of {}th launch: {}", launch.part_idx, *launch.ir_tag));
    }
    VL_ERROR(kPlanExecutionTarget, "Failed to execute programs, {}\n{}", error, fmt::join(lines, "\n"));
    co_return base::unexpected(std::move(error));
  }
  if (device_profiling_on()) collect_profile(*plan, span, params);
  co_return Outcome();
}

}  // namespace

Task<Outcome> Plans::execute(std::shared_ptr<const Plans> plans, std::shared_ptr<const RunParams> params) {
  if (!plans->can_execute(*params)) base::panic_assertion_failed("self.can_execute(&params)");
  // Every launch plan takes its notification value before any plan starts: after a refused
  // take nothing has gone to the card, where an output plan's await would wait for a launch
  // that never comes and hold the run's buffers.
  std::vector<std::shared_ptr<const LaunchHold>> holds;
  for (const auto& plan : plans->launch_plans) {
    if (plan->launches.empty()) {
      holds.emplace_back();
      continue;
    }
    base::Result<std::shared_ptr<const LaunchHold>, NpuError> held = hold_notification(*plan, params);
    if (!held) co_return base::unexpected(std::move(held).error());
    holds.push_back(std::move(*held));
  }
  base::async::TaskSet<Outcome> tasks;
  for (size_t i = 0; i < plans->launch_plans.size(); ++i) {
    if (holds[i]) tasks.spawn(execute_launch_plan(plans->launch_plans[i], params, std::move(holds[i])));
  }
  for (const auto& plan : plans->input_plans) tasks.spawn(execute_input_plan(plan, params));
  for (const auto& plan : plans->output_plans) tasks.spawn(execute_output_plan(plan, params));
  for (const auto& plan : plans->output_peer_plans) tasks.spawn(execute_output_peer_plan(plan, params));
  co_return co_await base::async::try_join_all(tasks);
}

}  // namespace sprinter
