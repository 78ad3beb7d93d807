#include "rt-python/llm_engine.h"
#include "rt-python/llm_engine_class.h"

#include <nanobind/stl/string.h>

#include <algorithm>
#include <string>
#include <utility>
#include <variant>

#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/forward_pass.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/backend/npu_segment.h"
#include "generator/backend/velmora_rt.h"
#include "generator/model_kind.h"
#include "generator/scheduler/engine_assembly.h"
#include "rt-python/blocking.h"
#include "rt-python/compiled_ir.h"
#include "rt-python/data_type.h"
#include "rt-python/interpreter_gate.h"
#include "rt-python/llm_cost_model.h"
#include "rt-python/llm_errors.h"
#include "rt-python/llm_values.h"
#include "rt-python/pipeline_values.h"
#include "rt-python/py_support.h"
#include "telemetry/setup.h"

namespace rt_python {

namespace {

constexpr std::string_view kEngineTarget = "velmora::llm::engine";

// The Python object's storage: the engine is made whole before it is stored.
struct EngineHandle {
  std::unique_ptr<NativeLLMEnginePy> engine;
};

std::vector<generator::Pipeline> pipelines_only(nb::handle value) {
  std::vector<generator::Pipeline> pipelines;
  for (auto& [shapes, pipeline] : pipelines_from_python(value).pipelines) pipelines.push_back(std::move(pipeline));
  return pipelines;
}

// A missing list stops with "architectures must exist"; one that is not a list of strings with
// the reader's own text, which says so.
void check_architectures(const generator::HfConfig& config) {
  const auto checked = config.check_architectures();
  if (checked) return;
  if (std::holds_alternative<generator::generator_error::InvalidConfiguration>(checked.error())) {
    base::panic("architectures must exist");
  }
  base::panic(checked.error().display());
}

// The last extent of the first pipeline's `logits`: the vocabulary the sampler draws from.
std::uint64_t vocab_size(const generator::PreparedModels& models) {
  for (const auto& [chip, model] : models.models) {
    for (const generator::PipelineInfo& pipeline : model.pipelines) {
      const auto found = pipeline.metadata.tensors.outputs.find("logits");
      if (found != pipeline.metadata.tensors.outputs.end() && !found->second.shape.empty()) {
        return found->second.shape.back();
      }
    }
  }
  return 0;
}

// The EDF graph of a compute supertask's compiled object, read on a worker of the engine's
// runtime under the interpreter lock; the capsule's refusal is the Py pipeline error.
base::Result<generator::LoadedEdf, generator::GeneratorError> read_edf(const generator::CompSuperTask& task) {
  const auto refused = [](std::string text) {
    return base::unexpected(generator::GeneratorError(generator::generator_error::BadPipelineError{
        generator::BadPipelineError{generator::BadPipelineKind::Py, std::move(text), {}}}));
  };
  const WorkerLock lock;
  if (!lock.held()) return refused("the interpreter is ending");
  try {
    generator::CompiledIr compiled = compiled_ir_from_python(blob_object(task));
    auto* edf = std::get_if<npu_ir::ir_level::Edf>(&compiled.ir);
    if (edf == nullptr) base::panic("VelmoraIr must be EDF");
    return generator::LoadedEdf{std::move(edf->graph), std::move(compiled.note)};
  } catch (const nb::python_error& error) {
    return refused(nb::cast<std::string>(nb::str(error.value())));
  }
}

// The construction's result; its fatal stop raised again here.
base::async::Task<base::Result<void, generator::GeneratorError>> joined(
    base::async::JoinHandle<base::Result<void, generator::GeneratorError>> handle) {
  auto joining = handle.join();
  auto ended = co_await std::move(joining);
  if (!ended) base::panic(ended.error().message);
  co_return std::move(*ended);
}

std::unique_ptr<NativeLLMEnginePy> construct(nb::handle pipelines_with_metadata,
                                             nb::handle draft_pipelines_with_metadata, nb::handle generator_config,
                                             nb::handle draft_generator_config, nb::handle scheduler_config,
                                             nb::handle backend, nb::handle hf_config, nb::handle draft_hf_config) {
  auto config = converted_argument("generator_config", [&] { return generator_config_from_python(generator_config); });
  auto draft_config = converted_argument("draft_generator_config", [&] {
    return draft_generator_config.is_none()
               ? std::nullopt
               : std::optional<llm_common::GeneratorConfig>(generator_config_from_python(draft_generator_config));
  });
  auto scheduler = converted_argument("scheduler_config", [&] {
    return scheduler_config.is_none()
               ? std::nullopt
               : std::optional<generator::SchedulerConfig>(scheduler_config_from_python(scheduler_config));
  });
  const std::string backend_name = text_argument("backend", backend);
  auto hf = converted_argument("hf_config", [&] { return hf_config_from_python(hf_config); });
  auto draft_hf = converted_argument("draft_hf_config", [&] {
    return draft_hf_config.is_none() ? std::nullopt
                                     : std::optional<generator::HfConfig>(hf_config_from_python(draft_hf_config));
  });

  auto engine = std::make_unique<NativeLLMEnginePy>();
  engine->profiler_guard = telemetry::init_telemetry();
  engine->config = std::move(config);
  check_architectures(hf);
  engine->hf_config = std::make_shared<const generator::HfConfig>(std::move(hf));
  engine->pipelines = pipelines_only(pipelines_with_metadata);
  if (draft_pipelines_with_metadata.is_none()) {
    VL_DEBUG(kEngineTarget, "draft_pipelines is none");
  } else {
    if (!draft_config) base::panic("draft_generator_config must exist at this point");
    engine->draft_config = std::move(draft_config);
    engine->draft_pipelines = pipelines_only(draft_pipelines_with_metadata);
    if (!draft_hf) base::panic("draft_hf_config must exist at this point");
    check_architectures(*draft_hf);
    engine->draft_hf_config = std::make_shared<const generator::HfConfig>(std::move(*draft_hf));
  }
  engine->runtime = std::make_unique<base::async::Runtime>();
  // Once the caller stops waiting (Ctrl-C), the cost model answers at once, so that the
  // construction left on the runtime ends before the runtime is shut down.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  if (backend_name == "mock_backend_v2") {
    engine->form = std::make_unique<generator::MockBackend>(
        [abandoned](const generator::CostQuery& query) -> base::Result<std::uint64_t, std::string> {
          if (abandoned->load()) return base::unexpected(std::string("the engine's construction was abandoned"));
          return estimate_cycles(query);
        });
  } else if (backend_name == "velmora_rt_v2") {
    engine->form = std::make_unique<generator::VelmoraRtBackend>(&read_edf);
  } else {
    raise(PyExc_RuntimeError, "Unsupported backend " + backend_name);
  }
  if (!scheduler) base::panic("scheduler config must exist");
  // The construction runs on a worker of the engine's runtime, so that the cost model's Python
  // code never runs on this thread, where a signal handler would raise inside it.
  const base::async::JoinHandle<base::Result<void, generator::GeneratorError>> building =
      base::async::spawn(*engine->runtime, build_engine(*engine, std::move(scheduler)));
  std::optional<base::Result<void, generator::GeneratorError>> built;
  try {
    built.emplace(block_on_released(*engine->runtime, joined(building)));
  } catch (...) {
    abandoned->store(true);
    throw;
  }
  if (!*built) raise_generator_error(built->error());
  return engine;
}

// A configuration's EOS ids, absent without an "eos_token_id" entry: the samples fail on that,
// not the engine's construction. Ids that do not fit are refused here.
base::Result<std::optional<std::vector<std::int32_t>>, generator::GeneratorError> present_eos_token_ids(
    const generator::HfConfig& config) {
  const base::json::Value& hf = config.json().value();
  if (!hf.is_object() || !hf.as_object().contains("eos_token_id")) return std::nullopt;
  return VL_TRY(config.eos_token_ids());
}

}  // namespace

NativeLLMEnginePy::~NativeLLMEnginePy() { shut_down(); }

void NativeLLMEnginePy::shut_down() {
  const ReleasedLock released;
  generator.reset();
  runtime.reset();
}

base::async::Task<base::Result<void, generator::GeneratorError>> build_engine(
    NativeLLMEnginePy& engine, std::optional<generator::SchedulerConfig> scheduler) {
  std::optional<generator::ModelPipelines> draft;
  if (engine.draft_config) {
    draft.emplace(
        generator::ModelPipelines{engine.draft_pipelines, engine.draft_hf_config.get(), &*engine.draft_config});
  }
  generator::DramStackReader dram_stack;
  if (const auto* npu = dynamic_cast<const generator::VelmoraRtBackend*>(engine.form.get())) {
    dram_stack = npu->dram_stack_reader();
  }
  auto creating = generator::Backend::create(
      *engine.form, generator::ModelPipelines{engine.pipelines, engine.hf_config.get(), &engine.config}, draft,
      scheduler->npu_queue_limit, std::move(dram_stack));
  auto backend = co_await std::move(creating);
  if (!backend) co_return base::unexpected(std::move(backend).error());
  engine.backend.emplace(std::move(*backend));
  const std::shared_ptr<const generator::PreparedBackend>& prepared = engine.backend->prepared;

  auto model = std::make_shared<generator::FrontendModel>();
  model->family = generator::family_of(generator::model_kind_from_qname(engine.config.model_qname));
  model->eos_token_ids = VL_CO_TRY(present_eos_token_ids(*engine.hf_config));
  model->unpadded_vocab_size = engine.config.unpadded_vocab_size;
  // The engine assembly gives a speculative model with a draft the speculative policy: its
  // samples then run speculative decoding, not a plain search over the verification buckets.
  if (engine.draft_config &&
      generator::model_kind_from_qname(engine.config.model_qname) == generator::ModelKind::Llama3SpecDec) {
    model->draft_length = engine.config.num_speculative_tokens;
    model->draft_eos_token_ids = VL_CO_TRY(present_eos_token_ids(*engine.draft_hf_config));
  }
  engine.model = std::move(model);

  generator::EngineParts parts{&prepared->models,
                               prepared->num_blocks,
                               std::move(engine.backend->host_pool),
                               generator::backend_forward(prepared),
                               engine.hf_config,
                               &engine.config,
                               engine.draft_config ? &*engine.draft_config : nullptr,
                               std::move(scheduler),
                               vocab_size(prepared->models)};
  engine.generator = VL_CO_TRY(generator::assemble_engine(std::move(parts)));
  co_return base::Result<void, generator::GeneratorError>{};
}

const NativeLLMEnginePy& native_engine(nb::handle self) { return *nb::cast<EngineHandle&>(self).engine; }

void add_llm_engine_class(nb::module_ module) {
  nb::class_<EngineHandle> cls(class_scope(), "NativeLLMEngine", nb::is_final());
  cls.def(
      "__init__",
      [](EngineHandle* self, nb::handle pipelines_with_metadata, nb::handle draft_pipelines_with_metadata,
         nb::handle generator_config, nb::handle draft_generator_config, nb::handle scheduler_config,
         nb::handle backend, nb::handle hf_config, nb::handle draft_hf_config) {
        auto engine = construct(pipelines_with_metadata, draft_pipelines_with_metadata, generator_config,
                                draft_generator_config, scheduler_config, backend, hf_config, draft_hf_config);
        new (self) EngineHandle{std::move(engine)};
      },
      // Every argument is taken whatever its type, None included; the conversions name the one
      // they refuse.
      nb::arg("pipelines_with_metadata").none(), nb::arg("draft_pipelines_with_metadata").none(),
      nb::arg("generator_config").none(), nb::arg("draft_generator_config").none(), nb::arg("scheduler_config").none(),
      nb::arg("backend").none(), nb::arg("hf_config").none(), nb::arg("draft_hf_config").none());
  // The methods in the order of the class's documentation.
  bind_generation_methods(cls);
  cls.def(
      "abort_request",
      [](const EngineHandle& self, nb::handle request_id) {
        self.engine->generator->abort_request(text_argument("request_id", request_id));
      },
      nb::arg("request_id").none());
  cls.def("is_alive", [](const EngineHandle& self) { return self.engine->generator->is_alive(); });
  bind_encoder_methods(cls);
  set_class_traits(cls,
                   "(pipelines_with_metadata, draft_pipelines_with_metadata, generator_config, "
                   "draft_generator_config, scheduler_config, backend, hf_config, draft_hf_config)");
  set_method_signature(cls, "abort_request", "($self, request_id)");
  set_method_signature(cls, "is_alive", "($self)");
  add_attribute(module, "NativeLLMEngine", cls);
}

void add_llm_engine_test_hooks(nb::module_ module) {
  nb::setattr(module, "_llm_engine_abort_loop",
              nb::cpp_function([](nb::handle engine) { native_engine(engine).generator->loop().abort(); }));
  // Takes the engine's next sample id, as a started sample does: a call that started no sample
  // leaves it where it was.
  nb::setattr(module, "_llm_engine_take_sample_id",
              nb::cpp_function([](nb::handle engine) { return native_engine(engine).generator->take_sample_id(); }));
  // The request ids of streams that an abort would reach.
  nb::setattr(module, "_llm_engine_abortable_requests", nb::cpp_function([](nb::handle engine) {
                return native_engine(engine).generator->abortable_requests();
              }));
  // Per NPU segment, by pipeline id: the address of the plans its program keeps cached (0 for
  // none; a run that prepared new plans replaces them), and the runs it started.
  nb::setattr(module, "_llm_engine_npu_segments", nb::cpp_function([](nb::handle engine) {
                nb::dict segments;
                for (const auto& [key, segment] : native_engine(engine).backend->prepared->segments) {
                  if (const auto* npu = dynamic_cast<const generator::NpuSegment*>(segment->runnable.get())) {
                    const auto plans = reinterpret_cast<std::uintptr_t>(npu->program().cached_plans().get());
                    segments[nb::int_(key.pipeline_id)] = nb::make_tuple(plans, npu->runs());
                  }
                }
                return segments;
              }));
  // `runs` runs, one after another, of the segment of pipeline `pipeline_id` on its first
  // device, over host buffers of its inputs (zeros) and outputs: the engine's forward pass
  // without the scheduler.
  nb::setattr(
      module, "_llm_engine_segment_runs",
      nb::cpp_function([](nb::handle engine, std::uint64_t pipeline_id, std::uint64_t runs) {
        const NativeLLMEnginePy& native = native_engine(engine);
        const std::shared_ptr<const generator::PreparedBackend>& prepared = native.backend->prepared;
        const auto found = std::find_if(prepared->segments.begin(), prepared->segments.end(),
                                        [&](const auto& entry) { return entry.first.pipeline_id == pipeline_id; });
        if (found == prepared->segments.end()) raise(PyExc_ValueError, "no segment of this pipeline");
        const auto host_buffers = [](const std::vector<generator::TensorBinding>& bindings) {
          std::vector<sprinter::Buffer> buffers;
          for (const generator::TensorBinding& binding : bindings) {
            const std::uint64_t len = binding.layout.min_len();
            buffers.push_back(sprinter::Buffer::allocate(binding.dtype, len, sprinter::Device::host())->slice(0, len));
          }
          return buffers;
        };
        const std::vector<sprinter::Buffer> inputs = host_buffers(found->second->tensors.inputs);
        const std::vector<sprinter::Buffer> outputs = host_buffers(found->second->tensors.outputs);
        const sprinter::Device device = found->first.device;
        block_on_released(*native.runtime, [&]() -> base::async::Task<void> {
          for (std::uint64_t k = 0; k < runs; ++k) {
            auto running = generator::run_segment(prepared, pipeline_id, 0, device, inputs, outputs, std::nullopt);
            (void)co_await std::move(running);
          }
        }());
      }));
  // The greedy generation of `rows` prompts of `width` tokens (1, 2, ...) from native values,
  // no Python object read or made: the tokens generated.
  nb::setattr(
      module, "_llm_engine_native_generate",
      nb::cpp_function([](nb::handle engine, std::uint64_t rows, std::uint64_t width, std::uint64_t max_tokens) {
        const NativeLLMEnginePy& native = native_engine(engine);
        generator::I32Matrix ids(rows, width);
        for (std::uint64_t r = 0; r < rows; ++r) {
          for (std::uint64_t c = 0; c < width; ++c) ids.at(r, c) = static_cast<std::int32_t>(1 + (r + c) % 60);
        }
        generator::SamplingParams params;
        params.temperature = 0.0F;
        params.max_tokens = max_tokens;
        auto outputs = block_on_released(
            *native.runtime, generate_rows(native, params, std::move(ids),
                                           std::vector<std::vector<bool>>(rows, std::vector<bool>(width, true))));
        if (!outputs) raise_generator_error(outputs.error());
        std::uint64_t tokens = 0;
        for (const generator::NativeRequestOutput& output : *outputs) tokens += output.outputs.at(0).token_ids.size();
        return tokens;
      }));
}

}  // namespace rt_python
