// The unit of an NPU node: its loaded programs bound to their run cores (a RunProgram), run on
// the card. The arguments are handed over as they are: buffers on the host are copied into the
// programs' I/O blocks or out of them, buffers on a core that shares the run core's memory
// stand in for the blocks they fill. The unit's plan cache serves every run of the supertask.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "sprinter/program/run_program.h"
#include "sprinter/sprint/run.h"

namespace sprinter {

class NpuSupertask final : public Run {
 public:
  explicit NpuSupertask(std::shared_ptr<const RunProgram> unit) : unit_(std::move(unit)) {}

  // The task of the RunProgram's run, the arguments moved out of `args` when it begins:
  // counts, argument checks, temporaries (Alloc) and the execution (Other with the device's
  // failure).
  StartedRun run(RunArgs& args) const override;
  uint8_t max_multiplicity() const override { return RunProgram::max_multiplicity(); }
  std::optional<std::string> debug_text() const override;
  std::optional<std::string> pretty_debug_text() const override;

  const RunProgram& unit() const noexcept { return *unit_; }

 private:
  base::async::Task<base::Result<void, SupertaskError>> run_program(RunArgs& args) const;

  std::shared_ptr<const RunProgram> unit_;
};

}  // namespace sprinter
