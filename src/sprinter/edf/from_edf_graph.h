// A sprint builder from the EDF graph of a compiled model: graph inputs and outputs become
// host tensor pools (the sprint's inputs and outputs), every input of a node gets a host pool,
// and every host node becomes one host supertask writing straight into the tensors its
// readers and the graph outputs use. NPU nodes are not supported yet.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/device/device.h"
#include "sprinter/edf/build_error.h"
#include "sprinter/sprint/builder.h"

namespace sprinter {

base::Result<SprintBuilder, EdfBuildError> from_edf_graph(npu_ir::EdfGraph graph, std::optional<std::string> ir_tag,
                                                          std::optional<std::string> alias, Device device,
                                                          uint8_t max_multiplicity);

}  // namespace sprinter
