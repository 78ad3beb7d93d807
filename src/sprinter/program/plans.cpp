#include "sprinter/program/plans.h"

#include <utility>

#include "base/debug.h"
#include "base/overloaded.h"
#include "sprinter/internal/labelled_list.h"
#include "sprinter/npu/core.h"

namespace sprinter {

namespace {

template <class Index>
bool write_ref(base::DebugWriter& writer, const ParamRef<Index>& ref, const std::string& index) {
  return writer.write(fmt::format("<ParamRef {}: {:#x} @ {}>", index, ref.size, ref.device));
}

// An offset in a span: "0x10100 {0x10000+100/8000}".
std::string offset_text(const Span& span, uint64_t offset) {
  return fmt::format("{:#x} {{{:#x}+{:x}/{:x}}}", span.start + offset, span.start, offset, span.size);
}

std::string subspan_text(const Span& span, const Subspan& subspan) {
  return base::debug_string(PlacedSubspan::of(span, subspan));
}

std::string offsets_text(const Span& span, const std::vector<uint64_t>& offsets) {
  std::vector<std::string> texts;
  for (const uint64_t offset : offsets) texts.push_back(offset_text(span, offset));
  return fmt::format("[{}]", fmt::join(texts, ", "));
}

std::string launch_text(const Launch& launch, const Span& span, const RunParams& params) {
  const std::string io_blocks =
      internal::labelled_list("", "=", " ", *launch.io_blocks, [&](std::string& out, const IoBlockAddr& block) {
        out += std::visit(
            base::Overloaded{
                [&](const io_block_addr::Dram& v) { return subspan_text(span, v.span); },
                [&](const io_block_addr::Input& v) { return fmt::format("{}", params.npu_inputs.at(v.index.index)); },
                [&](const io_block_addr::Output& v) {
                  return fmt::format("{}", *params.npu_outputs.at(v.index.index));
                },
            },
            block);
      });
  std::string text = fmt::format("Launch {{ program: {:?}, part_idx: {}, io_blocks: {}, ", base::dbg(*launch.program),
                                 launch.part_idx, io_blocks);
  if (launch.profile) {
    std::vector<std::string> regions;
    for (const Subspan& region : launch.profile->spans) regions.push_back(subspan_text(span, region));
    text += fmt::format("profile: (\"[/* ... {} backtraces ... */]\", [{}]), ", 2 * launch.profile->backtraces->size(),
                        fmt::join(regions, ", "));
  }
  return text + fmt::format(
                    "profile_count: {}, pert_profile_span: {}, waits: {}, discard_waits: {}, ir_tag: {:?}, alias: "
                    "{:?} }}",
                    launch.profile_count, subspan_text(span, launch.pert_profile_span),
                    offsets_text(span, launch.waits), offsets_text(span, launch.discard_waits),
                    base::dbg(*launch.ir_tag), base::dbg(*launch.alias));
}

}  // namespace

bool debug_fmt(base::DebugWriter& writer, const NpuInputIndex& index) {
  return writer.write(fmt::format("NpuInputIndex({})", index.index));
}

bool debug_fmt(base::DebugWriter& writer, const NpuOutputIndex& index) {
  return writer.write(fmt::format("NpuOutputIndex({})", index.index));
}

bool write_param_ref(base::DebugWriter& writer, const ParamRef<uint64_t>& ref) {
  return write_ref(writer, ref, fmt::format("{}", ref.index));
}
bool write_param_ref(base::DebugWriter& writer, const ParamRef<NpuInputIndex>& ref) {
  return write_ref(writer, ref, base::debug_string(ref.index));
}
bool write_param_ref(base::DebugWriter& writer, const ParamRef<NpuOutputIndex>& ref) {
  return write_ref(writer, ref, base::debug_string(ref.index));
}

std::vector<PlanParamRef> param_refs(const std::vector<Device>& devices, const std::vector<uint64_t>& sizes) {
  if (devices.size() != sizes.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", devices.size()), fmt::format("{}", sizes.size()));
  }
  std::vector<PlanParamRef> refs;
  uint64_t host = 0;
  uint64_t npu = 0;
  for (size_t i = 0; i < devices.size(); ++i) {
    refs.push_back(PlanParamRef{devices[i].is_npu() ? npu++ : host++, sizes[i], devices[i]});
  }
  return refs;
}

RunParams RunParams::from(std::vector<BufferReadLock> inputs, std::vector<BufferWriteLock> outputs,
                          std::vector<Buffer> temporaries) {
  RunParams params;
  for (const Buffer& temporary : temporaries) {
    const NpuCore* core = temporary.storage()->device_ref().core();
    if (core == nullptr) base::panic_unreachable();
    params.temporaries.insert_or_assign((*core)->device(), Span{temporary.address(), temporary.size_in_bytes()});
  }
  params.temporary_buffers = std::move(temporaries);
  std::vector<Device> devices;
  std::vector<uint64_t> sizes;
  for (BufferReadLock& input : inputs) {
    devices.push_back(input.buffer().device());
    sizes.push_back(input.buffer().size_in_bytes());
    (devices.back().is_npu() ? params.npu_inputs : params.host_inputs).push_back(std::move(input));
  }
  params.inputs = param_refs(devices, sizes);
  devices.clear();
  sizes.clear();
  for (BufferWriteLock& output : outputs) {
    devices.push_back(output.buffer().device());
    sizes.push_back(output.buffer().size_in_bytes());
    (devices.back().is_npu() ? params.npu_outputs : params.host_outputs)
        .push_back(std::make_shared<BufferWriteLock>(std::move(output)));
  }
  params.outputs = param_refs(devices, sizes);
  return params;
}

const Span& RunParams::temporary(const NpuDevice& core) const {
  const auto found = temporaries.find(core);
  if (found == temporaries.end()) base::panic_no_entry_for_key();
  return found->second;
}

bool Plans::can_execute(const RunParams& params) const {
  for (const ClusterSpan& cluster : cluster_spans) {
    if (params.temporary(cluster.cores.front()->device()).size < cluster.size) return false;
  }
  return inputs == params.inputs && outputs == params.outputs;
}

std::string plan_text(const InputPlan& plan, const RunParams& params) {
  const Span& span = params.temporary(plan.core->device());
  std::vector<std::string> steps;
  for (const InputStep& step : plan.steps) {
    steps.push_back(
        fmt::format("{} -> {}+{:x}", params.host_inputs.at(step.input), offset_text(span, step.offset), step.size));
  }
  return fmt::format("InputPlan {{ core: {}, steps: [{}] }}", plan.core->device(), fmt::join(steps, ", "));
}

std::string plan_text(const LaunchPlan& plan, const RunParams& params) {
  const Span& span = params.temporary(plan.run_core->device());
  std::vector<std::string> launches;
  for (const Launch& launch : plan.launches) launches.push_back(launch_text(launch, span, params));
  return fmt::format("LaunchPlan {{ run_core: {:?}, launches: [{}] }}", base::dbg(*plan.run_core),
                     fmt::join(launches, ", "));
}

std::string plan_text(const OutputPlan& plan, const RunParams& params) {
  const Span& span = params.temporary(plan.core->device());
  const Span notified = span.slice(plan.notified);
  return fmt::format("OutputPlan {{ core: {}, notified: {}, src: {}, dest: {} }}", plan.core->device(),
                     subspan_text(span, plan.notified), subspan_text(notified, plan.src),
                     *params.host_outputs.at(plan.dest));
}

std::string plan_text(const OutputPeerPlan& plan, const RunParams& params) {
  const auto& [src_core, src] = plan.src;
  const auto& [dest_core, dest] = plan.dest;
  return fmt::format("OutputPeerPlan {{ src core: {}, src: {}, dest core: {}, dest: {} }}", src_core->device(),
                     subspan_text(params.temporary(src_core->device()), src), dest_core->device(),
                     subspan_text(params.temporary(dest_core->device()), dest));
}

}  // namespace sprinter
