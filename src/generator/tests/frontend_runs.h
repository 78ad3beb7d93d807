// Test support: front-end runs on an engine. A sample task that runs the front end into a sink
// and reports "ok" or its error's text, the join of an engine's loop (its fault, if any), and
// greedy parameters.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/async/channel.h"
#include "generator/frontend/generate_sample.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/tests/scripted_backend.h"

namespace generator::test {

// An engine over the scripted toy backend: two queue places a device, eight samples at a time,
// no spare blocks and no chunked prefill.
inline std::shared_ptr<HFCompatGenerator> toy_engine(const PreparedModels& models, std::uint64_t blocks,
                                                     BufferPool pool, std::shared_ptr<ToyBackend> toy,
                                                     const llm_common::GeneratorConfig& config) {
  EngineParts parts{&models, blocks, std::move(pool), toy_runner(std::move(toy)),
                    std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 2048})")),
                    &config, nullptr,
                    SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 8, .spare_blocks_ratio = 0.0F,
                                    .is_offline = false, .prefill_chunk_size = std::nullopt},
                    kVocab};
  return *assemble_engine(std::move(parts));
}

inline SampleTask front_end_task(std::shared_ptr<const FrontendModel> model, std::unique_ptr<OutputSink> sink,
                                 base::async::UnboundedSender<std::string> results) {
  auto holder = std::make_shared<std::unique_ptr<OutputSink>>(std::move(sink));
  return [holder, results, model](SampleContext ctx) -> base::async::Task<base::Result<void, GeneratorError>> {
    auto running = generate_sample(std::move(ctx), model, std::move(*holder));
    base::Result<void, GeneratorError> result = co_await std::move(running);
    (void)results.send(result ? std::string("ok") : result.error().display());
    co_return result;
  };
}

// Drops the engine and joins its loop.
inline base::async::Task<std::optional<std::string>> stop_engine(std::shared_ptr<HFCompatGenerator>& engine) {
  const base::async::JoinHandle<void> loop = engine->loop();
  engine.reset();
  auto joining = loop.join();
  auto ended = co_await std::move(joining);
  if (ended) co_return std::nullopt;
  co_return ended.error().message;
}

inline SamplingParams greedy_params(std::uint64_t max_tokens) {
  SamplingParams params;
  params.temperature = 0.0F;
  params.max_tokens = max_tokens;
  return params;
}

}  // namespace generator::test
