// The pipelines of an LLM artifact read from the LLM package's Python objects, by attribute in
// a fixed order (dicts iterated in their own order), into the engine's records. A reading
// raises the Python exception of its first failure (nb::python_error) and keeps nothing:
// "Pipeline version is missing", "Unsupported pipeline schema version ...", "No such blob id
// ...", "Topology constraint has an empty list", the field errors "failed to extract field
// <Record>.<field>" with their causes, the interpreter's attribute and overflow errors.
#pragma once

#include <nanobind/nanobind.h>

#include <utility>
#include <vector>

#include "generator/device.h"
#include "generator/pipeline/pipeline.h"
#include "llm-common/pipeline.h"

namespace rt_python {

namespace nb = nanobind;

// A device text: "cpu", "cpu:<index>", an NPU device ("npu:0:0-3"), or "morvanth" with an
// optional count in parentheses (a device not chosen yet); ValueError otherwise.
generator::Device device_from_py(nb::handle text);

generator::TopologyConstraint device_constraint_from_python(nb::handle object);

generator::Pipeline pipeline_from_python(nb::handle object);

struct PipelineList {
  // Each pipeline with its input tensor shapes, in list order.
  std::vector<std::pair<generator::InputTensorShapes, generator::Pipeline>> pipelines;
  std::vector<llm_common::PipelineMetadata> metadata;
};

// An iterable of (pipeline, metadata) tuples.
PipelineList pipelines_from_python(nb::handle value);

// The Python object of a compute supertask's blob (borrowed; held by the supertask).
nb::handle blob_object(const generator::CompSuperTask& supertask);

}  // namespace rt_python
