#include "sprinter/sprint/sequential_sprint.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <utility>

#include "base/error_report.h"
#include "base/event.h"
#include "base/panic.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/sprint/relative_refs.h"
#include "sprinter/sprint/sprint_names_record.h"

namespace sprinter {

namespace {

constexpr std::string_view kSequentialSprintTarget = "velmora_sprinter::run::sequential";

// Registers in use and how many reads each still awaits. A register awaiting no read is free:
// the lowest free one is taken again, found in the set of free ones rather than by a walk over
// all, so that a plan of many tensors alive at once costs as many look-ups, not their square.
class RegisterFile {
 public:
  explicit RegisterFile(size_t tensors) : reg_of_(tensors) {}

  std::optional<uint64_t> find(uint32_t tensor) const { return reg_of_[tensor]; }

  uint64_t append(uint32_t tensor, size_t uses) { return place(tensor, uses, remaining_.size()); }

  uint64_t reuse(uint32_t tensor, size_t uses) {
    return place(tensor, uses, free_.empty() ? remaining_.size() : *free_.begin());
  }

  uint64_t read(uint32_t tensor, size_t uses) {
    const uint64_t reg = reg_of_[tensor] ? *reg_of_[tensor] : reuse(tensor, uses);
    if (remaining_[reg] > 0 && --remaining_[reg] == 0) free_.insert(reg);
    return reg;
  }

  size_t count() const noexcept { return remaining_.size(); }

 private:
  uint64_t place(uint32_t tensor, size_t uses, size_t reg) {
    if (reg == remaining_.size()) remaining_.push_back(0);
    remaining_[reg] = uses;
    if (uses == 0) {
      free_.insert(reg);
    } else {
      free_.erase(reg);
    }
    reg_of_[tensor] = reg;
    return reg;
  }

  std::vector<std::optional<uint64_t>> reg_of_;
  std::vector<size_t> remaining_;
  std::set<size_t> free_;  // the registers whose remaining reads are 0
};

std::string reference_text(const RegisterRef& ref) { return fmt::format("r{}={}", ref.reg, ref.tensor.short_text()); }

std::string labelled(char label, const std::vector<RegisterRef>& refs, size_t begin, size_t count) {
  std::string text;
  for (size_t i = 0; i < count; ++i) {
    text += fmt::format("{}{}{}={}", i == 0 ? "" : " ", label, i, reference_text(refs[begin + i]));
  }
  return text;
}

std::vector<TensorRef> tensors_of(const std::vector<RegisterRef>& refs, size_t begin, size_t count) {
  std::vector<TensorRef> tensors;
  for (size_t i = 0; i < count; ++i) tensors.push_back(refs[begin + i].tensor);
  return tensors;
}

// One run's registers; plans with a few of them keep them in the run's own frame.
using Registers = boost::container::small_vector<std::optional<Buffer>, 8>;

const Buffer& register_buffer(const Registers& registers, uint64_t reg) {
  if (reg >= registers.size() || !registers[reg]) base::panic(fmt::format("register r{} holds no buffer", reg));
  return *registers[reg];
}

// A sprint error seen as the error of the supertask that ran the sprint: Other, with the
// error's text and causes.
SupertaskError as_supertask_error(const SprintError& error) { return supertask_error::Other{base::to_report(error)}; }

// A failed step, as the unit that runs the whole plan reports it.
base::Result<void, SupertaskError> failed_step(SupertaskRef supertask, SupertaskError error) {
  const SprintError failure = sprint_error::SupertaskRun{supertask, SprinterRunError{std::move(error), nullptr}};
  return base::unexpected(as_supertask_error(failure));
}

// A unit's failure, its relative tensors resolved against its entries of `run_io` from `io`.
base::Result<void, SupertaskError> failed_unit(const SequentialRun& step, const std::vector<RegisterRef>& run_io,
                                               size_t io, SupertaskError error) {
  return failed_step(step.supertask, resolve_relative(std::move(error), tensors_of(run_io, io, step.num_inputs),
                                                      tensors_of(run_io, io + step.num_inputs, step.num_outputs)));
}

// The span of one run of the plan.
base::log::Span execute_span(const RunArgs& args) {
  base::log::Span span = detail::sprinter_span("execute", "SequentialSprint::execute");
  if (span.is_enabled()) span.field("input_len", args.inputs.size()).field("output_len", args.outputs.size());
  return span;
}

// Each sprint output's first position among the sprint's outputs and how often they list it,
// worked out once for all the units' outputs.
struct SinkListing {
  size_t first = 0;
  size_t count = 0;
};
using SinkListings = std::unordered_map<uint32_t, SinkListing>;

SinkListings sink_listings(const SprintBuilder& builder) {
  const std::vector<uint32_t>& sink = builder.supertasks()[kSinkTask].inputs;
  SinkListings listed;
  listed.reserve(sink.size());
  for (size_t i = 0; i < sink.size(); ++i) ++listed.try_emplace(sink[i], SinkListing{i, 0}).first->second.count;
  return listed;
}

// The caller's output that a unit's output tensor may be written into: a sprint output once,
// read by no other step, from a pool of host buffers.
std::optional<DirectOutput> direct_output(const SprintBuilder& builder, const SinkListings& sink, uint32_t tensor,
                                          const BufferSource& source) {
  const std::vector<uint32_t>& consumers = builder.tensors()[tensor].consumers;
  const auto listing = sink.find(tensor);
  if (listing == sink.end() || listing->second.count != 1) return std::nullopt;
  if (std::any_of(consumers.begin(), consumers.end(), [](uint32_t consumer) { return consumer != kSinkTask; })) {
    return std::nullopt;
  }
  const auto* pool = dynamic_cast<const TensorPool*>(&source);
  if (pool == nullptr || pool->device().is_npu()) return std::nullopt;
  return DirectOutput{listing->second.first, pool->ty(), pool->len()};
}

// The caller's output buffer is what the tensor's source would give.
bool fits(const DirectOutput& direct, const Buffer& buffer) {
  const Storage& storage = *buffer.storage();
  return buffer.ty() == direct.ty && buffer.len() == direct.len && storage.writable() &&
         storage.device_ref().host() != nullptr;
}

}  // namespace

base::Result<std::shared_ptr<SequentialSprint>, SprintBuildError> SequentialSprint::build(SprintBuilder builder) {
  const std::vector<uint32_t> order = VL_TRY(builder.order_supertasks(true));
  VL_TRY(builder.mark_used_supertasks());
  const std::vector<TensorNode>& tensors = builder.tensors();
  const std::vector<SupertaskNode>& supertasks = builder.supertasks();

  std::vector<bool> in_order(supertasks.size(), false);
  for (const uint32_t s : order) in_order[s] = true;
  const auto uses = [&](uint32_t tensor) {
    size_t count = 0;
    for (const uint32_t consumer : tensors[tensor].consumers) count += in_order[consumer] ? 1 : 0;
    return count;
  };

  auto sprint = std::make_shared<SequentialSprint>();
  RegisterFile file(tensors.size());
  std::map<uint64_t, Buffer> set_buffers;
  const SinkListings sink = sink_listings(builder);
  for (const uint32_t input : supertasks[kSourceTask].outputs) {
    if (file.append(input, uses(input)) != sprint->num_inputs_) base::panic("sprint input is not in its own register");
    ++sprint->num_inputs_;
  }
  // Every constant a step reads has its own register, also one that only a step the outputs do
  // not need reads (a sprint that allows unused supertasks runs those too).
  for (uint32_t t = 0; t < tensors.size(); ++t) {
    if (const auto* set = std::get_if<tensor_init::Set>(&tensors[t].init); set != nullptr && uses(t) > 0) {
      set_buffers.emplace(file.append(t, uses(t)), set->buffer);
    }
  }
  for (const uint32_t s : order) {
    if (s == kSourceTask || s == kSinkTask) continue;
    const SupertaskNode& node = supertasks[s];
    if (node.kind != SupertaskKind::Task) base::panic("assertion failed: supertask.kind == SupertaskKind::Task");
    if (!node.run && (node.inputs.size() != 1 || node.outputs.size() != 1)) {
      base::panic("a copy supertask has one input and one output");
    }
    sprint->runs_.push_back(SequentialRun{node.run, builder.supertask_ref(s), node.inputs.size(), node.outputs.size()});
    for (const uint32_t input : node.inputs) {
      sprint->run_io_.push_back(RegisterRef{file.read(input, uses(input)), builder.tensor_ref(input)});
    }
    for (const uint32_t output : node.outputs) {
      const auto* source = std::get_if<tensor_init::Source>(&tensors[output].init);
      if (source == nullptr) base::panic("Supertask output should have an initializer");
      sprint->run_io_.push_back(RegisterRef{file.reuse(output, uses(output)), builder.tensor_ref(output)});
      sprint->output_sources_.push_back(source->source);
      sprint->direct_outputs_.push_back(node.run ? direct_output(builder, sink, output, *source->source)
                                                 : std::nullopt);
    }
  }
  for (const uint32_t output : supertasks[kSinkTask].inputs) {
    const std::optional<uint64_t> reg = file.find(output);
    sprint->outputs_.push_back(RegisterRef{reg ? *reg : file.append(output, uses(output)), builder.tensor_ref(output)});
  }
  sprint->init_regs_.resize(file.count());
  for (auto& [reg, buffer] : set_buffers) sprint->init_regs_[reg] = std::move(buffer);

  register_sprint_names(builder.sprint_id(), names_record(builder));
  sprint->max_multiplicity_ = builder.max_multiplicity;
  sprint->runs_now_ = std::all_of(sprint->runs_.begin(), sprint->runs_.end(),
                                  [](const SequentialRun& step) { return step.runner && step.runner->runs_now(); });
  sprint->identity_ = builder.identity();
  sprint->runs_through_ = sprint->runs_now_ && sprint->runs_through_plan();
  return sprint;
}

bool SequentialSprint::runs_through_plan() const {
  if (runs_.size() != 1 || !runs_[0].runner) return false;
  const SequentialRun& step = runs_[0];
  if (step.num_inputs != num_inputs_ || step.num_outputs != outputs_.size()) return false;
  for (size_t k = 0; k < step.num_inputs; ++k) {
    if (run_io_[k].reg != k) return false;
  }
  for (size_t k = 0; k < step.num_outputs; ++k) {
    const std::optional<DirectOutput>& direct = direct_outputs_[k];
    if (!direct || direct->output != k || outputs_[k].reg != run_io_[step.num_inputs + k].reg) return false;
  }
  return true;
}

// One run of the plan: its registers and the step it has come to. advance_now runs the steps
// that finish at once and then the copies into the caller's outputs; where a step (or a copy)
// has to wait, it stops there and wait() awaits that step, after which advance_now goes on.
class SequentialSprint::Execution {
 public:
  Execution(const SequentialSprint& plan, RunArgs& args) : plan_(plan), args_(args) {
    registers_.assign(plan.init_regs_.begin(), plan.init_regs_.end());
    caller_locked_.assign(registers_.size(), false);
    written_.assign(plan.outputs_.size(), false);
    for (size_t i = 0; i < args.inputs.size() && i < registers_.size(); ++i) {
      VL_TRACE(kSequentialSprintTarget, "Input r{} = {:.0}", i, args.inputs[i]);
      registers_[i] = args.inputs[i].buffer();
      caller_locked_[i] = true;
    }
  }

  // The run's result, or none when the step at hand has to wait.
  std::optional<base::Result<void, SupertaskError>> advance_now() {
    while (step_ < plan_.runs_.size()) {
      const SequentialRun& step = plan_.runs_[step_];
      if (!prepared_) {
        if (std::optional<SupertaskError> failure = prepare(step)) return failed_step(step.supertask, *failure);
      }
      if (!step.runner) return std::nullopt;
      StartedRun started = [&] {
        const base::log::SpanGuard entered = unit_span_.enter();
        return step.runner->run(nested_);
      }();
      if (!started.finished()) {
        unit_task_.emplace(std::move(started).task());
        return std::nullopt;
      }
      unit_span_ = base::log::Span();
      base::Result<void, SupertaskError> result = std::move(started).value();
      if (!result) return failed_run(step, std::move(result).error());
      finish(step);
    }
    for (; output_ < plan_.outputs_.size(); ++output_) {
      if (written_[output_]) continue;
      std::optional<base::Result<void, CopyError>> copied =
          copy_into_now(args_.outputs[output_], output_source(), HeldLock::NotHeld);
      if (!copied) return std::nullopt;
      if (!*copied) return failed_output(copied->error());
    }
    return base::Result<void, SupertaskError>{};
  }

  // Awaits the step (or the output copy) at which advance_now stopped: its failure, or none
  // when the run goes on.
  base::async::Task<std::optional<base::Result<void, SupertaskError>>> wait() {
    if (step_ == plan_.runs_.size()) {
      base::async::Task<base::Result<void, CopyError>> copy =
          copy_into(args_.outputs[output_], output_source(), HeldLock::NotHeld);
      const base::Result<void, CopyError> copied = co_await std::move(copy);
      if (!copied) co_return failed_output(copied.error());
      ++output_;
      co_return std::nullopt;
    }
    const SequentialRun& step = plan_.runs_[step_];
    if (!step.runner) {
      const RegisterRef& in = plan_.run_io_[io_];
      const RegisterRef& out = plan_.run_io_[io_ + 1];
      base::async::Task<base::Result<void, CopyError>> copy =
          copy_from(created_[0], HeldLock::NotHeld, register_buffer(registers_, in.reg), HeldLock::NotHeld);
      const base::Result<void, CopyError> copied = co_await std::move(copy);
      if (!copied) co_return failed_step(step.supertask, supertask_error::Copy{in.tensor, out.tensor, copied.error()});
      finish(step);
      co_return std::nullopt;
    }
    base::Result<void, SupertaskError> result;
    {
      detail::SpanScope unit_scope;
      if (unit_span_.is_enabled()) unit_scope.enter(co_await boost::asio::this_coro::executor, unit_span_);
      base::async::Task<base::Result<void, SupertaskError>> running = *std::move(unit_task_);
      unit_task_.reset();
      result = co_await std::move(running);
    }
    unit_span_ = base::log::Span();
    if (!result) co_return failed_run(step, std::move(result).error());
    finish(step);
    co_return std::nullopt;
  }

 private:
  // The step's output buffers (the caller's, where the unit writes one straight there, else
  // fresh ones) and, for a unit, its locked arguments and its span.
  std::optional<SupertaskError> prepare(const SequentialRun& step) {
    if (io_ + step.num_inputs + step.num_outputs > plan_.run_io_.size() ||
        sources_ + step.num_outputs > plan_.output_sources_.size()) {
      base::panic("the plan's run list is shorter than its runs");
    }
    const size_t in = io_;
    const size_t out = io_ + step.num_inputs;
    // The step is logged before its outputs are taken, so that the log names a step whose output
    // source fails.
    if (step.runner) {
      VL_DEBUG(kSequentialSprintTarget, "[{}/{}] Running {} ({} -> {})", step_ + 1, plan_.runs_.size(),
               run_debug_text(*step.runner, true), labelled('i', plan_.run_io_, in, step.num_inputs),
               labelled('o', plan_.run_io_, out, step.num_outputs));
    } else {
      VL_DEBUG(kSequentialSprintTarget, "[{}/{}] Copying {} -> {}", step_ + 1, plan_.runs_.size(),
               reference_text(plan_.run_io_[in]), reference_text(plan_.run_io_[out]));
    }
    created_.clear();
    direct_.clear();
    for (size_t k = 0; k < step.num_outputs; ++k) {
      const std::optional<DirectOutput>& direct = plan_.direct_outputs_[sources_ + k];
      direct_.push_back(direct && fits(*direct, args_.outputs[direct->output].buffer()));
      if (direct_.back()) {
        created_.push_back(args_.outputs[direct->output].buffer());
        continue;
      }
      base::Result<Buffer, AllocError> buffer = plan_.output_sources_[sources_ + k]->take();
      if (!buffer) return supertask_error::Alloc{plan_.run_io_[out + k].tensor, buffer.error()};
      created_.push_back(*std::move(buffer));
    }
    prepared_ = true;
    if (!step.runner) return std::nullopt;
    nested_.inputs.clear();
    nested_.outputs.clear();
    nested_.context = args_.context;
    // A unit that runs at once computes on the host inside this run: the caller's read locks on
    // the sprint inputs hold for it.
    const bool within_run = step.runner->runs_now();
    for (size_t k = 0; k < step.num_inputs; ++k) {
      const uint64_t reg = plan_.run_io_[in + k].reg;
      if (within_run && caller_locked_[reg]) {
        nested_.inputs.emplace_back(register_buffer(registers_, reg), LockToken());
        continue;
      }
      base::Result<BufferReadLock, LockError> lock = register_buffer(registers_, reg).try_read();
      if (!lock) return supertask_error::CannotLock{plan_.run_io_[in + k].tensor, lock.error()};
      nested_.inputs.push_back(*std::move(lock));
    }
    for (size_t k = 0; k < step.num_outputs; ++k) {
      // The caller holds the write lock on its output buffers.
      if (direct_[k]) {
        nested_.outputs.emplace_back(created_[k], LockToken());
        continue;
      }
      base::Result<BufferWriteLock, LockError> lock = created_[k].try_write();
      if (!lock) return supertask_error::CannotLock{plan_.run_io_[out + k].tensor, lock.error()};
      nested_.outputs.push_back(*std::move(lock));
    }
    unit_span_ = detail::run_span();
    return std::nullopt;
  }

  // The step's outputs stored in their registers, logged while the step still holds their write
  // locks; then it lets go of its write locks and its read locks, and the run moves on.
  void finish(const SequentialRun& step) {
    const size_t out = io_ + step.num_inputs;
    for (size_t k = 0; k < step.num_outputs; ++k) {
      // A copy step's log is its copy event.
      if (step.runner) {
        VL_TRACE(kSequentialSprintTarget, "[{}/{}] Output {} = {:.0}", step_ + 1, plan_.runs_.size(),
                 reference_text(plan_.run_io_[out + k]), created_[k]);
      }
      if (direct_[k]) written_[plan_.direct_outputs_[sources_ + k]->output] = true;
      registers_[plan_.run_io_[out + k].reg] = std::move(created_[k]);
      caller_locked_[plan_.run_io_[out + k].reg] = false;
    }
    nested_.outputs.clear();
    nested_.inputs.clear();
    io_ = out + step.num_outputs;
    sources_ += step.num_outputs;
    ++step_;
    prepared_ = false;
  }

  base::Result<void, SupertaskError> failed_run(const SequentialRun& step, SupertaskError error) const {
    return failed_unit(step, plan_.run_io_, io_, std::move(error));
  }

  // The register of the sprint output at hand, which the caller's output buffer receives.
  const Buffer& output_source() const { return register_buffer(registers_, plan_.outputs_[output_].reg); }

  base::Result<void, SupertaskError> failed_output(const CopyError& error) const {
    const TensorRef dest = TensorRef::tagged(tag::kOutput, output_);
    return base::unexpected(as_supertask_error(SprintError(sprint_error::Run{
        SprinterRunError{supertask_error::Copy{plan_.outputs_[output_].tensor, dest, error}, nullptr}})));
  }

  const SequentialSprint& plan_;
  RunArgs& args_;
  Registers registers_;
  boost::container::small_vector<bool, 8> caller_locked_;  // registers_[r] is a sprint input
  size_t step_ = 0;                                        // the step at hand
  size_t io_ = 0;                                          // its first entry in run_io_
  size_t sources_ = 0;                                     // its first output source
  size_t output_ = 0;                                      // the next sprint output to copy, once the steps are done
  bool prepared_ = false;
  // The arguments of the step at hand, their lists kept from step to step.
  RunArgs nested_;
  boost::container::small_vector<Buffer, 4> created_;
  boost::container::small_vector<bool, 4> direct_;   // created_[k] is the caller's output buffer
  boost::container::small_vector<bool, 4> written_;  // the sprint output is written already
  base::log::Span unit_span_;
  // The task of the unit run at which advance_now stopped, for wait().
  std::optional<base::async::Task<base::Result<void, SupertaskError>>> unit_task_;
};

std::optional<base::Result<void, SupertaskError>> SequentialSprint::count_error(const RunArgs& args) const {
  if (args.inputs.size() != num_inputs_) {
    return base::unexpected(SupertaskError(supertask_error::BadSupertaskInputCount{num_inputs_, args.inputs.size()}));
  }
  if (args.outputs.size() != outputs_.size()) {
    return base::unexpected(
        SupertaskError(supertask_error::BadSupertaskOutputCount{outputs_.size(), args.outputs.size()}));
  }
  return std::nullopt;
}

base::async::Task<base::Result<void, SupertaskError>> SequentialSprint::run_in_task(RunArgs& args) const {
  if (std::optional<base::Result<void, SupertaskError>> refused = count_error(args)) co_return *std::move(refused);
  const base::log::Span span = execute_span(args);
  detail::SpanScope scope;
  if (span.is_enabled()) scope.enter(co_await boost::asio::this_coro::executor, span);
  Execution execution(*this, args);
  while (true) {
    std::optional<base::Result<void, SupertaskError>> done = execution.advance_now();
    if (!done) {
      base::async::Task<std::optional<base::Result<void, SupertaskError>>> waiting = execution.wait();
      done = co_await std::move(waiting);
    }
    if (done) co_return *std::move(done);
  }
}

std::optional<base::Result<void, SupertaskError>> SequentialSprint::run_through(RunArgs& args) const {
  const SequentialRun& step = runs_[0];
  for (size_t k = 0; k < step.num_outputs; ++k) {
    if (!fits(*direct_outputs_[k], args.outputs[k].buffer())) return std::nullopt;
  }
  // The caller holds the read locks on the inputs and the write locks on the outputs.
  RunArgs nested;
  nested.context = args.context;
  for (const BufferReadLock& input : args.inputs) nested.inputs.emplace_back(input.buffer(), LockToken());
  for (const BufferWriteLock& output : args.outputs) nested.outputs.emplace_back(output.buffer(), LockToken());
  StartedRun started = [&] {
    const base::log::Span unit_span = detail::run_span();
    const base::log::SpanGuard entered = unit_span.enter();
    return step.runner->run(nested);
  }();
  if (!started.finished()) return std::nullopt;
  base::Result<void, SupertaskError> result = std::move(started).value();
  if (!result) return failed_unit(step, run_io_, 0, std::move(result).error());
  return result;
}

StartedRun SequentialSprint::run(RunArgs& args) const {
  if (!runs_now_) return run_in_task(args);
  if (std::optional<base::Result<void, SupertaskError>> refused = count_error(args)) return *std::move(refused);
  const base::log::Span span = execute_span(args);
  const base::log::SpanGuard entered = span.enter();
  if (runs_through_ && !base::log::enabled(base::log::Level::Debug)) {
    if (std::optional<base::Result<void, SupertaskError>> done = run_through(args)) return *std::move(done);
  }
  Execution execution(*this, args);
  if (std::optional<base::Result<void, SupertaskError>> done = execution.advance_now()) return *std::move(done);
  return run_in_task(args);
}

std::optional<std::string> SequentialSprint::debug_text() const {
  std::string regs;
  for (size_t r = 0; r < init_regs_.size(); ++r) {
    regs += fmt::format("{}r{}={}", r == 0 ? "" : ", ", r,
                        init_regs_[r] ? fmt::format("Some({})", buffer_detail::debug_text(*init_regs_[r])) : "None");
  }
  std::string runs = "[.../*\n";
  size_t io = 0;
  for (size_t k = 0; k < runs_.size(); ++k) {
    const SequentialRun& step = runs_[k];
    runs += fmt::format("  [{}/{}] {} ({} -> {})\n", k + 1, runs_.size(), step.supertask.long_text(true),
                        labelled('i', run_io_, io, step.num_inputs),
                        labelled('o', run_io_, io + step.num_inputs, step.num_outputs));
    io += step.num_inputs + step.num_outputs;
  }
  runs += "*/...]";
  std::string outputs;
  for (size_t i = 0; i < outputs_.size(); ++i) outputs += fmt::format("{}{}", i == 0 ? "" : ", ", outputs_[i].reg);
  return fmt::format(
      "SequentialSprint {{ num_inputs: {}, init_regs: [{}], runs: {}, outputs: [{}], max_multiplicity: {} }}",
      num_inputs_, regs, runs, outputs, max_multiplicity_);
}

}  // namespace sprinter
