// A built sprint flattened into one fixed run order over numbered registers. Sprint input i
// lives in register i, each Set tensor a run reads in a register filled from the start, and
// every other tensor in the lowest register whose earlier tensor has had its last reader (a
// chain of runs thus keeps reusing one register). A run of the plan executes the supertasks
// one after another, each with its inputs read-locked and fresh output buffers from the
// tensors' sources write-locked, and finally copies each sprint output's register into the
// caller's output buffer. A supertask's output that is a sprint output and that no later step
// reads is written straight into the caller's output buffer instead, without that copy, when
// the buffer is one its source would give (host memory, the same element type and length).
// The plan is immutable: concurrent runs each have their registers. A plan of one unit that
// reads the sprint inputs in their order and writes every sprint output straight into the
// caller's buffer runs that unit on the caller's buffers without registers, when the buffers
// fit and no debug events are recorded (they tell of the registers).
// With INFO enabled a run is the telemetry span "execute" (`name` "SequentialSprint::execute",
// `input_len`, `output_len`), each unit's run inside it the span "Run::run_as_async".
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "sprinter/sprint/builder.h"
#include "sprinter/sprint/run.h"

namespace sprinter {

struct RegisterRef {
  uint64_t reg = 0;
  TensorRef tensor;
};

// A step's output that its unit may write straight into the caller's output buffer `output`
// when that buffer is a host buffer of `len` elements of `ty`, as the tensor's source gives.
struct DirectOutput {
  size_t output = 0;
  BufferElementType ty = BufferElementType::U8;
  uint64_t len = 0;
};

struct SequentialRun {
  std::shared_ptr<const Run> runner;  // none for a copy
  SupertaskRef supertask;
  size_t num_inputs = 0;
  size_t num_outputs = 0;
};

class SequentialSprint final : public Run {
 public:
  // Orders the builder (outputs must be reachable), refuses unused supertasks, allocates the
  // registers and registers the sprint's names under its identifier.
  static base::Result<std::shared_ptr<SequentialSprint>, SprintBuildError> build(SprintBuilder builder);

  // Count mismatches come back as BadSupertaskInputCount / ...OutputCount, the failures of the
  // plan as Other holding the sprint error: SupertaskRun, or Run for a failed hand-over copy.
  // A plan of units that all run at once runs at once, step by step; where a step has to wait
  // after all, the run is left to the task, which runs the plan again from its first step.
  // Any other plan is the task.
  StartedRun run(RunArgs& args) const override;
  bool runs_now() const override { return runs_now_; }
  uint8_t max_multiplicity() const override { return max_multiplicity_; }
  std::optional<std::string> debug_text() const override;

  size_t num_inputs() const noexcept { return num_inputs_; }
  size_t num_registers() const noexcept { return init_regs_.size(); }
  const std::vector<std::optional<Buffer>>& init_regs() const noexcept { return init_regs_; }
  const std::vector<SequentialRun>& runs() const noexcept { return runs_; }
  const std::vector<RegisterRef>& run_io() const noexcept { return run_io_; }
  const std::vector<RegisterRef>& outputs() const noexcept { return outputs_; }

 private:
  class Execution;
  std::optional<base::Result<void, SupertaskError>> count_error(const RunArgs& args) const;
  // The run in a task: each step done at once where it can be, awaited where it cannot.
  base::async::Task<base::Result<void, SupertaskError>> run_in_task(RunArgs& args) const;
  // The plan of one unit on the caller's buffers, as the steps would run it; none where an
  // output buffer does not fit or the unit has to wait.
  std::optional<base::Result<void, SupertaskError>> run_through(RunArgs& args) const;
  bool runs_through_plan() const;

  std::shared_ptr<SprintIdentity> identity_;
  size_t num_inputs_ = 0;
  std::vector<std::optional<Buffer>> init_regs_;
  std::vector<SequentialRun> runs_;
  std::vector<RegisterRef> run_io_;
  std::vector<std::shared_ptr<const BufferSource>> output_sources_;
  std::vector<std::optional<DirectOutput>> direct_outputs_;  // one per output source
  std::vector<RegisterRef> outputs_;
  uint8_t max_multiplicity_ = 1;
  bool runs_now_ = false;
  bool runs_through_ = false;  // one unit: sprint inputs in order, every output written straight
};

}  // namespace sprinter
