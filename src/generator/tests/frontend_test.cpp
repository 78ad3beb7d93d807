// The front end and the token-by-token strategies over the engine with its FIFO policy and the
// scripted backend, whose greedy twin gives the tokens a correct run must produce. An engine
// whose loop ends without a fault got every KV-cache block back and holds no sample.
#include "generator/frontend/generate_sample.h"

#include <gtest/gtest.h>

#include <chrono>
#include <numeric>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/panic.h"
#include "generator/frontend/v1/greedy_search.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/streaming/collected_output_sink.h"
#include "generator/streaming/token_stream_sink.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/frontend_runs.h"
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
    engine = test::toy_engine(models, 4096, *BufferPool::build(models.models, 4), toy, config);
  }

  SampleTask task(std::unique_ptr<OutputSink> sink, base::async::UnboundedSender<std::string> results) {
    return test::front_end_task(model, std::move(sink), std::move(results));
  }
  Task<std::optional<std::string>> stop() { return test::stop_engine(engine); }
};

using test::greedy_params;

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

// A scheduler of one sample over a channel of one place: after each answer it fills that place
// with a Complete of another sample, which it takes and drops only later, so that every decode
// finds the channel full and is sent by waiting. The logits pick the last token plus one; each token
// gets the next block.
struct CrowdedScheduler {
  static constexpr std::uint64_t kVocab = 8;
  std::vector<DecodeRequest> decodes;
  std::vector<std::int32_t> released;
  std::uint64_t fillers_taken = 0;

  static ForwardReply answer(std::int32_t last, I32Matrix blocks) {
    std::vector<float> logits(kVocab, 0.0F);
    logits[static_cast<std::uint64_t>(last + 1) % kVocab] = 1.0F;
    return test::host_logits_reply(logits, 1, kVocab, std::move(blocks));
  }

  Task<void> serve(RequestReceiver& inbox, RequestSender filler) {
    std::int32_t next_block = 0;
    for (;;) {
      auto receiving = inbox.recv();
      std::optional<RequestMessage> message = co_await std::move(receiving);
      if (!message) co_return;
      if (auto* done = std::get_if<Complete>(&*message)) {
        if (done->sample_metadata.id != 1) {
          ++fillers_taken;
          continue;
        }
        released = done->request_metadata.unused_kv_indices.to_vector();
        co_return;
      }
      std::int32_t last = 0;
      I32Matrix blocks;
      std::optional<base::async::OneshotSender<ForwardReply>> output;
      if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
        const std::uint64_t n = prefill->payload.input_ids.cols();
        last = prefill->payload.input_ids.at(0, n - 1);
        blocks = I32Matrix(1, n);
        for (std::uint64_t c = 0; c < n; ++c) blocks.at(0, c) = next_block++;
        output.emplace(std::move(prefill->output));
      } else {
        auto& decode = std::get<DecodeRequest>(*message);
        last = decode.payload.next_tokens.at(0, 0);
        blocks = I32Matrix(1, 1, next_block++);
        output.emplace(std::move(decode.output));
        decodes.push_back(std::move(decode));
      }
      (void)std::move(*output).send(answer(last, std::move(blocks)));
      EXPECT_TRUE(filler.try_send(RequestMessage(Complete{SampleMetadata{99, WallTime{}, std::nullopt}, {}})));
      // On the runtime's one thread the answered turn, queued already, runs before this
      // timer's end: its next request finds the place taken.
      auto pausing = base::async::sleep_for(std::chrono::milliseconds(1));
      co_await std::move(pausing);
    }
  }
};

TEST(Frontend, GreedyDecodesThatFindTheChannelFullAreSentByWaiting) {
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  CrowdedScheduler scheduler;
  const SamplingParams params = greedy_params(4);
  const auto result = test::run_against_scheduler(
      1, [&](RequestReceiver& inbox, RequestSender requests) { return scheduler.serve(inbox, std::move(requests)); },
      [&](RequestSender requests) {
        return greedy_search(test::collected_sample(std::move(requests), params, {}, {5, 2}, collected));
      });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto out = outputs.try_recv();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->token_ids, (std::vector<std::int32_t>{3, 4, 5, 6}));
  ASSERT_EQ(scheduler.decodes.size(), 3U);
  for (std::size_t k = 0; k < 3; ++k) {
    std::vector<std::int32_t> cached(2 + k);
    std::iota(cached.begin(), cached.end(), 0);
    EXPECT_EQ(scheduler.decodes[k].payload.kv_indices, I32Matrix(1, cached.size(), cached)) << k;
    EXPECT_EQ(scheduler.decodes[k].payload.next_tokens, I32Matrix(1, 1, static_cast<std::int32_t>(3 + k))) << k;
  }
  EXPECT_EQ(scheduler.fillers_taken, 4U);
  EXPECT_EQ(scheduler.released, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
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
// Complete with no block and no prefill, which it takes without a fault; the engine then serves
// the next sample and ends with every block back.
// Samples run one after the other into stream sinks, each with its abort flag set or not, then
// a greedy sample of 3 tokens that must be served.
struct ThenServed {
  std::optional<std::string> fault;
  std::vector<std::string> outcomes;
  std::size_t passes_before = 1;
  std::vector<StreamItem> first_items;
  std::vector<std::int32_t> served;
};

ThenServed run_then_serve(FrontendEngine& toy, const std::vector<std::pair<SamplingParams, bool>>& first,
                          const std::vector<std::int32_t>& prompt) {
  base::async::Runtime runtime(2);
  auto [items, first_items] = base::async::unbounded_channel<StreamItem>();
  auto [served, served_items] = base::async::unbounded_channel<StreamItem>();
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  ThenServed run;
  run.fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    for (const auto& [params, aborted] : first) {
      auto sink = std::make_unique<TokenStreamSink>(items, std::make_shared<std::atomic<bool>>(aborted), false);
      EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), params, toy.task(std::move(sink), results)));
      auto receiving = finished.recv();
      run.outcomes.push_back(*co_await std::move(receiving));
    }
    run.passes_before = toy.toy->passes;
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(3),
                                       toy.task(std::make_unique<TokenStreamSink>(served, nullptr, false), results)));
    auto receiving = finished.recv();
    run.outcomes.push_back(*co_await std::move(receiving));
    auto stopping = toy.stop();
    co_return co_await std::move(stopping);
  }());
  run.first_items = stream_items(first_items);
  std::vector<StreamItem> last = stream_items(served_items);
  EXPECT_TRUE(!last.empty() && last.back().finish_reason.has_value());
  for (const StreamItem& item : last) {
    if (item.token) run.served.push_back(*item.token);
  }
  return run;
}

SamplingParams two_beams(std::uint64_t max_tokens) {
  SamplingParams params = greedy_params(max_tokens);
  params.use_beam_search = true;
  params.best_of = 2;
  return params;
}

TEST(Frontend, AbortBeforeTheStartSendsOnlyTheComplete) {
  FrontendEngine toy({1});
  const std::vector<std::int32_t> prompt{3, 4};
  const ThenServed run = run_then_serve(toy, {{greedy_params(4), true}, {two_beams(4), true}}, prompt);
  EXPECT_EQ(run.fault, std::nullopt);
  EXPECT_EQ(run.outcomes, (std::vector<std::string>{"ok", "ok", "ok"}));
  EXPECT_EQ(run.passes_before, 0U);
  ASSERT_EQ(run.first_items.size(), 2U);
  for (const StreamItem& item : run.first_items) {
    EXPECT_FALSE(item.token.has_value());
    EXPECT_EQ(item.finish_reason, FinishReason::Abort);
  }
  ASSERT_FALSE(run.served.empty());
  EXPECT_EQ(run.served[0], test::toy_greedy(prompt, 1)[0]);
}

// A model without an EOS id cannot run beam search: the sample, aborted or not, is refused
// before anything is sent, and the engine serves the next request.
TEST(Frontend, BeamSearchWithoutAnEosIdIsRefusedForThatSampleOnly) {
  FrontendEngine toy({});
  const std::vector<std::int32_t> prompt{3, 4};
  const ThenServed run = run_then_serve(toy, {{two_beams(4), true}, {two_beams(4), false}}, prompt);
  EXPECT_EQ(run.fault, std::nullopt);
  const std::string refused = "unsupported input: beam search needs an EOS id";
  EXPECT_EQ(run.outcomes, (std::vector<std::string>{refused, refused, "ok"}));
  EXPECT_EQ(run.passes_before, 0U);
  EXPECT_TRUE(run.first_items.empty());
  EXPECT_EQ(run.served, test::toy_greedy(prompt, 3));
}

// Each strategy's span carries the sample's parameters, the EOS ids, the model's flags where
// the strategy takes them, and its name and category, in that order.
TEST(Frontend, TheStrategiesSpansAndTheirFields) {
  FrontendEngine toy({2, 1});
  auto info = std::make_shared<FrontendModel>(*toy.model);
  info->is_log_softmaxed_decode = true;
  info->unpadded_vocab_size = 20;
  toy.model = info;
  SamplingParams sampled = greedy_params(4);
  sampled.temperature = 1.0F;
  std::vector<std::vector<std::string>> spans;
  {
    const test::RecordedEvents events;
    const ThenServed run =
        run_then_serve(toy, {{greedy_params(4), true}, {sampled, true}, {two_beams(4), true}}, {3, 4});
    EXPECT_EQ(run.outcomes, (std::vector<std::string>{"ok", "ok", "ok", "ok"}));
    for (std::vector<std::string>& span : events.named_spans()) {
      if (!span[0].starts_with("telemetry_frontend ")) continue;
      ASSERT_GE(span.size(), 2U);
      EXPECT_TRUE(span[1].starts_with("sampling_params=SamplingParams {")) << span[1];
      span.erase(span.begin() + 1);
      spans.push_back(std::move(span));
    }
  }
  const std::vector<std::vector<std::string>> expected{
      {"telemetry_frontend greedy_search", "eos_token_id=[2, 1]", "name=greedy_search", "cat=Generator"},
      {"telemetry_frontend random_sampling", "eos_token_id=[2, 1]", "is_log_softmaxed_prefill=false",
       "is_log_softmaxed_decode=true", "name=sampling", "cat=Generator"},
      {"telemetry_frontend beam_search", "eos_token_id=[2, 1]", "is_log_softmaxed_prefill=false",
       "is_log_softmaxed_decode=true", "unpadded_vocab_size=Some(20)", "name=beam_search", "cat=Generator"},
      {"telemetry_frontend greedy_search", "eos_token_id=[2, 1]", "name=greedy_search", "cat=Generator"}};
  EXPECT_EQ(spans, expected);
}

}  // namespace
}  // namespace generator
