// The plans of a run of a RunProgram: which host inputs are written into which places of which
// core's temporary area, what each core launches in which order and what it waits for, which
// results are read back into host outputs and which travel from one core to a peer. Plans hold
// positions and offsets only (host arguments by their position among the host arguments, NPU
// arguments by NpuInputIndex and NpuOutputIndex, places as offsets into a core's temporary
// span), so that they are built once per argument layout and replayed by every run of that
// layout. Plans are immutable and shared.
//
// RunParams are the arguments of one execution: the locked buffers and the temporary span of
// each core.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/task.h"
#include "base/debug_fwd.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/npu/span.h"
#include "sprinter/program/program.h"

namespace sprinter {

class RunProgram;

struct NpuInputIndex {
  uint64_t index = 0;
  friend auto operator<=>(const NpuInputIndex&, const NpuInputIndex&) = default;
  // "NpuInputIndex(3)"
  friend bool debug_fmt(base::DebugWriter& writer, const NpuInputIndex& index);
};
struct NpuOutputIndex {
  uint64_t index = 0;
  friend auto operator<=>(const NpuOutputIndex&, const NpuOutputIndex&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const NpuOutputIndex& index);
};

// One argument of a run as planned: its position among the arguments on the same kind of
// device (host and NPU counted apart, inputs and outputs each from 0), its bytes and its device.
template <class Index>
struct ParamRef {
  Index index{};
  uint64_t size = 0;
  Device device;
  friend bool operator==(const ParamRef&, const ParamRef&) = default;
  // "<ParamRef 2: 0x400 @ cpu>", "<ParamRef NpuInputIndex(0): 0x400 @ npu:0:0-1>"
  friend bool debug_fmt(base::DebugWriter& writer, const ParamRef& ref) { return write_param_ref(writer, ref); }
};
using PlanParamRef = ParamRef<uint64_t>;

bool write_param_ref(base::DebugWriter& writer, const ParamRef<uint64_t>& ref);
bool write_param_ref(base::DebugWriter& writer, const ParamRef<NpuInputIndex>& ref);
bool write_param_ref(base::DebugWriter& writer, const ParamRef<NpuOutputIndex>& ref);

// The layouts of arguments on these devices: each takes the running position of its kind.
std::vector<PlanParamRef> param_refs(const std::vector<Device>& devices, const std::vector<uint64_t>& sizes);

struct InputStep {
  uint64_t input = 0;  // among the host inputs
  uint64_t size = 0;
  uint64_t offset = 0;  // in the core's temporary span
};

// The host-to-NPU copies of one invocation.
struct InputPlan {
  NpuCore core;
  std::vector<InputStep> steps;
};

struct LaunchProfile {
  BacktraceList backtraces;
  std::vector<Subspan> spans;  // one region per device of the run core
};

namespace io_block_addr {
struct Dram {
  Subspan span;
};
struct Input {
  NpuInputIndex index;
};
struct Output {
  NpuOutputIndex index;
};
}  // namespace io_block_addr

// Where one I/O block of an invocation lives: in the temporary span, or in an NPU argument.
using IoBlockAddr = std::variant<io_block_addr::Dram, io_block_addr::Input, io_block_addr::Output>;
using IoBlockAddrs = std::shared_ptr<const std::vector<IoBlockAddr>>;

// One start of one part of a program.
struct Launch {
  SharedProgram program;
  uint64_t part_idx = 0;
  IoBlockAddrs io_blocks;  // shared by the parts of one invocation
  std::optional<LaunchProfile> profile;
  uint16_t profile_count = 0;  // 64-bit profile words per device
  Subspan pert_profile_span;
  std::vector<uint64_t> waits;          // offsets whose notifications the launch awaits first
  std::vector<uint64_t> discard_waits;  // offsets of outputs nobody else awaits
  std::shared_ptr<const std::string> ir_tag;
  std::shared_ptr<const std::string> alias;
  uint64_t invocation = 0;  // the position of its ProgramSpec
};

// How a forward pass of the generation engine was scheduled, for the profiles of its launches.
struct ForwardTracingMeta {
  bool is_prefill = false;
  std::vector<uint64_t> sample_ids;
  uint64_t batch_size = 0;
  // Absent, the decode ratio alone, or the prompt and the decode ratio.
  std::optional<float> sparse_select_ratio_prompt;
  std::optional<float> sparse_select_ratio_decode;
};

// Everything one core launches in a run.
struct LaunchPlan {
  NpuCore run_core;
  std::vector<Launch> launches;
  std::optional<ForwardTracingMeta> context;
  // Per device of the run core, the offset in the temporary span where its message is stored
  // because it is too long to send.
  std::map<uint64_t, uint64_t> indirect_messages;
};

// One result read back into a host output.
struct OutputPlan {
  NpuCore core;
  Subspan notified;   // the block; its start is where the result is notified
  Subspan src;        // within `notified`
  uint64_t dest = 0;  // among the host outputs
};

// One result copied from a core's temporary span to a peer core's: the value alone, from the start
// of its block into its place in the peer's temporary.
struct OutputPeerPlan {
  std::pair<NpuCore, Subspan> src;
  std::pair<NpuCore, Subspan> dest;
};

// The run cores of a cluster, in order of first appearance, and the temporary bytes the
// cluster needs on each.
struct ClusterSpan {
  std::vector<NpuCore> cores;
  uint64_t size = 0;
};

// The arguments of one execution. The commands of the execution hold them until they have ended
// on the device, so that no buffer, lock or temporary area goes while the card may still use it.
struct RunParams {
  std::vector<PlanParamRef> inputs;
  std::vector<PlanParamRef> outputs;
  std::vector<BufferReadLock> host_inputs;
  std::vector<BufferReadLock> npu_inputs;
  std::vector<std::shared_ptr<BufferWriteLock>> host_outputs;
  std::vector<std::shared_ptr<BufferWriteLock>> npu_outputs;
  std::map<NpuDevice, Span> temporaries;
  std::vector<Buffer> temporary_buffers;

  // Sorts the locks by device kind (the layouts use the buffers' real byte sizes) and takes
  // each temporary's window as its core's span; a temporary outside NPU memory stops.
  static RunParams from(std::vector<BufferReadLock> inputs, std::vector<BufferWriteLock> outputs,
                        std::vector<Buffer> temporaries);

  // The temporary span of a core; a Panic "no entry found for key" without one.
  const Span& temporary(const NpuDevice& core) const;
};

struct Plans {
  std::vector<std::shared_ptr<const InputPlan>> input_plans;
  std::vector<std::shared_ptr<const OutputPlan>> output_plans;
  std::vector<std::shared_ptr<const OutputPeerPlan>> output_peer_plans;
  std::vector<std::shared_ptr<const LaunchPlan>> launch_plans;
  std::vector<PlanParamRef> inputs;
  std::vector<PlanParamRef> outputs;
  std::vector<ClusterSpan> cluster_spans;

  // Plans for arguments of these layouts. Every check guards an invariant that the building of
  // the unit and the load of its programs establish: a broken one stops.
  static Plans from_args(const RunProgram& unit, const std::vector<PlanParamRef>& inputs,
                         const std::vector<PlanParamRef>& outputs, const std::optional<ForwardTracingMeta>& context);

  // Whether the plans fit the execution: every cluster's temporary span large enough (a core
  // without one stops: "no entry found for key") and the same argument layouts.
  bool can_execute(const RunParams& params) const;

  // Runs every plan at once, launch plans first, then input, output and peer plans; the first
  // failure cancels the others. The launch plans take their notification values before any
  // plan starts, so that a core without one left fails the run with nothing sent. Plans that
  // cannot execute the parameters stop ("assertion failed: self.can_execute(&params)").
  static base::async::Task<base::Result<void, NpuError>> execute(std::shared_ptr<const Plans> plans,
                                                                 std::shared_ptr<const RunParams> params);
};

// The executions of the single plans other than launch plans, each a task of its own.
base::async::Task<base::Result<void, NpuError>> execute_input_plan(std::shared_ptr<const InputPlan> plan,
                                                                   std::shared_ptr<const RunParams> params);
base::async::Task<base::Result<void, NpuError>> execute_output_plan(std::shared_ptr<const OutputPlan> plan,
                                                                    std::shared_ptr<const RunParams> params);
base::async::Task<base::Result<void, NpuError>> execute_output_peer_plan(std::shared_ptr<const OutputPeerPlan> plan,
                                                                         std::shared_ptr<const RunParams> params);

// The texts of the plans placed in an execution's spans (trace output): "InputPlan { core: npu:0:0,
// steps: [<BufferReadLock ..> -> 0x10100 {0x10000+100/8000}+40] }" and so on.
std::string plan_text(const InputPlan& plan, const RunParams& params);
std::string plan_text(const LaunchPlan& plan, const RunParams& params);
std::string plan_text(const OutputPlan& plan, const RunParams& params);
std::string plan_text(const OutputPeerPlan& plan, const RunParams& params);

}  // namespace sprinter
