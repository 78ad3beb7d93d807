// The LLM readers and classes as the package's own tests reach them before the engine does:
// hidden attributes of `_test_support` (kept out of `__all__`), each giving back what a reader
// made as text, so that a test sees the record without a Python class of its own.
#include <fmt/format.h>
#include <nanobind/stl/pair.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/debug.h"
#include "base/json_parse.h"
#include "generator/backing_file.h"
#include "generator/kernels/logits_kernels.h"
#include "llm-common/artifact_json.h"
#include "rt-python/llm_engine_class.h"
#include "rt-python/llm_errors.h"
#include "rt-python/llm_outputs.h"
#include "rt-python/llm_test_hooks.h"
#include "rt-python/llm_values.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

template <class T>
std::string written(const T& record) {
  std::string out;
  if (!llm_common::write_artifact_json(out, record)) raise(PyExc_ValueError, "the record cannot be written");
  return out;
}

template <class T>
std::string rendered(const T& value) {
  return fmt::format("{:?}", base::dbg(value));
}

std::vector<std::int32_t> eos_token_ids(nb::handle object) {
  const auto ids = hf_config_from_python(object).eos_token_ids();
  if (!ids) raise_generator_error(ids.error());
  return *ids;
}

std::int64_t num_hidden_layers(nb::handle object) {
  const auto layers = hf_config_from_python(object).num_hidden_layers();
  if (!layers) raise_generator_error(layers.error());
  return *layers;
}

void check_sampling_params(nb::handle object, std::uint64_t max_decode_batch, std::uint64_t vocab_size) {
  const auto checked =
      generator::check_sampling_params(sampling_params_from_python(object), {max_decode_batch, vocab_size});
  if (!checked) raise_generator_error(checked.error());
}

// (name, element type, shape, bytes) of each tensor of a safetensors file; for a tensor that
// does not load, the load's error text stands for the element type.
nb::list backing_file_tensors(const std::string& path) {
  const auto file = generator::BackingFile::open(path);
  if (!file) raise(PyExc_ValueError, file.error().display());
  nb::list tensors;
  for (const generator::SafeTensor& tensor : (*file)->tensors()) {
    const auto dtype = generator::loaded_dtype(tensor);
    tensors.append(nb::make_tuple(
        tensor.name, dtype ? std::string(sprinter::info(*dtype).short_name) : dtype.error().display(), tensor.shape,
        nb::bytes(reinterpret_cast<const char*>(tensor.bytes.data()), tensor.bytes.size())));
  }
  return tensors;
}

using CompletionSpec = std::tuple<std::uint64_t, std::vector<std::int32_t>, nb::object, nb::object>;

// A request output of completions given as (index, token_ids, logprobs or None, finish_reason
// or None), of the engine's own classes or of those registered in `llm`.
nb::object request_output(const std::vector<CompletionSpec>& completions, bool engine) {
  generator::NativeRequestOutput output;
  for (const auto& [index, token_ids, logprobs, finish_reason] : completions) {
    generator::NativeCompletionOutput completion{index, token_ids, std::nullopt, std::nullopt};
    if (!logprobs.is_none()) {
      completion.logprobs = nb::cast<std::vector<std::vector<std::pair<std::int32_t, float>>>>(logprobs);
    }
    if (!finish_reason.is_none()) completion.finish_reason = nb::cast<std::string>(finish_reason);
    output.outputs.push_back(std::move(completion));
  }
  return native_request_output_into_py(std::move(output), engine ? OutputPair::Engine : OutputPair::Registered);
}

// The logits kernels over the rows of a C-ordered f32 matrix given as bytes, on the named path:
// "argmax" gives the token id of each row, "softmax" the probabilities as bytes.
nb::object logits_rows(const std::string& kernel, nb::bytes data, std::uint64_t columns, const std::string& path) {
  if (columns == 0 || data.size() % (columns * sizeof(float)) != 0) raise(PyExc_ValueError, "not rows of f32");
  std::vector<float> values(data.size() / sizeof(float));
  std::memcpy(values.data(), data.c_str(), data.size());
  const generator::KernelPath kernel_path =
      path == "avx2" ? generator::KernelPath::Avx2 : generator::KernelPath::Scalar;
  const generator::ArrayView<float, 2> rows{values.data(), {values.size() / columns, columns},
                                            {static_cast<std::int64_t>(columns), 1}};
  if (kernel == "argmax") {
    return nb::cast(generator::argmax({rows.data, rows.shape, rows.strides}, 1, kernel_path));
  }
  if (kernel != "softmax") raise(PyExc_ValueError, "unknown kernel");
  generator::softmax_inplace(rows, 1, kernel_path);
  return nb::bytes(reinterpret_cast<const char*>(values.data()), values.size() * sizeof(float));
}

}  // namespace

void add_llm_test_hooks(nb::module_ module) {
  const auto hook = [&](const char* name, auto function) { nb::setattr(module, name, nb::cpp_function(function)); };
  add_llm_engine_test_hooks(module);
  hook("_llm_generator_config", [](nb::handle o) { return written(generator_config_from_python(o)); });
  hook("_llm_sampling_params", [](nb::handle o) { return rendered(sampling_params_from_python(o)); });
  hook("_llm_check_sampling_params", &check_sampling_params);
  hook("_llm_hf_config", [](nb::handle o) { return written(hf_config_from_python(o).json()); });
  hook("_llm_eos_token_ids", &eos_token_ids);
  hook("_llm_num_hidden_layers", &num_hidden_layers);
  hook("_llm_scheduler_config", [](nb::handle o) { return rendered(scheduler_config_from_python(o)); });
  hook("_llm_metadata", [](nb::handle o) { return written(metadata_from_python(o)); });
  hook("_llm_pipeline_metadata", [](nb::handle o) { return written(pipeline_metadata_from_python(o)); });
  hook("_llm_placements", [](nb::handle o) { return llm_common::placements_text(placements_from_python(o)); });
  hook("_llm_backing_file_tensors", &backing_file_tensors);
  hook("_llm_device_kind", [](nb::handle text) {
    const generator::DeviceKind kind = device_kind_from_python(text);
    if (const auto* chip = std::get_if<generator::MorvanthChip>(&kind))
      return fmt::format("morvanth x{}", chip->pe_count);
    return fmt::format("{}", std::get<sprinter::Device>(kind));
  });
  hook("_llm_request_output", &request_output);
  hook("_llm_logits_rows", &logits_rows);
  hook("_llm_estimate_cycles_handle", [] { return well_known::e2e_cost_estimator::estimate_cycles(); });
}

}  // namespace rt_python
