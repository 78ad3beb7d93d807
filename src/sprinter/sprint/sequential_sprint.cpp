#include "sprinter/sprint/sequential_sprint.h"

#include <fmt/format.h>

#include <boost/asio/this_coro.hpp>
#include <boost/container/small_vector.hpp>

#include <map>
#include <utility>

#include "base/event.h"
#include "base/panic.h"
#include "sprinter/buffer/copy.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/sprint/sprint_names_record.h"

namespace sprinter {

namespace {

constexpr std::string_view kTarget = "velmora_sprinter::run::sequential";

// Registers in use and how many reads each still awaits.
class RegisterFile {
 public:
  explicit RegisterFile(size_t tensors) : reg_of_(tensors) {}

  std::optional<uint64_t> find(uint32_t tensor) const { return reg_of_[tensor]; }

  uint64_t append(uint32_t tensor, size_t uses) { return place(tensor, uses, remaining_.size()); }

  uint64_t reuse(uint32_t tensor, size_t uses) {
    size_t reg = 0;
    while (reg < remaining_.size() && remaining_[reg] != 0) ++reg;
    return place(tensor, uses, reg);
  }

  uint64_t read(uint32_t tensor, size_t uses) {
    const uint64_t reg = reg_of_[tensor] ? *reg_of_[tensor] : reuse(tensor, uses);
    if (remaining_[reg] > 0) --remaining_[reg];
    return reg;
  }

  size_t count() const noexcept { return remaining_.size(); }

 private:
  uint64_t place(uint32_t tensor, size_t uses, size_t reg) {
    if (reg == remaining_.size()) remaining_.push_back(0);
    remaining_[reg] = uses;
    reg_of_[tensor] = reg;
    return reg;
  }

  std::vector<std::optional<uint64_t>> reg_of_;
  std::vector<size_t> remaining_;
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

// A failed step, as the unit that runs the whole plan reports it.
base::Result<void, SupertaskError> failed_step(SupertaskRef supertask, SupertaskError error) {
  const SprintError failure = sprint_error::SupertaskRun{supertask, SprinterRunError{std::move(error), nullptr}};
  return base::unexpected(as_supertask_error(failure));
}

}  // namespace

base::Result<std::shared_ptr<SequentialSprint>, SprintBuildError> SequentialSprint::build(SprintBuilder builder) {
  const std::vector<uint32_t> order = VL_TRY(builder.order_supertasks(true));
  const std::vector<bool> needed = VL_TRY(builder.mark_used_supertasks());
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
  for (const uint32_t input : supertasks[kSourceTask].outputs) {
    if (file.append(input, uses(input)) != sprint->num_inputs_) base::panic("sprint input is not in its own register");
    ++sprint->num_inputs_;
  }
  for (uint32_t t = 0; t < tensors.size(); ++t) {
    if (const auto* set = std::get_if<tensor_init::Set>(&tensors[t].init); set != nullptr && needed[t]) {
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
  sprint->identity_ = builder.identity();
  return sprint;
}

base::async::Task<base::Result<void, SupertaskError>> SequentialSprint::run(RunArgs& args) const {
  if (args.inputs.size() != num_inputs_) {
    co_return base::unexpected(
        SupertaskError(supertask_error::BadSupertaskInputCount{num_inputs_, args.inputs.size()}));
  }
  if (args.outputs.size() != outputs_.size()) {
    co_return base::unexpected(
        SupertaskError(supertask_error::BadSupertaskOutputCount{outputs_.size(), args.outputs.size()}));
  }
  base::log::Span span = detail::sprinter_span("execute", "SequentialSprint::execute");
  detail::SpanScope scope;
  if (span.is_enabled()) {
    span.field("input_len", args.inputs.size()).field("output_len", args.outputs.size());
    scope.enter(co_await boost::asio::this_coro::executor, span);
  }

  Registers registers(init_regs_.begin(), init_regs_.end());
  for (size_t i = 0; i < args.inputs.size() && i < registers.size(); ++i) {
    VL_TRACE(kTarget, "Input r{} = {:.0}", i, args.inputs[i]);
    registers[i] = args.inputs[i].buffer();
  }

  size_t io = 0;
  size_t sources = 0;
  size_t number = 0;
  // The arguments of one step, their lists kept from step to step.
  RunArgs nested;
  boost::container::small_vector<Buffer, 4> created;
  for (const SequentialRun& step : runs_) {
    ++number;
    if (io + step.num_inputs + step.num_outputs > run_io_.size() ||
        sources + step.num_outputs > output_sources_.size()) {
      base::panic("the plan's run list is shorter than its runs");
    }
    const size_t in = io;
    const size_t out = io + step.num_inputs;
    io = out + step.num_outputs;

    created.clear();
    for (size_t k = 0; k < step.num_outputs; ++k) {
      base::Result<Buffer, AllocError> buffer = output_sources_[sources + k]->take();
      if (!buffer) {
        co_return failed_step(step.supertask, supertask_error::Alloc{run_io_[out + k].tensor, buffer.error()});
      }
      created.push_back(*std::move(buffer));
    }
    sources += step.num_outputs;

    if (!step.runner) {
      VL_DEBUG(kTarget, "[{}/{}] Copying {} -> {}", number, runs_.size(), reference_text(run_io_[in]),
               reference_text(run_io_[out]));
      const Buffer source = register_buffer(registers, run_io_[in].reg);
      base::async::Task<base::Result<void, CopyError>> copy =
          copy_from(created[0], HeldLock::NotHeld, source, HeldLock::NotHeld);
      base::Result<void, CopyError> copied = co_await std::move(copy);
      if (!copied) {
        co_return failed_step(step.supertask,
                              supertask_error::Copy{run_io_[in].tensor, run_io_[out].tensor, copied.error()});
      }
      registers[run_io_[out].reg] = std::move(created[0]);
      continue;
    }

    VL_DEBUG(kTarget, "[{}/{}] Running {} ({} -> {})", number, runs_.size(), run_debug_text(*step.runner),
             labelled('i', run_io_, in, step.num_inputs), labelled('o', run_io_, out, step.num_outputs));
    nested.inputs.clear();
    nested.outputs.clear();
    nested.context = args.context;
    for (size_t k = 0; k < step.num_inputs; ++k) {
      base::Result<BufferReadLock, LockError> lock = register_buffer(registers, run_io_[in + k].reg).try_read();
      if (!lock) {
        co_return failed_step(step.supertask, supertask_error::CannotLock{run_io_[in + k].tensor, lock.error()});
      }
      nested.inputs.push_back(*std::move(lock));
    }
    for (size_t k = 0; k < step.num_outputs; ++k) {
      base::Result<BufferWriteLock, LockError> lock = created[k].try_write();
      if (!lock) {
        co_return failed_step(step.supertask, supertask_error::CannotLock{run_io_[out + k].tensor, lock.error()});
      }
      nested.outputs.push_back(*std::move(lock));
    }
    std::optional<base::Result<void, SupertaskError>> result;
    {
      const base::log::Span unit_span = detail::run_span();
      detail::SpanScope unit_scope;
      if (unit_span.is_enabled()) unit_scope.enter(co_await boost::asio::this_coro::executor, unit_span);
      result = step.runner->run_now(nested);
      if (!result) {
        base::async::Task<base::Result<void, SupertaskError>> running = step.runner->run(nested);
        result.emplace(co_await std::move(running));
      }
    }
    if (!*result) {
      co_return failed_step(step.supertask,
                            resolve_relative(std::move(*result).error(), tensors_of(run_io_, in, step.num_inputs),
                                             tensors_of(run_io_, out, step.num_outputs)));
    }
    nested.inputs.clear();
    nested.outputs.clear();
    for (size_t k = 0; k < step.num_outputs; ++k) {
      VL_TRACE(kTarget, "[{}/{}] Output {} = {:.0}", number, runs_.size(), reference_text(run_io_[out + k]),
               created[k]);
      registers[run_io_[out + k].reg] = std::move(created[k]);
    }
  }

  // The caller's output buffers receive the registers of the sprint outputs.
  for (size_t i = 0; i < outputs_.size(); ++i) {
    const Buffer& source = register_buffer(registers, outputs_[i].reg);
    std::optional<base::Result<void, CopyError>> copied = copy_into_now(args.outputs[i], source, HeldLock::NotHeld);
    if (!copied) {
      base::async::Task<base::Result<void, CopyError>> copy = copy_into(args.outputs[i], source, HeldLock::NotHeld);
      copied.emplace(co_await std::move(copy));
    }
    if (!*copied) {
      const TensorRef dest = TensorRef::tagged(tag::kOutput, i);
      co_return base::unexpected(as_supertask_error(SprintError(sprint_error::Run{
          SprinterRunError{supertask_error::Copy{outputs_[i].tensor, dest, copied->error()}, nullptr}})));
    }
  }
  co_return base::Result<void, SupertaskError>{};
}

std::optional<std::string> SequentialSprint::debug_text() const {
  std::string regs;
  for (size_t r = 0; r < init_regs_.size(); ++r) {
    regs += fmt::format("{}r{}={}", r == 0 ? "" : ", ", r,
                        init_regs_[r] ? buffer_detail::debug_text(*init_regs_[r]) : "None");
  }
  std::string runs = "[/*\n";
  size_t io = 0;
  for (size_t k = 0; k < runs_.size(); ++k) {
    const SequentialRun& step = runs_[k];
    runs += fmt::format("  [{}/{}] {} ({} -> {})\n", k + 1, runs_.size(), step.supertask.long_text(true),
                        labelled('i', run_io_, io, step.num_inputs),
                        labelled('o', run_io_, io + step.num_inputs, step.num_outputs));
    io += step.num_inputs + step.num_outputs;
  }
  runs += "*/]";
  std::string outputs;
  for (size_t i = 0; i < outputs_.size(); ++i) outputs += fmt::format("{}{}", i == 0 ? "" : ", ", outputs_[i].reg);
  return fmt::format(
      "SequentialSprint {{ num_inputs: {}, init_regs: [{}], runs: {}, outputs: [{}], max_multiplicity: {} }}",
      num_inputs_, regs, runs, outputs, max_multiplicity_);
}

}  // namespace sprinter
