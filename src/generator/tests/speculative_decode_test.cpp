// Speculative decoding over the engine with its speculative-decoding policy and the scripted
// backend, whose draft model errs where its row sees a multiple of three tokens: accepted and
// rejected candidates both occur, and the output must still be the target's greedy tokens.
#include "generator/frontend/v2/strategy/speculative_decode.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/testing/panic_message.h"
#include "generator/frontend/generate_sample.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/streaming/collected_output_sink.h"
#include "generator/streaming/token_stream_sink.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/frontend_runs.h"
#include "generator/tests/scripted_backend.h"

namespace generator {
namespace {

using base::async::Task;

constexpr const char* kSpecDecQname = "velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM";
constexpr std::uint64_t kDraftLength = 3;
constexpr std::uint64_t kBlocks = 4096;

ModelTable table(std::vector<PipelineInfo> pipelines) {
  return test::model_table(std::move(pipelines), {sprinter::NpuDevice{0, 0, 7}},
                           attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}});
}

struct SpecDecEngine {
  std::shared_ptr<test::ToyBackend> toy = std::make_shared<test::ToyBackend>();
  PreparedModels models{table({test::prefill_pipeline(0, 1, 16), test::target_decode_pipeline(1, 4, kDraftLength + 1, 64)}),
                        table({test::prefill_pipeline(10, 1, 16), test::decode_pipeline(11, 4, 65, 64)})};
  llm_common::GeneratorConfig config;
  std::shared_ptr<HFCompatGenerator> engine;
  std::shared_ptr<FrontendModel> model = std::make_shared<FrontendModel>();

  // An EOS id outside the vocabulary, which the toy models never give, unless a test sets one.
  SpecDecEngine() { model->eos_token_ids = {static_cast<std::int32_t>(test::kVocab)}; }

  void start() {
    model->draft_eos_token_ids = model->eos_token_ids;
    toy->store.assign(kBlocks, -1);
    toy->draft_store.assign(kBlocks, -1);
    toy->peak = 40.0F;
    for (const ModelTable* t : {&models.models, &*models.draft_models}) {
      for (const PipelineInfo& p : t->begin()->second.pipelines) toy->pipelines[p.id] = p;
    }
    toy->draft_pipelines = {10, 11};
    config.model_qname = kSpecDecQname;
    config.num_speculative_tokens = kDraftLength;
    model->family = ModelFamily::Llama;
    model->draft_length = kDraftLength;
    engine = test::toy_engine(models, kBlocks, *BufferPool::build(models, 4), toy, config);
  }

  SampleTask task(std::unique_ptr<OutputSink> sink, base::async::UnboundedSender<std::string> results) {
    return test::front_end_task(model, std::move(sink), std::move(results));
  }
  Task<std::optional<std::string>> stop() { return test::stop_engine(engine); }
};

using test::greedy_params;

// Several samples at once, one stopped by an EOS id, one blocking: every output is the
// target's greedy output, and the loop ends with every block of both models back.
TEST(SpeculativeDecoding, EqualsTheTargetsGreedyOutput) {
  base::async::Runtime runtime(2);
  SpecDecEngine toy;
  const std::vector<std::vector<std::int32_t>> prompts{{3, 1, 4}, {2, 7}, {5, 9, 2, 6, 5}, {8}};
  const std::vector<std::int32_t> stopping = test::toy_greedy(prompts[1], 30);
  // The EOS id of every sample: one of the second sample's tokens, where it stops.
  toy.model->eos_token_ids = {stopping[6]};
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  std::vector<std::string> outcomes;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      EXPECT_TRUE(toy.engine->run_sample(test::row(prompts[i]), greedy_params(20),
                                         toy.task(std::make_unique<CollectedOutputSink>(collected, i, false), results)));
    }
    for (std::size_t i = 0; i < prompts.size(); ++i) {
      auto receiving = finished.recv();
      outcomes.push_back(*co_await std::move(receiving));
    }
    auto ending = toy.stop();
    co_return co_await std::move(ending);
  }());
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(outcomes, std::vector<std::string>(prompts.size(), "ok"));
  std::map<std::uint64_t, CollectedOutput> by_index;
  while (auto out = outputs.try_recv()) by_index[out->index] = std::move(*out);
  ASSERT_EQ(by_index.size(), prompts.size());
  for (std::size_t i = 0; i < prompts.size(); ++i) {
    std::vector<std::int32_t> twin = test::toy_greedy(prompts[i], 20);
    const auto eos = std::ranges::find(twin, stopping[6]);
    const bool stopped = eos != twin.end();
    if (stopped) twin.erase(eos + 1, twin.end());
    EXPECT_EQ(by_index.at(i).token_ids, twin) << "sample " << i;
    EXPECT_EQ(by_index.at(i).finish_reason, stopped ? FinishReason::Stop : FinishReason::Length) << "sample " << i;
  }
  EXPECT_EQ(by_index.at(1).finish_reason, FinishReason::Stop);
  // The draft ran, and fewer target passes than tokens were needed.
  EXPECT_GT(toy.toy->draft_passes, 0U);
  EXPECT_LT(toy.toy->passes - toy.toy->draft_passes, 4U + 20U * 3U);
}

// One sample's debug events: the engine announces the strategy, and each iteration names its
// inputs, its candidates, the verification's outcome and the KV indices before the trim.
TEST(SpeculativeDecoding, TheIterationsDebugEvents) {
  base::async::Runtime runtime(2);
  SpecDecEngine toy;
  const std::vector<std::int32_t> prompt{3, 1, 4};
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  base::log::set_max_level(base::log::LevelFilter::Debug);
  const test::RecordedEvents events;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(8),
                                       toy.task(std::make_unique<CollectedOutputSink>(
                                                    base::async::unbounded_channel<CollectedOutput>().first, 0, false),
                                                results)));
    auto receiving = finished.recv();
    EXPECT_EQ(*co_await std::move(receiving), "ok");
    auto ending = toy.stop();
    co_return co_await std::move(ending);
  }());
  base::log::set_max_level(base::log::LevelFilter::Info);
  EXPECT_EQ(fault, std::nullopt);
  const std::vector<std::string> lines = events.lines();
  EXPECT_NE(std::ranges::find(lines, "DEBUG velmora_generator::frontend: Spec decoding is enabled"), lines.end());
  // The first iteration's events, up to the second loop counter.
  const std::string prefix = "DEBUG velmora_generator::frontend::v2::strategy::speculative: ";
  std::vector<std::string> first;
  for (const std::string& line : lines) {
    if (!line.starts_with(prefix)) continue;
    const std::string message = line.substr(prefix.size());
    if (message.starts_with("--------loop counter: 1")) break;
    first.push_back(message);
  }
  const std::int32_t token = test::toy_greedy(prompt, 1).front();
  ASSERT_EQ(first.size(), 14U);
  EXPECT_EQ(first[0], "--------loop counter: 0---------");
  EXPECT_EQ(first[1], fmt::format("input ids: [[3, 1, 4, {}]]", token));
  EXPECT_EQ(first[2], "current next tokens: none");
  EXPECT_EQ(first[3], "draft kv indices: none");
  const std::vector<std::string> heads{"candidate input ids: ",
                                       "candidate input distribution: [[",
                                       "updated draft indices: [[",
                                       "valid tokens: ",
                                       "n_matches: ",
                                       "is end: false",
                                       "valid token length: ",
                                       "num rejected tokens: ",
                                       "target output kv indices: [[",
                                       "updated draft kv indices: [["};
  for (std::size_t i = 0; i < heads.size(); ++i) EXPECT_TRUE(first[4 + i].starts_with(heads[i])) << first[4 + i];
}

// A scheduler of one speculative sample over a channel: both models' logits pick each position's
// token plus one, so every candidate is accepted and each iteration ends with the draft's
// catch-up decode. It records every decode as (is_draft, shared_prompt_length).
struct AgreeingScheduler {
  static constexpr std::uint64_t kVocab = 8;
  std::vector<std::pair<bool, std::uint64_t>> decodes;
  // After this many decodes the scheduler stops answering.
  std::uint64_t decode_limit = UINT64_MAX;

  static ForwardReply answer(const I32Matrix& tokens, std::int32_t& next_block) {
    const std::uint64_t n = tokens.cols();
    std::vector<float> logits(n * kVocab, 0.0F);
    I32Matrix blocks(1, n);
    for (std::uint64_t c = 0; c < n; ++c) {
      logits[c * kVocab + static_cast<std::uint64_t>(tokens.at(0, c) + 1) % kVocab] = 1.0F;
      blocks.at(0, c) = next_block++;
    }
    return test::host_logits_reply(logits, n, kVocab, std::move(blocks));
  }

  Task<void> serve(RequestReceiver& inbox) {
    std::int32_t next_block = 0;
    for (int completes = 0; completes < 2;) {
      auto receiving = inbox.recv();
      std::optional<RequestMessage> message = co_await std::move(receiving);
      if (!message) co_return;
      if (std::holds_alternative<Complete>(*message)) {
        ++completes;
      } else if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
        (void)std::move(prefill->output).send(answer(prefill->payload.input_ids, next_block));
      } else {
        auto& decode = std::get<DecodeRequest>(*message);
        if (decodes.size() == decode_limit) co_return;
        decodes.emplace_back(decode.request_metadata.is_draft, decode.payload.shared_prompt_length);
        (void)std::move(decode.output).send(answer(decode.payload.next_tokens, next_block));
      }
    }
  }
};

// The draft's decodes within an iteration send the current length as the shared prompt length;
// the target's verification and the draft's catch-up send the greedy sampler's, 0.
TEST(SpeculativeDecoding, TheSharedPromptLengthOfEachDecode) {
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  AgreeingScheduler scheduler;
  // Prompt [5, 2] and 6 tokens: 3 first, then 4 5 6 7 and 0 1 2 3 in two iterations.
  const SamplingParams params = greedy_params(6);
  const auto result = test::run_against_scheduler(
      4, [&](RequestReceiver& inbox, RequestSender) { return scheduler.serve(inbox); },
      [&](RequestSender requests) {
        return speculative_decode(test::collected_sample(std::move(requests), params, {100}, {5, 2}, collected),
                                  kDraftLength);
      });
  ASSERT_TRUE(result.has_value()) << result.error().display();
  const auto out = outputs.try_recv();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->token_ids, (std::vector<std::int32_t>{3, 4, 5, 6, 7, 0}));
  const std::vector<std::pair<bool, std::uint64_t>> expected{{true, 3}, {true, 3}, {false, 0}, {true, 0}, {true, 7},
                                                             {true, 7}, {true, 7}, {false, 0}, {true, 0}};
  EXPECT_EQ(scheduler.decodes, expected);
}

// A draft length of 0: the draft's prefill gives the only candidate and no draft decode
// follows; the verification's length check then stops the sample.
TEST(SpeculativeDecoding, ADraftLengthOfZeroStopsAtTheVerificationCheck) {
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  AgreeingScheduler scheduler;
  scheduler.decode_limit = 8;
  const SamplingParams params = greedy_params(6);
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)test::run_against_scheduler(
                  4, [&](RequestReceiver& inbox, RequestSender) { return scheduler.serve(inbox); },
                  [&](RequestSender requests) {
                    return speculative_decode(
                        test::collected_sample(std::move(requests), params, {100}, {5, 2}, collected), 0);
                  });
            }),
            "assertion failed: draft_length + 1 >= target_next_tokens.dim().1");
  EXPECT_TRUE(scheduler.decodes.empty());
}

// A scheduler whose draft model has a narrower vocabulary than the target: the target's first
// token lies outside the draft's rows, so a repetition penalty fails the draft's first step.
// It answers prefills until the target's Complete and records every Complete as (is_draft, the
// blocks given back).
struct NarrowDraftScheduler {
  std::vector<std::pair<bool, std::vector<std::int32_t>>> completes;

  // False once the target's Complete has come.
  bool take(RequestMessage& message, std::int32_t& next_block) {
    if (auto* complete = std::get_if<Complete>(&message)) {
      completes.emplace_back(complete->request_metadata.is_draft,
                             complete->request_metadata.unused_kv_indices.to_vector());
      return complete->request_metadata.is_draft;
    }
    auto& prefill = std::get<PrefillRequest>(message);
    const std::uint64_t n = prefill.payload.input_ids.cols();
    const std::uint64_t vocab = prefill.request_metadata.is_draft ? 4 : 8;
    // The last position picks the last token: 7 for the target.
    std::vector<float> logits(n * vocab, 0.0F);
    logits[n * vocab - 1] = 1.0F;
    I32Matrix blocks(1, n);
    for (std::uint64_t c = 0; c < n; ++c) blocks.at(0, c) = next_block++;
    (void)std::move(prefill.output).send(test::host_logits_reply(logits, n, vocab, std::move(blocks)));
    return true;
  }

  Task<void> serve(RequestReceiver& inbox) {
    std::int32_t next_block = 0;
    for (;;) {
      auto receiving = inbox.recv();
      std::optional<RequestMessage> message = co_await std::move(receiving);
      if (!message || !take(*message, next_block)) co_return;
    }
  }
};

// A draft step that fails after the draft's prefill gives both models' blocks back: the
// target's and the draft prefill's.
TEST(SpeculativeDecoding, AnErrorAfterTheDraftsPrefillGivesItsBlocksBack) {
  base::async::Runtime runtime(1);
  auto [requests, inbox] = base::async::channel<RequestMessage>(4);
  auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
  NarrowDraftScheduler scheduler;
  SamplingParams params = greedy_params(6);
  params.repetition_penalty = 2.0F;
  const auto result = base::async::block_on(runtime, [&]() -> Task<base::Result<void, GeneratorError>> {
    auto serving = base::async::spawn(runtime, scheduler.serve(inbox));
    auto running = base::async::spawn(
        runtime, speculative_decode(test::collected_sample(requests, params, {100}, {1, 2}, collected), kDraftLength));
    auto run_joining = running.join();
    auto ran = co_await std::move(run_joining);
    auto joining = serving.join();
    (void)co_await std::move(joining);
    co_return std::move(*ran);
  }());
  std::int32_t no_block = 0;
  while (auto rest = inbox.try_recv()) (void)scheduler.take(*rest, no_block);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().display(), "unsupported input: token id 7 is outside the vocabulary of 4 tokens");
  const std::vector<std::pair<bool, std::vector<std::int32_t>>> expected{{false, {0, 1}}, {true, {2, 3, 4}}};
  EXPECT_EQ(scheduler.completes, expected);
  EXPECT_FALSE(outputs.try_recv().has_value());
}

// An engine whose drafts would propose no token is refused when it is built.
TEST(SpeculativeDecoding, AnEngineOfNoSpeculativeTokensIsRefused) {
  SpecDecEngine toy;
  toy.config.model_qname = kSpecDecQname;
  toy.config.num_speculative_tokens = 0;
  EngineParts parts{&toy.models,
                    kBlocks,
                    *BufferPool::build(toy.models, 4),
                    test::toy_runner(toy.toy),
                    std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 2048})")),
                    &toy.config,
                    nullptr,
                    SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 8},
                    test::kVocab};
  const auto engine = assemble_engine(std::move(parts));
  ASSERT_FALSE(engine.has_value());
  EXPECT_EQ(engine.error().display(), "invalid configuration: num_speculative_tokens must be at least 1");
}

// A sampled request is refused before its target prefill: nothing runs, nothing is left
// registered (the loop ends without a fault), and the next request is served.
TEST(SpeculativeDecoding, ANotGreedyRequestIsRefusedBeforeAnythingIsSent) {
  base::async::Runtime runtime(2);
  SpecDecEngine toy;
  auto [stream, items] = base::async::unbounded_channel<StreamItem>();
  auto [results, finished] = base::async::unbounded_channel<std::string>();
  std::vector<std::string> outcomes;
  std::size_t passes_after_refusal = 1;
  const std::vector<std::int32_t> prompt{4, 4, 2};
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    toy.start();
    SamplingParams sampled = greedy_params(5);
    sampled.temperature = 1.0F;
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), sampled,
                                       toy.task(std::make_unique<TokenStreamSink>(stream, nullptr, false), results)));
    auto receiving = finished.recv();
    outcomes.push_back(*co_await std::move(receiving));
    passes_after_refusal = toy.toy->passes;
    EXPECT_TRUE(toy.engine->run_sample(test::row(prompt), greedy_params(5),
                                       toy.task(std::make_unique<TokenStreamSink>(stream, nullptr, false), results)));
    receiving = finished.recv();
    outcomes.push_back(*co_await std::move(receiving));
    auto ending = toy.stop();
    co_return co_await std::move(ending);
  }());
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(passes_after_refusal, 0U);
  ASSERT_EQ(outcomes.size(), 2U);
  EXPECT_TRUE(outcomes[0].starts_with(
      "unsupported input: not yet implemented: Currently only greedy sampling is supported, got: SamplingParams"))
      << outcomes[0];
  EXPECT_EQ(outcomes[1], "ok");
  std::vector<std::int32_t> tokens;
  while (auto item = items.try_recv()) {
    if (item->token) tokens.push_back(*item->token);
  }
  EXPECT_EQ(tokens, test::toy_greedy(prompt, 5));
}

// The verification's speculative tokens count in the length check: a sample that would fit
// without them is refused at submission.
TEST(SpeculativeDecoding, TheLengthCheckCountsTheSpeculativeTokens) {
  base::async::Runtime runtime(1);
  SpecDecEngine toy;
  const auto refused = base::async::block_on(runtime, [&]() -> Task<std::string> {
    toy.start();
    auto [results, finished] = base::async::unbounded_channel<std::string>();
    // Largest decode attention 68: 10 + 56 fits, 10 + 56 + 3 does not.
    const auto run = toy.engine->run_sample(test::row({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), greedy_params(56),
                                            toy.task(std::make_unique<CollectedOutputSink>(
                                                         base::async::unbounded_channel<CollectedOutput>().first, 0,
                                                         false),
                                                     results));
    auto ending = toy.stop();
    (void)co_await std::move(ending);
    co_return run ? std::string("accepted") : run.error().display();
  }());
  EXPECT_EQ(refused,
            "unsupported input: max_tokens (56) + prompt_len (10) is larger than the max sequence length (68) of the "
            "buckets.");
}

}  // namespace
}  // namespace generator
