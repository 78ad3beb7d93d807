// The unit of a host node: its LIR graph computed by the host executor. Inputs on the host are
// handed over without copying (the read lock stays held while the executor reads them); an
// input on a device is first copied into a temporary host buffer. Each output buffer must be a
// writable host buffer of exactly its result's size: the executor writes a result that an
// element-wise operator alone makes straight into it, every other result is copied there once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "npu-executor-common/executor/supertask_plan.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir/lir/lir_graph.h"
#include "sprinter/sprint/run.h"

namespace sprinter {

class HostSupertask final : public Run {
 public:
  explicit HostSupertask(std::shared_ptr<const npu_ir::LirGraph> graph) : graph_(std::move(graph)), plan_(*graph_) {}

  // Counts (BadSupertaskInputCount, ...Output), Alloc / Copy for a device input's temporary
  // (tag CPU_TEMP), Other for the executor's failure and for results that do not match the
  // outputs in number or size. Finished at once when every input lies on the host (and for
  // the count errors); otherwise the task that first copies the device inputs to the host.
  StartedRun run(RunArgs& args) const override;
  bool runs_now() const override { return true; }
  uint8_t max_multiplicity() const override { return 1; }
  std::optional<std::string> debug_text() const override;

  const npu_ir::LirGraph& graph() const noexcept { return *graph_; }

 private:
  // The run of arguments of which some input lies on a device.
  base::async::Task<base::Result<void, SupertaskError>> run_staged(RunArgs& args) const;
  // The graph computed on host inputs (moved out of `inputs`), its results written into the
  // outputs.
  base::Result<void, SupertaskError> compute(std::span<npu_ir_common::IrBuffer> inputs,
                                             const WriteLocks& outputs) const;

  std::shared_ptr<const npu_ir::LirGraph> graph_;
  // Made once, shared by every run.
  npu_executor_common::edf::SupertaskPlan plan_;
};

}  // namespace sprinter
