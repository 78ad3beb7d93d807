/*
 * Builds the run unit program by program and then answers where the buffers of its arguments may
 * lie. add_program groups programs into clusters by run core and narrows each input slot to a size
 * and placement that suit its readers; add_output then picks results of the last program, which
 * closes the program list. Placements hold only a cluster number, and accepts_device,
 * required_device and the debug text turn it back into a core through cluster_core. Only the plan
 * cache has a mutex, so building must be finished before threads share the unit.
 */
#include "sprinter/program/run_program.h"

#include <algorithm>
#include <utility>

#include "base/debug.h"
#include "base/overloaded.h"
#include "sprinter/internal/labelled_list.h"
#include "sprinter/npu/core.h"
#include "sprinter/program/plans.h"

namespace sprinter {

namespace {

template <class T>
std::string text_of(const T& value) {
  return fmt::format("{}", value);
}

// Tells whether a program depends on the one before it. Following it in the list, even on another
// cluster, creates no dependency by itself.
bool reads_previous(const std::vector<ProgramArg>& args) {
  return std::any_of(args.begin(), args.end(),
                     [](const ProgramArg& arg) { return std::holds_alternative<program_arg::PrevOutput>(arg); });
}

}  // namespace

// The cast hands std::visit the std::variant base rather than the class derived from it.
fmt::appender format_display(fmt::appender out, const ProgramArg& arg) {
  return std::visit(base::Overloaded{
                        [&](const program_arg::Input& v) { return fmt::format_to(out, "I{}", v.index); },
                        [&](const program_arg::PrevOutput& v) { return fmt::format_to(out, "${}", v.index); },
                    },
                    static_cast<const ProgramArg::variant&>(arg));
}

bool ProgramArg::write_debug(base::DebugWriter& writer) const {
  const ProgramArg& arg = *this;
  return writer.write(text_of(arg));
}

bool debug_fmt(base::DebugWriter& writer, const ProgramSpec& spec) {
  return writer.record("ProgramSpec")
      .field("run_core",
             [&](base::DebugWriter& w) { return w.write(fmt::format("<Core {}>", spec.run_core->device())); })
      .field("cluster_idx", [&](base::DebugWriter& w) { return base::render_debug(w, spec.cluster_idx); })
      .field("program", [&](base::DebugWriter& w) { return base::render_debug(w, *spec.program); })
      .field("args",
             [&](base::DebugWriter& w) {
               return w.write(internal::labelled_list(
                   "", "=", " ", spec.args, [](std::string& out, const ProgramArg& arg) { out += text_of(arg); }));
             })
      .finish();
}

// A slot that no program reads keeps this state: no size, and any placement.
RunProgram::RunProgram(uint64_t inputs) : inputs_(inputs, InputSlot{std::nullopt, slot_placement::Any{}}) {}

RunProgram::~RunProgram() = default;

base::Result<void, NpuError> RunProgram::add_program(const DeviceRef& run_device, SharedProgram program,
                                                     std::vector<ProgramArg> args) {
  // Output slots store an index into the last program's outputs, so another program after them
  // would change what they refer to.
  if (!outputs_.empty()) base::panic_assertion_failed("self.outputs.is_empty()");
  if (args.size() != program->inputs.size()) {
    base::panic_assert_eq_failed(text_of(args.size()), text_of(program->inputs.size()));
  }
  const NpuCore* found = run_device.core();
  if (found == nullptr) return base::unexpected(NpuError(npu_error::NotNpuDevice{run_device.device()}));
  const NpuCore& run_core = *found;
  if (!program->prep_core->is_memory_unified_with(*run_core)) {
    return base::unexpected(
        NpuError(npu_error::RunWithoutMemoryUnification{program->prep_core->device(), run_core->device()}));
  }

  uint64_t cluster = clusters_.size();
  // Searches from the newest program back for a core that shares memory with this one and takes
  // its cluster. The loop below then demands the identical core, because cluster_core lets the
  // first member speak for the whole cluster. Without a match, cluster stays clusters_.size(), the
  // number a new cluster gets at the end.
  const auto unified = std::find_if(programs_.rbegin(), programs_.rend(), [&](const ProgramSpec& spec) {
    return spec.run_core->is_memory_unified_with(*run_core);
  });
  if (unified != programs_.rend()) {
    cluster = unified->cluster_idx;
    for (const uint64_t member : clusters_[cluster]) {
      if (programs_[member].run_core != run_core) {
        base::panic(fmt::format(
            "All run cores in the cluster {} should be memory-unified with... eh, no, identical to each other",
            cluster));
      }
    }
  }
  // Points into programs_, so it must not be used after the push_back below, which may move the
  // elements.
  const ProgramSpec* previous = programs_.empty() ? nullptr : &programs_.back();
  // Peering is demanded at each change of cluster, even when no argument takes a previous output.
  if (previous != nullptr && previous->cluster_idx != cluster && !previous->run_core->is_peered_with(*run_core)) {
    base::panic(fmt::format("The last run core {} should be peered with the run core {}", previous->run_core->device(),
                            run_core->device()));
  }

  // The slots as they become, committed once every argument has passed.
  std::vector<InputSlot> slots = inputs_;
  for (size_t i = 0; i < args.size(); ++i) {
    // Compares with the i arguments before this one; std::find returns the end of that range when
    // none is equal. Input 0 and previous output 0 are different alternatives and do not clash.
    if (std::find(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(i), args[i]) !=
        args.begin() + static_cast<std::ptrdiff_t>(i)) {
      base::panic(fmt::format("argument {} was duplicated", args[i]));
    }
    const IoSlice& slice = program->inputs[i];
    if (const auto* input = std::get_if<program_arg::Input>(&args[i])) {
      if (input->index >= slots.size()) base::panic("input index out of bounds");
      InputSlot& slot = slots[input->index];
      // The first reader sets the size and later ones must match it: 0x400 and then 0x800 for one
      // slot stops here, with inputs_ untouched because slots is a copy.
      if (slot.size && *slot.size != slice.size) base::panic("input size mismatch");
      slot.size = slice.size;
      // An input stays on a cluster only while that cluster alone reads it, without a copy offset.
      // Read by cluster 0 and then by cluster 1, a slot goes from Any to Cluster 0 to HostOnly.
      // HostOnly is final, since it matches neither test here.
      const bool here = std::holds_alternative<slot_placement::Any>(slot.cluster) ||
                        slot.cluster == SlotPlacement(slot_placement::Cluster{cluster});
      slot.cluster = !slice.copy_offset && here ? SlotPlacement(slot_placement::Cluster{cluster})
                                                : SlotPlacement(slot_placement::HostOnly{});
      continue;
    }
    const uint64_t output = std::get<program_arg::PrevOutput>(args[i]).index;
    // The first program has no predecessor, so a previous output among its arguments stops here.
    if (previous == nullptr || output >= previous->program->outputs.size()) {
      base::panic("last output index out of bounds");
    }
    const IoSlice& output_slice = previous->program->outputs[output];
    // The result is passed on in place, so neither side may have a copy offset and both must have
    // the same size.
    if (slice.copy_offset) base::panic_assertion_failed("slice.copy_offset.is_none()");
    if (output_slice.copy_offset) base::panic_assertion_failed("output_slice.copy_offset.is_none()");
    if (slice.size != output_slice.size) base::panic_assert_eq_failed(text_of(slice.size), text_of(output_slice.size));
  }

  // The launches of a cluster's core wait first for everything that any of them receives, the
  // results of other clusters included. A result passed on from another cluster whose launches
  // wait, directly or through further clusters, for this cluster's could never arrive.
  if (previous != nullptr && previous->cluster_idx != cluster && cluster != clusters_.size() && reads_previous(args) &&
      waits_for(previous->cluster_idx, cluster)) {
    // Example: A runs on cluster 0, B on cluster 1 reads A's output, and C on cluster 0 reads B's.
    // Cluster 1 already waits for cluster 0, so waits_for(1, 0) is true and C stops here. If B
    // read only task inputs, C would pass.
    base::panic(fmt::format(
        "The run core {} cannot read the outputs of the run core {}: they wait for the launches of cluster {}, and "
        "the launches of a core wait for all their inputs before the first of them starts",
        run_core->device(), previous->run_core->device(), cluster));
  }

  inputs_ = std::move(slots);
  // A new cluster needs its list before it can be indexed. The program's number is taken before
  // the append, while programs_.size() is still its own position.
  if (cluster == clusters_.size()) clusters_.emplace_back();
  clusters_[cluster].push_back(programs_.size());
  programs_.push_back(ProgramSpec{run_core, cluster, std::move(program), std::move(args)});
  return {};
}

void RunProgram::add_output(uint64_t index) {
  if (programs_.empty()) base::panic("no program has been added");
  const ProgramSpec& last = programs_.back();
  if (index >= last.program->outputs.size()) base::panic("output index out of bounds");
  if (std::any_of(outputs_.begin(), outputs_.end(), [&](const OutputSlot& slot) { return slot.index == index; })) {
    base::panic(fmt::format("Output O{} was duplicated", index));
  }
  const IoSlice& slice = last.program->outputs[index];
  // A result with a copy offset can go only to host memory; the others may also stay on a core
  // that shares memory with the last cluster.
  const SlotPlacement placement = slice.copy_offset ? SlotPlacement(slot_placement::HostOnly{})
                                                    : SlotPlacement(slot_placement::Cluster{last.cluster_idx});
  outputs_.push_back(OutputSlot{placement, index, slice.size});
}

// Walks the waiting relation from one cluster and reports whether it reaches the other. Only
// programs already added count, so add_program must ask before it appends the new one. Equal
// arguments give true at once, which is why the caller rules that case out.
bool RunProgram::waits_for(uint64_t from, uint64_t cluster) const {
  // The clusters whose launches wait for a result passed on from another cluster, and the
  // clusters they wait for.
  std::vector<std::vector<uint64_t>> waited(clusters_.size());
  // Starts at 1 because each step looks at a program and the one before it.
  for (size_t j = 1; j < programs_.size(); ++j) {
    const uint64_t consumer = programs_[j].cluster_idx;
    const uint64_t producer = programs_[j - 1].cluster_idx;
    if (consumer != producer && reads_previous(programs_[j].args)) waited[consumer].push_back(producer);
  }
  std::vector<bool> seen(clusters_.size());
  std::vector<uint64_t> pending{from};
  while (!pending.empty()) {
    const uint64_t at = pending.back();
    pending.pop_back();
    if (at == cluster) return true;
    // A cluster can be queued several times, through repeated edges or different paths, but is
    // expanded once.
    if (seen[at]) continue;
    seen[at] = true;
    pending.insert(pending.end(), waited[at].begin(), waited[at].end());
  }
  return false;
}

// Returns null for an unknown or empty cluster. The pointer leads into programs_, so a later
// add_program may invalidate it.
const NpuCore* RunProgram::cluster_core(uint64_t cluster) const {
  if (cluster >= clusters_.size() || clusters_[cluster].empty()) return nullptr;
  const uint64_t first = clusters_[cluster].front();
  return first < programs_.size() ? &programs_[first].run_core : nullptr;
}

// The host passes for every placement. An NPU core fails for HostOnly, and a device that is
// neither host nor core passes only for Any.
bool RunProgram::accepts_device(const SlotPlacement& placement, const DeviceRef& device) const {
  if (std::holds_alternative<slot_placement::Any>(placement) || device.host()) return true;
  const auto* cluster = std::get_if<slot_placement::Cluster>(&placement);
  const NpuCore* buffer_core = device.core();
  if (cluster == nullptr || buffer_core == nullptr) return false;
  const NpuCore* run_core = cluster_core(cluster->index);
  if (run_core == nullptr) base::panic(fmt::format("the unit has no cluster {}", cluster->index));
  return (*buffer_core)->is_memory_unified_with(**run_core);
}

// Any and HostOnly both give the host. A cluster gives its exact run core, which is stricter than
// accepts_device, where shared memory is enough.
Device RunProgram::required_device(const SlotPlacement& placement) const {
  const auto* cluster = std::get_if<slot_placement::Cluster>(&placement);
  if (cluster == nullptr) return Device::host();
  const NpuCore* run_core = cluster_core(cluster->index);
  if (run_core == nullptr) base::panic(fmt::format("the unit has no cluster {}", cluster->index));
  return (*run_core)->device();
}

// The copy is made under the lock, and the caller's reference keeps those plans alive if the cache
// is replaced meanwhile.
std::shared_ptr<const Plans> RunProgram::cached_plans() const {
  const std::lock_guard lock(cache_mutex_);
  return cache_;
}

// The replaced plans move into a local declared before the lock. Locals are destroyed in reverse
// order, so the mutex is released first and freeing the old plans does not hold up other threads.
void RunProgram::cache_plans(std::shared_ptr<const Plans> plans) const {
  std::shared_ptr<const Plans> previous;
  const std::lock_guard lock(cache_mutex_);
  previous = std::exchange(cache_, std::move(plans));
}

// Prints a bad cluster number instead of stopping, so that a debug dump still works where
// accepts_device would panic.
std::string RunProgram::placement_text(const SlotPlacement& placement) const {
  if (std::holds_alternative<slot_placement::Any>(placement)) return "*";
  const auto* cluster = std::get_if<slot_placement::Cluster>(&placement);
  if (cluster == nullptr) return "cpu";
  const NpuCore* run_core = cluster_core(cluster->index);
  if (run_core == nullptr) return fmt::format("cpu|~(BAD CLUSTER {})", cluster->index);
  return fmt::format("cpu|~{}", (*run_core)->device());
}

bool debug_fmt(base::DebugWriter& writer, const RunProgram& unit) {
  const std::string inputs =
      internal::labelled_list("I", "=", " ", unit.inputs_, [&](std::string& out, const InputSlot& slot) {
        // A slot of 1024 bytes prints as 0x400, and one that no program has read yet as "_".
        out += slot.size ? fmt::format("{:#x}", *slot.size) : "_";
        out += "@" + unit.placement_text(slot.cluster);
      });
  const std::string outputs =
      internal::labelled_list("O", "=", " ", unit.outputs_, [&](std::string& out, const OutputSlot& slot) {
        out += fmt::format("${}={:#x}@{}", slot.index, slot.size, unit.placement_text(slot.cluster));
      });
  return writer.record("RunProgram")
      .field("inputs", [&](base::DebugWriter& w) { return w.write(inputs); })
      .field("programs", [&](base::DebugWriter& w) { return base::render_debug(w, unit.programs_); })
      .field("outputs", [&](base::DebugWriter& w) { return w.write(outputs); })
      .field("clusters", [&](base::DebugWriter& w) { return base::render_debug(w, unit.clusters_); })
      .finish();
}

}  // namespace sprinter
