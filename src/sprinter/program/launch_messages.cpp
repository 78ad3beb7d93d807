/*
 * Turns a launch plan into the messages that run it, one for each device of the plan's core. The
 * messages are built as nested statements: a body loads and starts every launch of the plan, and
 * the first device's body is wrapped in awaits and a run token, while the other devices are tied
 * to it through one notification value. Two modes share the code: with a span and run parameters
 * the real addresses go in, and with null pointers zeros take their place, so that a message can
 * be measured before its memory exists. Broken limits panic here, since a plan has no way to
 * report them at this point.
 */
#include "sprinter/internal/launch_messages.h"

#include <algorithm>
#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "base/overloaded.h"
#include "device-runtime/syntax.h"
#include "pert-ipc/insts.h"
#include "sprinter/npu/core.h"
#include "sprinter/program/settings.h"

namespace sprinter::internal {

namespace {

using pert_ipc::PertInst;
using pert_ipc::PertStmt;

constexpr const char* kLaunchMessagesTarget = "velmora_sprinter::npu::program::plans";
// The most values one await of a list takes.
constexpr size_t kMaxAwaitValues = 255;

// Unwraps a statement whose limits the callers are expected to have kept, so a failure ends in a
// panic that carries the format's own error text.
template <class E>
PertStmt built(base::Result<PertStmt, E> statement) {
  if (!statement)
    base::panic(fmt::format("a launch message breaks a limit of the message format: {}", statement.error()));
  return std::move(*statement);
}

// One await of the values, or a seq of awaits of at most 255 values each for a longer list.
PertStmt await_all(std::vector<uint64_t> values) {
  // An empty list also takes this path and yields one await of no values, so callers need no
  // special case.
  if (values.size() <= kMaxAwaitValues) return PertInst::with_len_4(std::move(values));
  std::vector<PertStmt> parts;
  for (size_t at = 0; at < values.size(); at += kMaxAwaitValues) {
    const auto begin = values.begin() + static_cast<std::ptrdiff_t>(at);
    // The minimum cuts the last group short: 600 values give groups of 255, 255 and 90.
    const auto end = values.begin() + static_cast<std::ptrdiff_t>(std::min(at + kMaxAwaitValues, values.size()));
    parts.push_back(PertInst::with_len_4(std::vector<uint64_t>(begin, end)));
  }
  return built(PertStmt::seq(std::move(parts)));
}

// Flattens one offset list per launch into a single list in launch order, keeping duplicates.
// Without a span each offset still adds a zero, so the count is the same in both modes.
template <class Offsets>
std::vector<uint64_t> addresses(const LaunchPlan& plan, const Span* span, Offsets offsets) {
  std::vector<uint64_t> values;
  for (const Launch& launch : plan.launches) {
    for (const uint64_t offset : offsets(launch)) values.push_back(span ? span->offset(offset) : 0);
  }
  return values;
}

// The address table of a launch: the weights, a reserved entry, the DRAM stack, then its I/O
// blocks.
std::vector<uint64_t> address_table(const Launch& launch, const Span* span, const RunParams* params) {
  const Program& program = *launch.program;
  // Three leading entries and the 252 I/O blocks that a load admits at most make 255. An absent
  // weight or stack leaves a zero in its place, because the entries are found by position.
  std::vector<uint64_t> table{program.weight ? program.weight->addr() : 0, 0,
                              program.dram_stack ? program.dram_stack->address() : 0};
  for (const IoBlockAddr& block : *launch.io_blocks) {
    // A DRAM block is given relative to the run's temporary span and needs `span`, while inputs
    // and outputs lie in the caller's buffers and need `params`. Each falls back to zero on its
    // own.
    table.push_back(std::visit(base::Overloaded{
                                   [&](const io_block_addr::Dram& v) { return span ? span->slice(v.span).start : 0; },
                                   [&](const io_block_addr::Input& v) {
                                     return params ? params->npu_inputs.at(v.index.index).buffer().address() : 0;
                                   },
                                   [&](const io_block_addr::Output& v) {
                                     return params ? params->npu_outputs.at(v.index.index)->buffer().address() : 0;
                                   },
                               },
                               block));
  }
  return table;
}

// The NPU output buffers that the invocations write in place. A program notifies every output
// block it writes, and no plan awaits these: the launch takes their notifications at its end,
// so that none stays on the device for a later run that finds other memory at that address.
void append_npu_outputs(const LaunchPlan& plan, const RunParams* params, std::vector<uint64_t>& values) {
  for (const Launch& launch : plan.launches) {
    const Program& program = *launch.program;
    // Only the last part of an invocation adds the outputs: with three parts, the launches with
    // part_idx 0 and 1 are passed over, so a block is not awaited once for each part.
    if (launch.part_idx + 1 != program.parts()) continue;
    for (const IoSlice& output : program.outputs) {
      const auto* npu = std::get_if<io_block_addr::Output>(&launch.io_blocks->at(output.block));
      if (npu != nullptr) values.push_back(params ? params->npu_outputs.at(npu->index.index)->buffer().address() : 0);
    }
  }
}

// `first` points into the plan's own launches, so the plan must outlive the list and stay
// unchanged.
struct Variable {
  uint64_t invocation = 0;
  const Launch* first = nullptr;
};

// The programs of several parts take their address table from a variable, numbered by the
// first launch of their invocation.
std::vector<Variable> variables(const LaunchPlan& plan) {
  std::vector<Variable> vars;
  for (const Launch& launch : plan.launches) {
    if (launch.program->parts() <= 1) continue;
    const bool known =
        std::any_of(vars.begin(), vars.end(), [&](const Variable& v) { return v.invocation == launch.invocation; });
    if (!known) vars.push_back({launch.invocation, &launch});
  }
  // Variable numbers are indices sent as 8 bits, so 256 variables, numbered 0 to 255, are the most
  // that fit.
  if (vars.size() > 256) base::panic(fmt::format("a launch plan of {} programs of several parts", vars.size()));
  return vars;
}

// Returns the position in `vars`. For an invocation that is not listed it gives the list's size
// cut to 8 bits, which names no variable of that invocation and must not be used.
uint8_t variable_of(const std::vector<Variable>& vars, uint64_t invocation) {
  const auto found =
      std::find_if(vars.begin(), vars.end(), [&](const Variable& v) { return v.invocation == invocation; });
  return static_cast<uint8_t>(found - vars.begin());
}

// The launches of one device: each loads its part into the next instruction-memory unit while
// the launch before it runs.
PertStmt body(const LaunchPlan& plan, size_t pe, const Span* span, const RunParams* params,
              const std::vector<Variable>& vars) {
  const base::Result<uint64_t, program_load_error::Setting> buffers = num_inst_buffering();
  if (!buffers) base::panic(buffers.error().message);
  uint8_t level = 0;
  // The profile level is read only for real messages; a measured one carries level 0.
  if (span != nullptr) {
    const base::Result<base::log::LevelFilter, program_load_error::Setting> filter = tuc_profile_level();
    if (!filter) base::panic(filter.error().message);
    level = static_cast<uint8_t>(*filter);
  }
  std::vector<std::pair<PertStmt, PertStmt>> steps;
  for (size_t k = 0; k < plan.launches.size(); ++k) {
    const Launch& launch = plan.launches[k];
    const std::vector<DoubleBufferingLoadedState>& states = launch.program->double_buffering_loaded_states;
    // The launch's part picks the loaded binary, in the order in which the load wrote them.
    if (launch.part_idx >= states.size()) {
      base::panic_index_out_of_bounds(fmt::format("{}", states.size()), fmt::format("{}", launch.part_idx));
    }
    const DoubleBufferingLoadedState& state = states[launch.part_idx];
    if (state.size > UINT32_MAX) base::panic("Should fit in SRAM size");
    // Launches go round the instruction-memory units: with 2 units of 0x40000 bytes, launches 0,
    // 1, 2 and 3 load at 0, 0x40000, 0 and 0x40000.
    const auto offset = static_cast<uint32_t>(k % *buffers * state.unit_size);
    uint64_t profile_address = 0;
    uint16_t profile_words = 0;
    if (span != nullptr && launch.profile) {
      // The profile region is the one thing in a body that depends on `pe`; the other values are
      // alike on all devices of the core.
      profile_address = span->slice(launch.profile->spans.at(pe)).start;
      profile_words = launch.profile_count;
    }
    // For a program of one part this is a placeholder, since its invocation has no variable; the
    // branch below replaces it with the table itself.
    pert_ipc::PertValue table = pert_ipc::pert_value::Var{variable_of(vars, launch.invocation)};
    if (launch.program->parts() <= 1) {
      base::Result<pert_ipc::PertValue, pert_ipc::StmtError> slice =
          pert_ipc::PertValue::slice(address_table(launch, span, params));
      if (!slice) base::panic(fmt::format("{}", slice.error()));
      table = std::move(*slice);
    }
    // The pair keeps a launch's load apart from its start, which lets the sequence overlap the
    // load with the launch before it.
    steps.emplace_back(
        PertInst::with_len_0(state.dram_addr, offset, static_cast<uint32_t>(state.size)),
        PertInst::with_len_2(span ? offset : 0, level, profile_address, profile_words, std::move(table)));
  }
  PertStmt statement = built(device_runtime::syntax::seq(std::move(steps)));
  // Each round wraps the statement so far, so every variable is bound outside all the launches
  // that use it. The parts of an invocation share the table built from its first launch.
  for (const Variable& var : vars) {
    statement = built(PertStmt::let_in(variable_of(vars, var.invocation), address_table(*var.first, span, params),
                                       std::move(statement)));
  }
  return statement;
}

}  // namespace

// A plan without a context is no language-model pass and is marked NotDefined.
pert_ipc::PertProgramKind pass_kind(const LaunchPlan& plan) {
  if (!plan.context) return pert_ipc::PertProgramKind::NotDefined;
  return plan.context->is_prefill ? pert_ipc::PertProgramKind::LlmPrefill : pert_ipc::PertProgramKind::LlmDecode;
}

// Returns the programs in device order, with `pe` equal to the position. `notification` ties the
// devices together and goes unused on a core of one device.
std::vector<PerCoreProgram> per_core_programs(const LaunchPlan& plan, const Span* span, const RunParams* params,
                                              uint64_t notification) {
  const Core& core = *plan.run_core;
  const size_t devices = core.handles().size();
  const std::vector<Variable> vars = variables(plan);
  // Every launch's waits: planning gathers them on the first launch, and counting them all
  // keeps the measured length of a message the length it is sent with.
  const std::vector<uint64_t> waits =
      addresses(plan, span, [](const Launch& launch) -> const std::vector<uint64_t>& { return launch.waits; });
  std::vector<uint64_t> discards =
      addresses(plan, span, [](const Launch& launch) -> const std::vector<uint64_t>& { return launch.discard_waits; });
  append_npu_outputs(plan, params, discards);
  // Wraps the launches of the first device. The order matters: inputs must have arrived and the
  // run token must be taken before the first launch, and the token is posted again only after the
  // last. The discards come at the end because the launches themselves post those notifications.
  const auto lead = [&](PertStmt inner) {
    std::vector<PertStmt> children;
    children.push_back(await_all(waits));
    children.push_back(PertInst::with_len_3(kRunToken));
    children.push_back(std::move(inner));
    children.push_back(PertInst::with_len_6(core.device_id(), kRunToken));
    children.push_back(await_all(discards));
    return built(PertStmt::seq(std::move(children)));
  };
  const pert_ipc::Header header{0, pert_ipc::PertMessageKind::FromHostReply, pass_kind(plan), 0};
  std::vector<PerCoreProgram> programs;
  if (devices == 1) {
    programs.push_back({0, pert_ipc::Program{header, lead(body(plan, 0, span, params, vars))}});
    VL_TRACE(kLaunchMessagesTarget, "singular pe program: {}", programs.back().message.stmt.text());
    return programs;
  }
  std::vector<PertStmt> bodies;
  std::vector<device_id::DeviceId> ids;
  for (size_t pe = 0; pe < devices; ++pe) {
    bodies.push_back(body(plan, pe, span, params, vars));
    ids.push_back(core.handles()[pe]->id());
  }
  // Hands over the bodies in device order, so that part 0 belongs to the leader and part `pe` to
  // the device at that index.
  base::Result<std::vector<PertStmt>, device_runtime::DeviceError> parts =
      device_runtime::syntax::synchronize(std::move(bodies), ids, 0, notification);
  if (!parts) base::panic(fmt::format("{}", parts.error()));
  for (size_t pe = 0; pe < devices; ++pe) {
    if (pe == 0) {
      programs.push_back({0, pert_ipc::Program{header, lead(std::move((*parts)[0]))}});
      VL_TRACE(kLaunchMessagesTarget, "tp leader pe program: {}", programs.back().message.stmt.text());
    } else {
      // A follower gets a default header and no awaits of its own: the leader has already waited
      // for the inputs and the token by the time it lets the followers go.
      programs.push_back({pe, pert_ipc::Program{pert_ipc::Header{}, std::move((*parts)[pe])}});
      VL_TRACE(kLaunchMessagesTarget, "tp {}th pe program: {}", pe, programs.back().message.stmt.text());
    }
  }
  return programs;
}

}  // namespace sprinter::internal
