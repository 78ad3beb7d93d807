// Test support: front-end runs on an engine. A sample task that runs the front end into a sink
// and reports "ok" or its error's text, the join of an engine's loop (its fault, if any), a
// scripted scheduler's replies and one sample's inputs, and greedy parameters.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/panic.h"
#include "generator/frontend/generate_sample.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/streaming/collected_output_sink.h"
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

// A reply whose logits are `logits`, [1, positions, vocab] in a host buffer.
inline ForwardReply host_logits_reply(const std::vector<float>& logits, std::uint64_t positions, std::uint64_t vocab,
                                      I32Matrix blocks) {
  sprinter::Buffer buffer = *sprinter::Buffer::allocate(DType::F32, positions * vocab, sprinter::Device::host());
  {
    auto view = buffer.try_write_host();
    std::memcpy(view->mutable_bytes().data(), logits.data(), positions * vocab * sizeof(float));
  }
  return {LogitsTensor::from_host_buffer(UntypedShapedTensor{{1, positions, vocab}, 0, {}, buffer}), std::move(blocks)};
}

// The inputs of sample 1 with `prompt`, collected as output 0 of `collected`.
inline StrategyInputs collected_sample(RequestSender requests, const SamplingParams& params,
                                       std::vector<std::int32_t> eos, const std::vector<std::int32_t>& prompt,
                                       base::async::UnboundedSender<CollectedOutput> collected) {
  return {SampleExchange{SampleMetadata{1, WallTime{}, params}, std::move(requests)}, params, std::move(eos),
          row(prompt), std::make_unique<CollectedOutputSink>(std::move(collected), 0, false)};
}

// One sample's strategy against a scripted scheduler over a channel of `places`, both spawned
// on a runtime of one thread (not the thread that blocks): the strategy's result.
inline base::Result<void, GeneratorError> run_against_scheduler(
    std::uint64_t places, const std::function<base::async::Task<void>(RequestReceiver&, RequestSender)>& serve,
    const std::function<base::async::Task<base::Result<void, GeneratorError>>(RequestSender)>& strategy) {
  base::async::Runtime runtime(1);
  auto [requests, inbox] = base::async::channel<RequestMessage>(places);
  return base::async::block_on(runtime, [&]() -> base::async::Task<base::Result<void, GeneratorError>> {
    auto serving = base::async::spawn(runtime, serve(inbox, requests));
    auto running = base::async::spawn(runtime, strategy(requests));
    auto run_joining = running.join();
    auto ran = co_await std::move(run_joining);
    if (!ran) base::panic(ran.error().message);
    auto joining = serving.join();
    (void)co_await std::move(joining);
    co_return std::move(*ran);
  }());
}

inline SamplingParams greedy_params(std::uint64_t max_tokens) {
  SamplingParams params;
  params.temperature = 0.0F;
  params.max_tokens = max_tokens;
  return params;
}

}  // namespace generator::test
