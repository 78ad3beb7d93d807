// The front end and the token-by-token strategies over the engine with its FIFO policy and the
// scripted backend, whose greedy twin gives the tokens a correct run must produce. An engine
// whose loop ends without a fault got every KV-cache block back and holds no sample.
#include "generator/frontend/generate_sample.h"

#include <gtest/gtest.h>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/streaming/collected_output_sink.h"
#include "generator/streaming/token_stream_sink.h"
#include "generator/tests/scripted_backend.h"

namespace generator {
namespace {

using base::async::Task;

constexpr const char* kFrontendQname = "velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM";

struct FrontendEngine {
  std::shared_ptr<test::ToyBackend> toy = std::make_shared<test::ToyBackend>();
  PreparedModels models{test::model_table({test::prefill_pipeline(0, 1, 16), test::target_decode_pipeline(1, 4, 1, 64)},
                                          {sprinter::NpuDevice{0, 0, 7}},
                                          attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}}),
                        std::nullopt};
  llm_common::GeneratorConfig config;
  std::shared_ptr<HFCompatGenerator> engine;
  std::shared_ptr<const FrontendModel> model;

  explicit FrontendEngine(std::vector<std::int32_t> eos) {
    auto info = std::make_shared<FrontendModel>();
    info->family = ModelFamily::Llama;
    info->eos_token_ids = std::move(eos);
    model = info;
  }

  void start() {
    toy->store.assign(4096, -1);
    for (const PipelineInfo& p : models.models.begin()->second.pipelines) toy->pipelines[p.id] = p;
    config.model_qname = kFrontendQname;
    EngineParts parts{&models, 4096, *BufferPool::build(models.models, 4), test::toy_runner(toy),
                      std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 2048})")),
                      &config, nullptr,
                      SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 8, .spare_blocks_ratio = 0.0F,
                                      .is_offline = false, .prefill_chunk_size = std::nullopt},
                      test::kVocab};
    engine = *assemble_engine(std::move(parts));
  }

  // A sample task that runs the front end into `sink` and reports its result.
  SampleTask task(std::unique_ptr<OutputSink> sink, base::async::UnboundedSender<std::string> results) {
    auto holder = std::make_shared<std::unique_ptr<OutputSink>>(std::move(sink));
    return [holder, results, info = model](SampleContext ctx) -> Task<base::Result<void, GeneratorError>> {
      auto running = generate_sample(std::move(ctx), info, std::move(*holder));
      base::Result<void, GeneratorError> result = co_await std::move(running);
      (void)results.send(result ? std::string("ok") : result.error().display());
      co_return result;
    };
  }

  // Drops the engine and joins its loop: its fault, if any.
  Task<std::optional<std::string>> stop() {
    const base::async::JoinHandle<void> loop = engine->loop();
    engine.reset();
    auto joining = loop.join();
    auto ended = co_await std::move(joining);
    if (ended) co_return std::nullopt;
    co_return ended.error().message;
  }
};

SamplingParams greedy_params(std::uint64_t max_tokens) {
  SamplingParams params;
  params.temperature = 0.0F;
  params.max_tokens = max_tokens;
  return params;
}

std::vector<StreamItem> stream_items(base::async::Receiver<StreamItem>& receiver) {
  std::vector<StreamItem> items;
  while (auto item = receiver.try_recv()) items.push_back(std::move(*item));
  return items;
}

TEST(Frontend, StrategyChoice) {
  struct Case {
    float temperature;
    bool beam;
    ModelFamily family;
    std::string expected;
  };
  const std::vector<Case> cases{
      {0.0F, false, ModelFamily::Llama, "Greedy"},
      {1e-6F, false, ModelFamily::Bert, "Greedy"},
      {1e-5F, false, ModelFamily::Llama, "Sampling"},
      {std::nanf(""), false, ModelFamily::GptJ, "Sampling"},
      {0.0F, true, ModelFamily::GptJ, "BeamSearch"},
      {0.0F, true, ModelFamily::Bert, "unsupported input: This model doesn't support beam search text generation"},
      {1.0F, false, ModelFamily::Other, "unsupported input: This model doesn't support sampling text generation"},
  };
  for (const Case& c : cases) {
    SamplingParams params;
    params.temperature = c.temperature;
    params.use_beam_search = c.beam;
    const auto chosen = choose_strategy(params, c.family);
    EXPECT_EQ(chosen ? std::string(base::reflect::enumerator_name(*chosen)) : chosen.error().display(), c.expected);
  }
}

TEST(Frontend, GreedyRunsMatchTheTwinStreamedAndCollected) {
  base::async::Runtime runtime(2);
  FrontendEngine toy({});
  const std::vector<std::int32_t> prompt{3, 1, 4, 1, 5};
  auto [stream, items] = base::async::unbounded_channel<StreamItem>();
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    SamplingParams logprobs = greedy_params(4);
    logprobs.logprobs = 1;
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), logprobs,
                                       toy.task(std::make_unique<TokenStreamSink>(stream, nullptr, true), results)));
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(4),
                                       toy.task(std::make_unique<CollectedOutputSink>(collected, 0, false), results)));
    // max_tokens 0 still gives one token.
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(0),
                                       toy.task(std::make_unique<CollectedOutputSink>(collected, 1, false), results)));
    for (int i = 0; i < 3; ++i) {
      auto receiving = finished.recv();
      EXPECT_EQ(co_await std::move(receiving), "ok");
    }
    auto stopping = toy.stop();
    co_return co_await std::move(stopping);
  }());
  EXPECT_EQ(fault, std::nullopt);
  const std::vector<std::int32_t> twin = test::toy_greedy(prompt, 4);
  const std::vector<StreamItem> streamed = stream_items(items);
  ASSERT_EQ(streamed.size(), 5U);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(streamed[i].token, twin[i]);
    // One-hot logits: the chosen token first, then nothing else since n is 1.
    ASSERT_TRUE(streamed[i].logprobs);
    EXPECT_EQ(streamed[i].logprobs->front().first, twin[i]);
  }
  EXPECT_EQ(streamed[4].finish_reason, FinishReason::Length);
  std::map<std::uint64_t, CollectedOutput> by_index;
  while (auto out = outputs.try_recv()) by_index[out->index] = std::move(*out);
  EXPECT_EQ(by_index.at(0).token_ids, twin);
  EXPECT_EQ(by_index.at(1).token_ids, std::vector<std::int32_t>{twin[0]});
  EXPECT_EQ(by_index.at(1).finish_reason, FinishReason::Length);
}

TEST(Frontend, EosStopsAndAnErrorAfterThePrefillGivesTheBlocksBack) {
  base::async::Runtime runtime(2);
  const std::vector<std::int32_t> prompt{2, 7};
  const std::vector<std::int32_t> twin = test::toy_greedy(prompt, 6);
  // The third token as the EOS id: the run stops after pushing it.
  FrontendEngine toy({twin[2]});
  auto [stopped, stopped_items] = base::async::unbounded_channel<StreamItem>();
  auto [failed, failed_items] = base::async::unbounded_channel<StreamItem>();
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  std::size_t passes_before_error = 0;
  std::vector<std::string> outcomes;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(6),
                                       toy.task(std::make_unique<TokenStreamSink>(stopped, nullptr, false), results)));
    auto receiving = finished.recv();
    outcomes.push_back(*co_await std::move(receiving));
    passes_before_error = toy.toy->passes;
    // The EOS id must lie in the vocabulary once min_tokens masks it: the first step fails,
    // after the prefill took its blocks.
    auto bad = std::make_shared<FrontendModel>(*toy.model);
    bad->eos_token_ids = {static_cast<std::int32_t>(test::kVocab)};
    toy.model = bad;
    SamplingParams min_tokens = greedy_params(6);
    min_tokens.min_tokens = 1;
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), min_tokens,
                                       toy.task(std::make_unique<TokenStreamSink>(failed, nullptr, false), results)));
    receiving = finished.recv();
    outcomes.push_back(*co_await std::move(receiving));
    auto stopping = toy.stop();
    co_return co_await std::move(stopping);
  }());
  // A loop that ends without a fault has every block back and no sample left.
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(outcomes, (std::vector<std::string>{
                          "ok", "unsupported input: EOS token id 16 is outside the vocabulary of 16 tokens"}));
  std::vector<StreamItem> items = stream_items(stopped_items);
  ASSERT_EQ(items.size(), 4U);
  EXPECT_EQ(items[2].token, twin[2]);
  EXPECT_EQ(items[3].finish_reason, FinishReason::Stop);
  // The failed sample's stream ends without a final item.
  EXPECT_TRUE(stream_items(failed_items).empty());
  EXPECT_EQ(toy.toy->passes, passes_before_error + 1);
}

// Aborted before the start: only the final item reaches the stream, and the scheduler gets one
// Complete with no block and no prefill.
TEST(Frontend, AbortBeforeTheStartSendsOnlyTheComplete) {
  base::async::Runtime runtime(1);
  for (const bool beam : {false, true}) {
    auto [requests, inbox] = base::async::channel<RequestMessage>(4);
    auto [stream, items] = base::async::unbounded_channel<StreamItem>();
    auto model = std::make_shared<FrontendModel>();
    model->family = ModelFamily::Llama;
    model->eos_token_ids = {1};
    SamplingParams params = greedy_params(4);
    params.use_beam_search = beam;
    params.best_of = 2;
    const auto result = base::async::block_on(runtime, [&]() -> Task<base::Result<void, GeneratorError>> {
      auto running = generate_sample(SampleContext{5, test::row({3, 4}), params, requests, nullptr}, model,
                                     std::make_unique<TokenStreamSink>(stream, std::make_shared<std::atomic<bool>>(true),
                                                                       false));
      co_return co_await std::move(running);
    }());
    EXPECT_TRUE(result.has_value());
    auto message = inbox.try_recv();
    ASSERT_TRUE(message.has_value());
    ASSERT_TRUE(std::holds_alternative<Complete>(*message)) << message->kind_name();
    EXPECT_TRUE(message->request_metadata().unused_kv_indices.empty());
    EXPECT_FALSE(inbox.try_recv().has_value());
    const std::vector<StreamItem> got = stream_items(items);
    ASSERT_EQ(got.size(), 1U);
    EXPECT_EQ(got[0].finish_reason, FinishReason::Abort);
  }
}

}  // namespace
}  // namespace generator
