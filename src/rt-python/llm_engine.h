// The native object behind `NativeLLMEngine` (llm submodule): the generation engine on its own
// task runtime, built from the Python description of a compiled model on the mock or the NPU
// backend, and kept until the Python object goes. The generation calls (llm_generate.cpp) only
// read it, so several Python threads may use one engine at once.
//
// Going away, the engine drops its generator and shuts its runtime down (its tasks cancelled,
// its threads joined) with the interpreter lock released: a worker waiting for the lock (the
// mock's cost model) would otherwise never end. What holds Python references (the pipelines)
// is dropped after that, with the lock back.
#pragma once

#include <nanobind/nanobind.h>

#include <memory>
#include <optional>
#include <vector>

#include "base/async/runtime.h"
#include "generator/backend/backend.h"
#include "generator/frontend/generate_sample.h"
#include "generator/scheduler/engine.h"
#include "llm-common/generator_config.h"
#include "telemetry/profiler.h"

namespace rt_python {

namespace nb = nanobind;

struct NativeLLMEnginePy {
  // What the backend was built from (the pipelines hold Python references).
  std::vector<generator::Pipeline> pipelines;
  std::vector<generator::Pipeline> draft_pipelines;
  llm_common::GeneratorConfig config;
  std::optional<llm_common::GeneratorConfig> draft_config;
  std::shared_ptr<const generator::HfConfig> hf_config;
  std::shared_ptr<const generator::HfConfig> draft_hf_config;
  std::unique_ptr<generator::BackendForm> form;
  std::optional<generator::Backend> backend;
  std::shared_ptr<const generator::FrontendModel> model;

  std::shared_ptr<generator::HFCompatGenerator> generator;
  std::unique_ptr<base::async::Runtime> runtime;
  std::shared_ptr<telemetry::DynamicLayerGuard> profiler_guard;

  NativeLLMEnginePy() = default;
  NativeLLMEnginePy(const NativeLLMEnginePy&) = delete;
  NativeLLMEnginePy& operator=(const NativeLLMEnginePy&) = delete;
  // Called with the interpreter lock held.
  ~NativeLLMEnginePy();

  // The generator and the runtime gone, with the lock released.
  void shut_down();
};

// The engine's backend, generator and front-end model, built on its runtime (the scheduler
// loop starts there). The error of the backend or of the engine's assembly.
base::async::Task<base::Result<void, generator::GeneratorError>> build_engine(
    NativeLLMEnginePy& engine, std::optional<generator::SchedulerConfig> scheduler);

// The request outputs of the rows, in row order: each row's prompt is its tokens where its mask
// row (paired up to the shorter of the two) is true; rows without a mask row are not submitted
// and end the call with "engine terminated". Runs on the engine's runtime.
base::async::Task<base::Result<std::vector<generator::NativeRequestOutput>, generator::GeneratorError>> generate_rows(
    const NativeLLMEnginePy& engine, generator::SamplingParams params, generator::I32Matrix ids,
    std::vector<std::vector<bool>> mask);

// The engine of a `NativeLLMEngine` object.
const NativeLLMEnginePy& native_engine(nb::handle self);

// `generate` and `stream_generate` of the class (llm_generate.cpp).
void bind_generation_methods(nb::handle cls);
// `bert_unsplit_forward` of the class (llm_bert.cpp).
void bind_encoder_methods(nb::handle cls);

}  // namespace rt_python
