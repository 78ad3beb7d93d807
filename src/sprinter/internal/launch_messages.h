// The messages a launch plan sends: one program per device handle of its run core. Planning
// builds them without a span, parameters or notification value (all such addresses 0) to
// measure them; the execution builds them for real. Their encoded lengths do not depend on the
// addresses.
#pragma once

#include <cstdint>
#include <vector>

#include "pert-ipc/program.h"
#include "sprinter/npu/span.h"
#include "sprinter/program/plans.h"

namespace sprinter::internal {

// The core's run token: the program of device 0 of every launch plan awaits it first and posts
// it again at its end, so that the launch plans of one core run one after the other.
inline constexpr uint64_t kRunToken = 0x40'0000'0000;

struct PerCoreProgram {
  size_t pe = 0;  // the device handle of the run core that runs it
  pert_ipc::Program message;
};

// The pass kind in the messages' header: NotDefined without tracing metadata, LlmPrefill for a
// prefill pass, LlmDecode for any other.
pert_ipc::PertProgramKind pass_kind(const LaunchPlan& plan);

std::vector<PerCoreProgram> per_core_programs(const LaunchPlan& plan, const Span* span, const RunParams* params,
                                              uint64_t notification);

}  // namespace sprinter::internal
