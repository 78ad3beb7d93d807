// Values of the LLM interfaces taken from Python objects, read by attribute in declaration
// order: the generator and scheduler configurations, the sampling parameters, the model's
// Hugging Face configuration and the pipeline metadata. A conversion raises the Python
// exception of its first failure (nb::python_error): a missing attribute's own exception, or
// TypeError "failed to extract field <Record>.<field>" caused by the field's failure.
#pragma once

#include <nanobind/nanobind.h>

#include "generator/device_kind.h"
#include "generator/hf_config.h"
#include "generator/sampling_params.h"
#include "generator/scheduler_config.h"
#include "llm-common/generator_config.h"
#include "llm-common/pipeline.h"
#include "llm-common/tensor_metadata.h"

namespace rt_python {

namespace nb = nanobind;

llm_common::GeneratorConfig generator_config_from_python(nb::handle object);
llm_common::PackingType packing_type_from_python(nb::handle value);

// `max_tokens` None is a ValueError; a `top_k` that does not convert is absent.
generator::SamplingParams sampling_params_from_python(nb::handle object);
// "true", "false" or "never" in any case, or a boolean.
generator::EarlyStopping early_stopping_from_python(nb::handle value);

// Through the interpreter's `json.dumps`: TypeError "must be Dict, not <type>" when it refuses
// the object, ValueError "failed to parse as HfConfig: ..." for text the parser refuses.
generator::HfConfig hf_config_from_python(nb::handle object);

generator::SchedulerConfig scheduler_config_from_python(nb::handle object);

llm_common::Metadata metadata_from_python(nb::handle object);
llm_common::PipelineMetadata pipeline_metadata_from_python(nb::handle object);
llm_common::TensorMetadata tensor_metadata_from_python(nb::handle object);
llm_common::TensorShape tensor_shape_from_python(nb::handle object);
// A sequence of (start, end) tuples; a range that ends before it starts is a ValueError.
llm_common::Placements placements_from_python(nb::handle object);
// One of "bool", "i8", "i32", "i64", "bf16", "f16", "f32", "f64"; ValueError
// `Unsupported data type "u8"` for any other name.
llm_common::TensorDtype tensor_dtype_from_python_name(nb::handle name);
llm_common::TensorId tensor_id_from_python(nb::handle object);

// A `str` naming a device kind; ValueError with the text's failure.
generator::DeviceKind device_kind_from_python(nb::handle text);

}  // namespace rt_python
