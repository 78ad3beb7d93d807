// Planning a run: where every I/O block of every invocation lives (in an NPU argument, in a
// temporary block filled from or emptied into a host buffer, in a temporary shared with the
// neighbouring invocation of the cluster, or in one that a peer core fills), then the layout of
// each cluster's temporary area (the card's profile span when on, the temporary blocks, the
// profile regions, the long messages) and the plans. Planning looks at sizes and devices only.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <utility>
#include <variant>

#include "base/debug.h"
#include "base/event.h"
#include "base/overloaded.h"
#include "device-runtime/config.h"
#include "sprinter/internal/dram_units.h"
#include "sprinter/internal/launch_messages.h"
#include "sprinter/npu/profile_read.h"
#include "sprinter/program/block_layout.h"
#include "sprinter/program/plans.h"
#include "sprinter/program/run_program.h"

namespace sprinter {

namespace {

constexpr const char* kPlanningTarget = "velmora_sprinter::npu::program::plans";
constexpr uint64_t kPertProfileBytes = 32768;
// Longer messages are stored in the temporary area and run from there.
constexpr uint64_t kMaxInlineMessage = 1024;

using internal::round_up_dram;

// The state of one I/O block of one invocation.
struct TempSized {
  uint64_t size = 0;
  uint64_t cpu_recv = 0;
  uint64_t send_size = 0;
  friend bool debug_fmt(base::DebugWriter& w, const TempSized& v) {
    return w.write(fmt::format("<TempSized cpu_recv {:#x} + send {:#x} / {:#x}>", v.cpu_recv, v.send_size, v.size));
  }
};
struct IoBlockRef {
  uint64_t program = 0;
  uint64_t block = 0;
  Subspan span;
  friend bool debug_fmt(base::DebugWriter& w, const IoBlockRef& v) {
    return w.write(fmt::format("<IoBlockRef {}:b{}:{:#x}+{:x}>", v.program, v.block, v.span.offset, v.span.size));
  }
};
struct Unassigned {
  friend bool debug_fmt(base::DebugWriter& w, const Unassigned&) { return w.write("None"); }
};
using Slot = std::variant<Unassigned, TempSized, IoBlockRef, ParamRef<NpuInputIndex>, ParamRef<NpuOutputIndex>>;

// An argument while planning: on the host (not placed yet), on an NPU, or placed in a block.
struct Placed {
  uint64_t program = 0;
  uint64_t block = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};
struct ArgRef {
  PlanParamRef param;
  std::optional<Placed> placed;
  bool npu() const { return param.device.is_npu(); }
};

struct HostInputCopy {
  uint64_t input = 0;  // among the host inputs
  uint64_t block = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
};
struct PeerTransfer {
  uint64_t program = 0;  // the producing invocation
  uint64_t block = 0;    // its block
  uint64_t own_block = 0;
  uint64_t size = 0;  // the value's bytes
};
struct HostOutputCopy {
  uint64_t block = 0;
  uint64_t offset = 0;
  uint64_t size = 0;
  uint64_t output = 0;  // among the host outputs
};

struct Invocation {
  const ProgramSpec* spec = nullptr;
  std::vector<Slot> slots;
  std::vector<HostInputCopy> inputs;
  std::vector<PeerTransfer> peers;
  std::vector<HostOutputCopy> outputs;
  Subspan area;
  std::vector<std::optional<uint64_t>> offsets;  // of the TempSized blocks
  std::vector<IoBlockAddr> addrs;
};

struct Cluster {
  std::vector<ArgRef> inputs;
  Slot temporaries[2];
  uint64_t size = 0;
};

uint64_t grown(uint64_t size, uint64_t by) {
  const std::optional<uint64_t> sum = base::checked_add(size, by);
  if (!sum) base::panic("alloc_size overflow");
  return *sum;
}

bool is_unassigned(const Slot& slot) { return std::holds_alternative<Unassigned>(slot); }

// "attn ~ mlp": the aliases in order of first appearance, the first and the last of them.
std::string aliases_text(const RunProgram& unit) {
  std::vector<std::string> aliases;
  for (const ProgramSpec& spec : unit.programs()) {
    if (std::find(aliases.begin(), aliases.end(), *spec.program->alias) == aliases.end()) {
      aliases.push_back(*spec.program->alias);
    }
  }
  if (aliases.empty()) return "None";
  if (aliases.size() == 1) return aliases.front();
  return aliases.front() + " ~ " + aliases.back();
}

base::log::Span planning_span(const RunProgram& unit, const std::optional<ForwardTracingMeta>& context) {
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "from_refs");
  if (!span.is_enabled()) return span;
  span.field("name", "Plans::from_args").field("cat", "Sprinter");
  if (context) {
    span.field("num_samples", context->sample_ids.size()).field("batch_size", context->batch_size);
    if (context->sparse_select_ratio_decode) {
      span.field("sparse_select_ratio_prompt", ratio_text(context->sparse_select_ratio_prompt.value_or(0.0F)))
          .field("sparse_select_ratio_decode", ratio_text(*context->sparse_select_ratio_decode));
    }
  }
  span.field("program", aliases_text(unit));
  return span;
}

class Planner {
 public:
  Planner(const RunProgram& unit, const std::vector<PlanParamRef>& inputs, const std::vector<PlanParamRef>& outputs,
          const std::optional<ForwardTracingMeta>& context)
      : unit_(unit), inputs_(inputs), outputs_(outputs), context_(context) {}

  Plans plan() {
    Plans plans;
    plans.inputs = inputs_;
    plans.outputs = outputs_;
    if (unit_.programs().empty()) return plans;
    start_clusters();
    for (uint64_t p = 0; p < unit_.programs().size(); ++p) bind_inputs(p);
    bind_outputs();
    trace_usage();
    lay_out_blocks();
    lay_out_profiles();
    for (uint64_t p = 0; p < invocations_.size(); ++p) resolve(p);
    emit(plans);
    return plans;
  }

 private:
  void start_clusters() {
    std::vector<ArgRef> refs;
    for (uint64_t i = 0; i < inputs_.size(); ++i) {
      const std::optional<uint64_t> required = unit_.inputs()[i].size;
      if (required && inputs_[i].size < *required) {
        VL_TRACE(kPlanningTarget, "Incorrectly sized input {:?} ({:#x} required)", base::dbg(inputs_[i]), *required);
      }
      refs.push_back(ArgRef{inputs_[i], std::nullopt});
    }
    uint64_t intermediate = 0;
    for (const ProgramSpec& spec : unit_.programs()) {
      uint64_t sum = 0;
      for (size_t i = 0; i < std::min(spec.args.size(), spec.program->inputs.size()); ++i) {
        if (std::holds_alternative<program_arg::PrevOutput>(spec.args[i])) sum += spec.program->inputs[i].size;
      }
      intermediate = std::max(intermediate, sum);
    }
    check_io_block_size(intermediate);
    const uint64_t start = device_runtime::config::enable_pert_profile() ? kPertProfileBytes : 0;
    for (size_t c = 0; c < unit_.clusters().size(); ++c) {
      clusters_.push_back(Cluster{refs, {TempSized{intermediate}, TempSized{intermediate}}, start});
    }
  }

  Cluster& cluster_of(const ProgramSpec& spec) {
    if (spec.cluster_idx >= clusters_.size()) {
      base::panic_index_out_of_bounds(fmt::format("{}", clusters_.size()), fmt::format("{}", spec.cluster_idx));
    }
    return clusters_[spec.cluster_idx];
  }

  static Slot& slot_at(Invocation& invocation, uint64_t block) {
    if (block >= invocation.slots.size()) {
      base::panic_index_out_of_bounds(fmt::format("{}", invocation.slots.size()), fmt::format("{}", block));
    }
    return invocation.slots[block];
  }

  void bind_inputs(uint64_t p) {
    const ProgramSpec& spec = unit_.programs()[p];
    const Program& program = *spec.program;
    Cluster& cluster = cluster_of(spec);
    Slot& temporary = cluster.temporaries[p % 2];
    Invocation invocation;
    invocation.spec = &spec;
    for (const IoBlockSize& block : program.io_block_sizes) {
      invocation.slots.push_back(block.copy_eliminated ? Slot(Unassigned{}) : Slot(TempSized{block.size}));
    }
    uint64_t running = 0;
    for (size_t i = 0; i < std::min(spec.args.size(), program.inputs.size()); ++i) {
      const IoSlice& slice = program.inputs[i];
      Slot& slot = slot_at(invocation, slice.block);
      if (const auto* prev = std::get_if<program_arg::PrevOutput>(&spec.args[i])) {
        bind_previous_output(p, invocation, *prev, slice, temporary, running);
        running += slice.size;
        continue;
      }
      const uint64_t n = std::get<program_arg::Input>(spec.args[i]).index;
      if (n >= cluster.inputs.size()) {
        base::panic_index_out_of_bounds(fmt::format("{}", cluster.inputs.size()), fmt::format("{}", n));
      }
      ArgRef& ref = cluster.inputs[n];
      if (ref.placed) {
        if (slice.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_none()");
        if (!is_unassigned(slot)) base::panic_assertion_failed("io_block.is_none()");
        slot = IoBlockRef{ref.placed->program, ref.placed->block, Subspan{ref.placed->offset, ref.placed->size}};
      } else if (ref.npu()) {
        if (slice.copy_offset) {
          base::panic(
              fmt::format("NPU buffer can only be used for a uniquely assigned I/O block; program {} input I{}", p, n));
        }
        slot = ParamRef<NpuInputIndex>{NpuInputIndex{ref.param.index}, ref.param.size, ref.param.device};
      } else {
        uint64_t offset = 0;
        if (std::holds_alternative<TempSized>(slot)) {
          if (!slice.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_some()");
          offset = *slice.copy_offset;
        } else {
          if (slice.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_none()");
          if (!is_unassigned(slot)) base::panic_assertion_failed("io_block.is_none()");
          check_io_block_size(program.io_block_sizes[slice.block].size);
          slot = TempSized{program.io_block_sizes[slice.block].size};
        }
        if (slice.size > std::get<TempSized>(slot).size) base::panic_assertion_failed("size <= temp_size.size");
        ref.placed = Placed{p, slice.block, offset, slice.size};
        invocation.inputs.push_back(HostInputCopy{ref.param.index, slice.block, offset, slice.size});
      }
    }
    invocations_.push_back(std::move(invocation));
  }

  void bind_previous_output(uint64_t p, Invocation& invocation, const program_arg::PrevOutput& prev,
                            const IoSlice& slice, Slot& temporary, uint64_t running) {
    if (slice.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_none()");
    if (invocations_.empty()) base::panic_unwrap_none();
    Invocation& previous = invocations_.back();
    const std::vector<IoSlice>& outputs = previous.spec->program->outputs;
    if (prev.index >= outputs.size()) {
      base::panic_index_out_of_bounds(fmt::format("{}", outputs.size()), fmt::format("{}", prev.index));
    }
    const IoSlice& output = outputs[prev.index];
    if (output.copy_offset) base::panic_assertion_failed("last_output_slice.copy_offset.is_none()");
    if (slice.size != output.size) base::panic_assertion_failed("slice.size == last_output_slice.size");
    Slot& produced = slot_at(previous, output.block);
    Slot& consumed = slot_at(invocation, slice.block);
    if (!is_unassigned(produced)) base::panic_assertion_failed("last_output_io_block.is_none()");
    if (!is_unassigned(consumed)) base::panic_assertion_failed("io_block.is_none()");
    const uint64_t block_size = invocation.spec->program->io_block_sizes[slice.block].size;
    if (slice.size > block_size) base::panic_assertion_failed("copy_size <= block_size");
    const Subspan part{running, slice.size};
    if (previous.spec->cluster_idx == invocation.spec->cluster_idx) {
      if (const auto* temp = std::get_if<TempSized>(&temporary)) {
        produced = *temp;
        temporary = IoBlockRef{p - 1, output.block, part};
        consumed = temporary;
      } else if (const auto* ref = std::get_if<IoBlockRef>(&temporary)) {
        produced = consumed = IoBlockRef{ref->program, ref->block, part};
      } else {
        base::panic_unreachable("the temporary of a cluster is a block or a reference to one");
      }
      return;
    }
    check_io_block_size(block_size);
    produced = TempSized{block_size, 0, slice.size};
    if (const auto* temp = std::get_if<TempSized>(&temporary)) {
      consumed = *temp;
      temporary = IoBlockRef{p, slice.block, part};
    } else if (const auto* ref = std::get_if<IoBlockRef>(&temporary)) {
      consumed = IoBlockRef{ref->program, ref->block, part};
    } else {
      base::panic_unreachable("the temporary of a cluster is a block or a reference to one");
    }
    invocation.peers.push_back(PeerTransfer{p - 1, output.block, slice.block, slice.size});
  }

  void bind_outputs() {
    Invocation& last = invocations_.back();
    const Program& program = *last.spec->program;
    for (uint64_t j = 0; j < std::min<uint64_t>(unit_.outputs().size(), outputs_.size()); ++j) {
      const uint64_t k = unit_.outputs()[j].index;
      if (k >= program.outputs.size()) {
        base::panic_index_out_of_bounds(fmt::format("{}", program.outputs.size()), fmt::format("{}", k));
      }
      const IoSlice& output = program.outputs[k];
      Slot& slot = slot_at(last, output.block);
      const PlanParamRef& ref = outputs_[j];
      if (ref.device.is_npu()) {
        const NpuDevice& run_core = last.spec->run_core->device();
        if (*ref.device.npu() != run_core) {
          base::panic_assert_eq_failed(fmt::format("{:?}", base::dbg(ref.device)),
                                       fmt::format("{:?}", base::dbg(run_core)),
                                       fmt::format("Misplaced RunProgram output {} (CPU or {} required)", k, run_core));
        }
        if (output.copy_offset) {
          base::panic(
              fmt::format("NPU buffer can only be used for a uniquely assigned I/O block; RunProgram output {}", k));
        }
        slot = ParamRef<NpuOutputIndex>{NpuOutputIndex{ref.index}, ref.size, ref.device};
        continue;
      }
      if (std::holds_alternative<TempSized>(slot)) {
        if (!output.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_some()");
      } else {
        if (output.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_none()");
        if (!is_unassigned(slot)) base::panic_assertion_failed("last_io_block.is_none()");
        check_io_block_size(program.io_block_sizes[output.block].size);
        slot = TempSized{program.io_block_sizes[output.block].size};
      }
      TempSized& temp = std::get<TempSized>(slot);
      if (output.size > temp.size) base::panic_assertion_failed("size <= temp_size.size");
      temp.send_size = grown(temp.send_size, output.size);
      if (temp.send_size > output.size) base::panic_assertion_failed("self.send_size <= size");
      last.outputs.push_back(HostOutputCopy{output.block, output.copy_offset.value_or(0), output.size, ref.index});
    }
  }

  void trace_usage() const {
    if (!base::log::enabled(base::log::Level::Trace)) return;
    for (uint64_t p = 0; p < invocations_.size(); ++p) {
      std::vector<std::pair<uint64_t, std::reference_wrapper<const Slot>>> usage;
      for (uint64_t b = 0; b < invocations_[p].slots.size(); ++b) usage.emplace_back(b, invocations_[p].slots[b]);
      VL_TRACE(kPlanningTarget, "IoBlock usage for (cluster{}, program{}): {}", invocations_[p].spec->cluster_idx, p,
               base::pretty_debug_string(usage));
    }
  }

  void lay_out_blocks() {
    for (Invocation& invocation : invocations_) {
      uint64_t& size = clusters_[invocation.spec->cluster_idx].size;
      uint64_t sum = 0;
      for (const Slot& slot : invocation.slots) {
        if (is_unassigned(slot)) base::panic("uninitialized I/O block");
        if (const auto* temp = std::get_if<TempSized>(&slot)) sum = grown(sum, temp->size);
      }
      invocation.area = Subspan{size, sum};
      size = grown(size, sum);
    }
  }

  void lay_out_profiles() {
    for (uint64_t p = 0; p < invocations_.size(); ++p) {
      const ProgramSpec& spec = *invocations_[p].spec;
      uint64_t& size = clusters_[spec.cluster_idx].size;
      std::vector<LaunchProfile>& profiles = profiles_[p];
      for (const BacktraceList& entry : spec.program->backtraces) {
        const std::optional<uint64_t> region = round_up_dram(entry->size() * internal::kProfileRecordBytes);
        if (!region || entry->size() > 0xFFFF / 2) base::panic("alloc_size overflow");
        profiles.push_back(LaunchProfile{entry, consecutive_ranges(size, *region, spec.run_core->handles().size())});
      }
    }
  }

  // A temporary block of the invocation being resolved, whose offset is given already.
  static Subspan own_block(const Invocation& invocation, uint64_t block) {
    const TempSized* temp =
        block < invocation.slots.size() ? std::get_if<TempSized>(&invocation.slots[block]) : nullptr;
    if (temp == nullptr) base::panic("internal error: entered unreachable code");
    return Subspan{*invocation.offsets[block], temp->size};
  }

  // The offset of block `block` of invocation `p`, which must lie in the temporary area.
  const Subspan& dram_block(uint64_t p, uint64_t block, const char* message) const {
    const auto* dram = std::get_if<io_block_addr::Dram>(&invocations_[p].addrs.at(block));
    if (dram == nullptr) base::panic(message);
    return dram->span;
  }

  void resolve(uint64_t p) {
    Invocation& invocation = invocations_[p];
    uint64_t next = invocation.area.offset;
    invocation.offsets.resize(invocation.slots.size());
    for (size_t b = 0; b < invocation.slots.size(); ++b) {
      if (const auto* temp = std::get_if<TempSized>(&invocation.slots[b])) {
        invocation.offsets[b] = next;
        next += temp->size;
      }
    }
    for (size_t b = 0; b < invocation.slots.size(); ++b) {
      invocation.addrs.push_back(std::visit(
          base::Overloaded{
              [&](const Unassigned&) -> IoBlockAddr { base::panic_unwrap_none(); },
              [&](const TempSized& temp) -> IoBlockAddr {
                return io_block_addr::Dram{Subspan{*invocation.offsets[b], temp.size}};
              },
              [&](const IoBlockRef& ref) -> IoBlockAddr {
                if (ref.program > p) base::panic_unreachable("a block refers to a later invocation");
                // The results of one invocation that the next one reads in place share the block
                // of the first of them: a reference into the invocation's own temporaries.
                const Subspan block =
                    ref.program == p ? own_block(invocation, ref.block)
                                     : dram_block(ref.program, ref.block, "internal error: entered unreachable code");
                if (invocations_[ref.program].spec->cluster_idx != invocation.spec->cluster_idx) {
                  base::panic_assert_eq_failed(fmt::format("{}", invocations_[ref.program].spec->cluster_idx),
                                               fmt::format("{}", invocation.spec->cluster_idx));
                }
                const Span inner = Span{block.offset, block.size}.slice(ref.span);
                return io_block_addr::Dram{Subspan{inner.start, inner.size}};
              },
              [&](const ParamRef<NpuInputIndex>& ref) -> IoBlockAddr { return io_block_addr::Input{ref.index}; },
              [&](const ParamRef<NpuOutputIndex>& ref) -> IoBlockAddr { return io_block_addr::Output{ref.index}; },
          },
          invocation.slots[b]));
    }
  }

  // Outputs whose notifications no plan awaits: their launch takes them at its end.
  std::vector<uint64_t> discard_waits(const Invocation& invocation) const {
    std::vector<uint64_t> waits;
    for (const IoSlice& output : invocation.spec->program->outputs) {
      const Slot& slot = invocation.slots.at(output.block);
      const bool sent = std::holds_alternative<TempSized>(slot) && std::get<TempSized>(slot).send_size != 0;
      if (sent || !(std::holds_alternative<TempSized>(slot) || std::holds_alternative<IoBlockRef>(slot))) continue;
      const auto* dram = std::get_if<io_block_addr::Dram>(&invocation.addrs.at(output.block));
      if (dram == nullptr) base::panic("This I/O block should've been allocated");
      waits.push_back(dram->span.offset + output.copy_offset.value_or(0));
    }
    return waits;
  }

  std::vector<Launch> launches(uint64_t p, std::vector<uint64_t> waits) const {
    const Invocation& invocation = invocations_[p];
    const ProgramSpec& spec = *invocation.spec;
    const Program& program = *spec.program;
    const size_t parts = program.parts();
    if (parts == 0) base::panic_unwrap_none();
    const auto io_blocks = std::make_shared<const std::vector<IoBlockAddr>>(invocation.addrs);
    const auto profiles = profiles_.find(p);
    const Subspan pert{0, device_runtime::config::enable_pert_profile() ? kPertProfileBytes : 0};
    std::vector<Launch> result;
    for (size_t part = 0; part < parts; ++part) {
      Launch launch{spec.program, part, io_blocks, std::nullopt, 0, pert, {}, {}, program.ir_tag, program.alias, p};
      if (profiles != profiles_.end() && part < profiles->second.size()) {
        launch.profile = profiles->second[part];
        launch.profile_count = static_cast<uint16_t>(2 * launch.profile->backtraces->size());
      }
      if (parts > 1) launch.alias = std::make_shared<const std::string>(fmt::format("{}:{}", *program.alias, part));
      result.push_back(std::move(launch));
    }
    result.front().waits = std::move(waits);
    result.back().discard_waits = discard_waits(invocation);
    return result;
  }

  void emit(Plans& plans) {
    // Launch plans by run core, in order of first appearance, with the cluster of the core.
    std::vector<std::pair<LaunchPlan, uint64_t>> launch_plans;
    for (uint64_t p = 0; p < invocations_.size(); ++p) {
      const Invocation& invocation = invocations_[p];
      const ProgramSpec& spec = *invocation.spec;
      auto input_plan = std::make_shared<InputPlan>(InputPlan{spec.run_core, {}});
      std::vector<uint64_t> waits;
      for (const HostInputCopy& copy : invocation.inputs) {
        const uint64_t offset =
            dram_block(p, copy.block, "This I/O block should've been allocated").offset + copy.offset;
        input_plan->steps.push_back(InputStep{copy.input, copy.size, offset});
        waits.push_back(offset);
      }
      for (const PeerTransfer& peer : invocation.peers) {
        const uint64_t producer_cluster = invocations_[peer.program].spec->cluster_idx;
        if (producer_cluster == spec.cluster_idx) {
          base::panic(fmt::format("assertion `left != right` failed\n  left: {}\n right: {}", producer_cluster,
                                  spec.cluster_idx));
        }
        const std::vector<uint64_t>& members = unit_.clusters().at(producer_cluster);
        if (members.empty()) base::panic_unwrap_none();
        // The value alone travels: from the start of the producer's block to its own place in
        // the cluster temporary, which is the first value's block or a window of it. A block
        // or a temporary larger than the value (the temporary holds every value an invocation
        // reads in place) is not copied whole.
        const Subspan source{
            dram_block(peer.program, peer.block, "internal error: entered unreachable code").offset, peer.size};
        const Subspan destination{dram_block(p, peer.own_block, "internal error: entered unreachable code").offset,
                                  peer.size};
        plans.output_peer_plans.push_back(std::make_shared<const OutputPeerPlan>(
            OutputPeerPlan{{unit_.programs()[members.front()].run_core, source}, {spec.run_core, destination}}));
        waits.push_back(destination.offset);
      }
      plans.input_plans.push_back(std::move(input_plan));
      auto found = std::find_if(launch_plans.begin(), launch_plans.end(), [&](const auto& entry) {
        return entry.first.run_core->device() == spec.run_core->device();
      });
      if (found == launch_plans.end()) {
        launch_plans.push_back({LaunchPlan{spec.run_core, {}, context_, {}}, spec.cluster_idx});
        found = std::prev(launch_plans.end());
      }
      std::vector<Launch> launched = launches(p, std::move(waits));
      std::move(launched.begin(), launched.end(), std::back_inserter(found->first.launches));
    }
    const Invocation& last = invocations_.back();
    for (const HostOutputCopy& copy : last.outputs) {
      const Subspan& block =
          dram_block(invocations_.size() - 1, copy.block, "internal error: entered unreachable code");
      plans.output_plans.push_back(std::make_shared<const OutputPlan>(
          OutputPlan{last.spec->run_core, block, Subspan{copy.offset, copy.size}, copy.output}));
    }
    for (auto& [plan, cluster] : launch_plans) {
      for (const internal::PerCoreProgram& program : internal::per_core_programs(plan, nullptr, nullptr, 0)) {
        const uint64_t length = program.message.to_bytes().size();
        if (length <= kMaxInlineMessage) continue;
        uint64_t& size = clusters_[cluster].size;
        plan.indirect_messages.emplace(program.pe, size);
        size = grown(size, *round_up_dram(length));
      }
      // Every wait of the core's launches goes to its first launch.
      for (size_t k = 1; k < plan.launches.size(); ++k) {
        std::vector<uint64_t>& waits = plan.launches[k].waits;
        plan.launches.front().waits.insert(plan.launches.front().waits.end(), waits.begin(), waits.end());
        waits.clear();
      }
      plans.launch_plans.push_back(std::make_shared<const LaunchPlan>(std::move(plan)));
    }
    for (size_t c = 0; c < unit_.clusters().size(); ++c) {
      ClusterSpan span{{}, clusters_[c].size};
      for (const uint64_t member : unit_.clusters()[c]) {
        const NpuCore& core = unit_.programs()[member].run_core;
        const bool known = std::any_of(span.cores.begin(), span.cores.end(),
                                       [&](const NpuCore& seen) { return seen->device() == core->device(); });
        if (!known) span.cores.push_back(core);
      }
      plans.cluster_spans.push_back(std::move(span));
    }
  }

  const RunProgram& unit_;
  const std::vector<PlanParamRef>& inputs_;
  const std::vector<PlanParamRef>& outputs_;
  const std::optional<ForwardTracingMeta>& context_;
  std::vector<Cluster> clusters_;
  std::vector<Invocation> invocations_;
  std::map<uint64_t, std::vector<LaunchProfile>> profiles_;
};

}  // namespace

Plans Plans::from_args(const RunProgram& unit, const std::vector<PlanParamRef>& inputs,
                       const std::vector<PlanParamRef>& outputs, const std::optional<ForwardTracingMeta>& context) {
  const base::log::Span span = planning_span(unit, context);
  const base::log::SpanGuard entered = span.enter();
  if (inputs.size() != unit.inputs().size()) {
    base::panic_assert_eq_failed(fmt::format("{}", inputs.size()), fmt::format("{}", unit.inputs().size()));
  }
  if (outputs.size() != unit.outputs().size()) {
    base::panic_assert_eq_failed(fmt::format("{}", outputs.size()), fmt::format("{}", unit.outputs().size()));
  }
  return Planner(unit, inputs, outputs, context).plan();
}

}  // namespace sprinter
