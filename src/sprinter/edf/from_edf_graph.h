// A sprint builder from the EDF graph of a compiled model: graph inputs and outputs become
// host tensor pools (the sprint's inputs and outputs), every input of a node gets a host pool,
// every host node becomes one host supertask and every NPU node one run supertask of its
// program, loaded onto the core `device` names, each writing straight into the tensors its
// readers and the graph outputs use. The build suspends only while a program loads; a
// failure releases everything built so far, the loaded programs among it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/async/task.h"
#include "base/result.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/edf/build_error.h"
#include "sprinter/sprint/builder.h"

namespace npu_ir {
struct EdfGraph;
}  // namespace npu_ir

namespace sprinter {

// Runs in the telemetry span "from_edf_graph", each program load in "load_to_device".
base::async::Task<base::Result<SprintBuilder, EdfBuildError>> from_edf_graph(npu_ir::EdfGraph graph,
                                                                             std::optional<std::string> ir_tag,
                                                                             std::optional<std::string> alias,
                                                                             DeviceRef device,
                                                                             uint8_t max_multiplicity);

}  // namespace sprinter
