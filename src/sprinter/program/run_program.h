// A RunProgram: the run unit of one NPU supertask. Loaded programs, each bound to the core it
// runs on, executed together as one step with one list of input buffers and one list of output
// buffers. It is built once (new, add_program for every program in launch order, add_output for
// every output) and then only read, but for its plan cache.
//
// Programs on identical run cores form a cluster, which shares one temporary area per run;
// consecutive clusters must lie on peered cores, and the arguments of a program are task
// inputs or the outputs of the program added just before it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/program/program.h"

namespace sprinter {

struct Plans;

namespace program_arg {
// Task input `index`.
struct Input {
  uint64_t index = 0;
  friend bool operator==(const Input&, const Input&) = default;
};
// Output `index` of the program added just before, passed on in place.
struct PrevOutput {
  uint64_t index = 0;
  friend bool operator==(const PrevOutput&, const PrevOutput&) = default;
};
}  // namespace program_arg

// "I0" and "$2" in both forms.
class ProgramArg : public std::variant<program_arg::Input, program_arg::PrevOutput> {
 public:
  using variant::variant;
  friend bool operator==(const ProgramArg&, const ProgramArg&) = default;
  friend fmt::appender format_display(fmt::appender out, const ProgramArg& arg);
  // Defined in the class and handed to a member, so that only argument-dependent lookup finds
  // it: the hook of a variant seen by ordinary lookup would also take its alternatives.
  friend bool debug_fmt(base::DebugWriter& writer, const ProgramArg& arg) { return arg.write_debug(writer); }
  bool write_debug(base::DebugWriter& writer) const;
};

namespace slot_placement {
struct Any {
  friend bool operator==(const Any&, const Any&) = default;
};
// The host, or a core memory-unified with the run core of the first program of cluster `index`.
struct Cluster {
  uint64_t index = 0;
  friend bool operator==(const Cluster&, const Cluster&) = default;
};
struct HostOnly {
  friend bool operator==(const HostOnly&, const HostOnly&) = default;
};
}  // namespace slot_placement

// Where the buffer of an argument may live.
using SlotPlacement = std::variant<slot_placement::Any, slot_placement::Cluster, slot_placement::HostOnly>;

struct InputSlot {
  std::optional<uint64_t> size;  // the bytes every buffer must have, once a program reads it
  SlotPlacement cluster;
};

struct OutputSlot {
  SlotPlacement cluster;
  uint64_t index = 0;  // among the outputs of the last program
  uint64_t size = 0;   // the least bytes a buffer must have
};

struct ProgramSpec {
  NpuCore run_core;
  uint64_t cluster_idx = 0;
  SharedProgram program;
  std::vector<ProgramArg> args;
  // ProgramSpec { run_core: <Core npu:0:1>, cluster_idx: 0, program: Program { .. }, args: 0=I0 1=$0 }
  friend bool debug_fmt(base::DebugWriter& writer, const ProgramSpec& spec);
};

class RunProgram {
 public:
  // A unit of `inputs` input slots, without size and placed anywhere.
  explicit RunProgram(uint64_t inputs);
  RunProgram(const RunProgram&) = delete;
  RunProgram& operator=(const RunProgram&) = delete;
  ~RunProgram();

  // Appends a program run on `run_device` with one argument per program input. Returned: the
  // run device is not an open NPU core, or the program's core is not memory-unified with it.
  // A description that breaks the rules of the unit (outputs chosen already, an argument count
  // other than the program's inputs, a cluster on cores that are not identical, consecutive
  // clusters on cores that are not peered, an argument given twice, an input out of range or
  // of another size, an output of the previous program out of range, at a copy offset or of
  // another size, a result passed on from a cluster whose launches wait for those of the
  // cluster it returns to, which would wait for it before they start) stops with its message
  // and changes nothing.
  base::Result<void, NpuError> add_program(const DeviceRef& run_device, SharedProgram program,
                                           std::vector<ProgramArg> args);
  // Makes output `index` of the last program the next output of the unit ("no program has been
  // added", "output index out of bounds", "Output O{} was duplicated" stop).
  void add_output(uint64_t index);

  const std::vector<InputSlot>& inputs() const noexcept { return inputs_; }
  const std::vector<ProgramSpec>& programs() const noexcept { return programs_; }
  const std::vector<OutputSlot>& outputs() const noexcept { return outputs_; }
  const std::vector<std::vector<uint64_t>>& clusters() const noexcept { return clusters_; }

  // Whether a buffer on `device` may stand for an argument of `placement`: anywhere, the host,
  // or a core memory-unified with the cluster's first run core.
  bool accepts_device(const SlotPlacement& placement, const DeviceRef& device) const;
  // The device a placement asks for, besides the host.
  Device required_device(const SlotPlacement& placement) const;

  // Runs of one unit are not admitted side by side.
  static constexpr uint8_t max_multiplicity() { return 1; }

  // The cached plans (a new reference), or null.
  std::shared_ptr<const Plans> cached_plans() const;
  void cache_plans(std::shared_ptr<const Plans> plans) const;

  // RunProgram { inputs: I0=0x400@*, programs: [..], outputs: O0=$0=0x400@cpu|~npu:0:0, clusters:
  // [[0]] }
  friend bool debug_fmt(base::DebugWriter& writer, const RunProgram& unit);

 private:
  const NpuCore* cluster_core(uint64_t cluster) const;
  // Whether the launches of cluster `from` wait, through the results passed on between clusters,
  // for those of `cluster`.
  bool waits_for(uint64_t from, uint64_t cluster) const;
  // "*", "cpu", "cpu|~npu:0:0" or "cpu|~(BAD CLUSTER 7)".
  std::string placement_text(const SlotPlacement& placement) const;

  std::vector<InputSlot> inputs_;
  std::vector<ProgramSpec> programs_;
  std::vector<OutputSlot> outputs_;
  std::vector<std::vector<uint64_t>> clusters_;
  mutable std::mutex cache_mutex_;
  mutable std::shared_ptr<const Plans> cache_;
};

}  // namespace sprinter
