// `_llm_mock_backend(pipelines, hf_config, generator_config, npu_queue_limit)` builds the mock
// backend (its metadata from MOCK_ENGINE_META_PATH, its cost model the Python module
// e2e_cost_estimator) and gives a hidden `_LlmMockBackend`: `num_blocks`, `pipelines` (per
// pipeline id, is_prefill, (batch, attention, kv cache), input_names, output_names,
// estimated_cycle) and `forward(pipeline_id, inputs, is_prefill, sample_ids, ratios)`, whose
// inputs are the bytes of each input in input_names order and whose result is the bytes of
// each output in output_names order.
#include "rt-python/llm_backend_test_hooks.h"

#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>
#include <nanobind/stl/tuple.h>
#include <nanobind/stl/unique_ptr.h>
#include <nanobind/stl/vector.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "generator/backend/forward_pass.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/pipeline/shape_utilities.h"
#include "rt-python/blocking.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/llm_values.h"
#include "rt-python/pipeline_values.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

// The cost model of the mock: e2e_cost_estimator.estimate_cycles, item 0 of its answer.
base::Result<std::uint64_t, std::string> estimate_cycles(const generator::CostQuery& query) {
  const WorkerLock lock;
  if (!lock.held()) return base::unexpected(std::string("the interpreter is ending"));
  try {
    nb::dict kwargs;
    kwargs["batch"] = query.batch;
    kwargs["seq_len"] = query.seq_len;
    kwargs["kv_cache_len"] = query.kv_cache_len;
    kwargs["kv_comp_len"] = query.kv_comp_len;
    kwargs["beam_width"] = query.beam_width;
    kwargs["num_pe"] = query.num_pe;
    kwargs["dma_throughput_per_pe"] = query.dma_throughput_per_pe;
    kwargs["prompt_sparse_ratio"] = query.prompt_sparse_ratio;
    kwargs["decode_sparse_ratio"] = query.decode_sparse_ratio;
    const nb::object answer = well_known::e2e_cost_estimator::estimate_cycles()(
        std::string(query.model), std::string(query.phase), std::string(query.position), **kwargs);
    return nb::cast<std::uint64_t>(answer.attr("__getitem__")(0));
  } catch (const nb::python_error& error) {
    return base::unexpected(fmt::format("{}: {}", nb::cast<std::string>(error.type().attr("__name__")),
                                        nb::cast<std::string>(nb::str(error.value()))));
  } catch (const nb::cast_error&) {
    return base::unexpected(std::string("the cost model's cycle count is no unsigned 64-bit integer"));
  }
}

struct MockBackendHandle {
  std::unique_ptr<generator::MockBackend> form;
  std::vector<generator::Pipeline> pipelines;
  std::optional<generator::Backend> backend;

  const generator::PipelineInfo& info(generator::PipelineId id) const {
    for (const auto& [chip, model] : backend->prepared->models.models) {
      for (const generator::PipelineInfo& pipeline : model.pipelines) {
        if (pipeline.id == id) return pipeline;
      }
    }
    raise(PyExc_KeyError, fmt::format("no pipeline {}", id));
  }

  nb::list pipeline_values() const {
    nb::list list;
    for (const auto& [chip, model] : backend->prepared->models.models) {
      for (const generator::PipelineInfo& p : model.pipelines) {
        list.append(nb::make_tuple(p.id, p.is_prefill,
                                   nb::make_tuple(p.bucket.batch_size, p.bucket.attention_size, p.bucket.kv_cache_size),
                                   p.input_names, p.output_names, p.estimated_cycle));
      }
    }
    return list;
  }

  nb::list forward(generator::PipelineId id, const std::vector<nb::bytes>& inputs, bool is_prefill,
                   const std::vector<std::uint64_t>& sample_ids, std::optional<float> prompt_ratio,
                   std::optional<float> decode_ratio) {
    const generator::PipelineInfo& pipeline = info(id);
    if (inputs.size() != pipeline.input_names.size()) {
      raise(PyExc_ValueError, fmt::format("pipeline {} takes {} inputs, not {}", id, pipeline.input_names.size(),
                                          inputs.size()));
    }
    const auto tensor_of = [&](const llm_common::TensorMetadata& meta) {
      const std::uint64_t len = generator::shape_element_count(meta.shape).value_or(0);
      auto buffer = sprinter::Buffer::allocate(meta.dtype, len, sprinter::Device::host());
      if (!buffer) raise(PyExc_MemoryError, fmt::format("{}", buffer.error()));
      return generator::UntypedShapedTensor{meta.shape, 0, {}, buffer->slice(0, len)};
    };
    generator::AcquiredBuffers acquired;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
      generator::UntypedShapedTensor tensor =
          tensor_of(pipeline.metadata.tensors.inputs.at(pipeline.input_names[i]));
      if (inputs[i].size() != tensor.buffer.size_in_bytes()) {
        raise(PyExc_ValueError, fmt::format("input {} takes {} bytes, not {}", pipeline.input_names[i],
                                            tensor.buffer.size_in_bytes(), inputs[i].size()));
      }
      auto view = tensor.buffer.try_write_host();
      std::memcpy(view->mutable_bytes().data(), inputs[i].c_str(), inputs[i].size());
      acquired.inputs.push_back(std::move(tensor));
    }
    for (const std::string& name : pipeline.output_names) {
      acquired.outputs.push_back(tensor_of(pipeline.metadata.tensors.outputs.at(name)).buffer);
    }
    const sprinter::Device device = backend->prepared->models.models.begin()->second.devices.front();
    generator::ForwardTaskContext context = generator::new_forward_task_context(id, device, std::move(acquired));
    const generator::ForwardTracingMeta meta{is_prefill, sample_ids, sample_ids.size(), prompt_ratio, decode_ratio};
    const generator::ForwardOutcome outcome =
        block_on_released(generator::forward(backend->prepared, std::move(context), meta));
    nb::list outputs;
    for (const generator::UntypedShapedTensor& tensor : std::get<std::vector<generator::UntypedShapedTensor>>(outcome)) {
      auto view = tensor.buffer.try_read_host();
      if (!view) raise(PyExc_RuntimeError, fmt::format("{}", view.error()));
      outputs.append(nb::bytes(reinterpret_cast<const char*>(view->bytes().data()), view->bytes().size()));
    }
    return outputs;
  }
};

std::unique_ptr<MockBackendHandle> mock_backend(nb::handle pipelines, nb::handle hf_config, nb::handle generator_config,
                                                std::uint64_t npu_queue_limit) {
  auto handle = std::make_unique<MockBackendHandle>();
  for (auto& [shapes, pipeline] : pipelines_from_python(pipelines).pipelines) {
    handle->pipelines.push_back(std::move(pipeline));
  }
  const generator::HfConfig hf = hf_config_from_python(hf_config);
  const llm_common::GeneratorConfig config = generator_config_from_python(generator_config);
  handle->form = std::make_unique<generator::MockBackend>(&estimate_cycles);
  auto built = block_on_released(generator::Backend::create(
      *handle->form, generator::ModelPipelines{handle->pipelines, &hf, &config}, std::nullopt, npu_queue_limit));
  if (!built) raise(PyExc_ValueError, built.error().display());
  handle->backend.emplace(std::move(*built));
  return handle;
}

}  // namespace

void add_llm_backend_test_hooks(nb::module_ module) {
  nb::class_<MockBackendHandle>(module, "_LlmMockBackend")
      .def_prop_ro("num_blocks", [](const MockBackendHandle& h) { return h.backend->prepared->num_blocks; })
      .def_prop_ro("pipelines", &MockBackendHandle::pipeline_values)
      .def("forward", &MockBackendHandle::forward, nb::arg("pipeline_id"), nb::arg("inputs"), nb::arg("is_prefill"),
           nb::arg("sample_ids"), nb::arg("prompt_ratio") = nb::none(), nb::arg("decode_ratio") = nb::none());
  nb::setattr(module, "_llm_mock_backend", nb::cpp_function(&mock_backend));
}

}  // namespace rt_python
