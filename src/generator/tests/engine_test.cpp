// The engine with scripted callers (the messages a sample task sends) over a scripted backend
// whose tiny decoder makes every cache, index, mask and chunk fault change the tokens.
#include "generator/scheduler/engine.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <utility>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/tests/event_recorder.h"
#include "generator/tests/scripted_backend.h"

namespace generator {
namespace {

using base::async::Task;
using Outcome = base::Result<void, GeneratorError>;

constexpr const char* kSpecDecQname = "velmora_llm_models.llama3.symbolic.benhal_specdec.LlamaForCausalLM";
constexpr const char* kLlamaQname = "velmora_llm_models.llama.symbolic.mlperf_submission.LlamaForCausalLM";
constexpr const char* kGptjQname = "velmora_llm_models.gptj.symbolic.mlperf_submission.GPTJForCausalLM";
const sprinter::Device kDevice = sprinter::NpuDevice{0, 0, 7};

// A model of the draft-target interface without a draft: prefill of 16, chunk buckets that
// take 8 tokens after 16 and after up to 64 cached ones, and a one-token decode of batch 4.
PreparedModels toy_models() {
  const AttentionKind attention = attention_kind::DecoderOnlyPagedAttention{{.decode_mask_dim = MaskDim::Bool3d}};
  return {test::model_table({test::prefill_pipeline(0, 1, 16), test::target_decode_pipeline(1, 4, 1, 64),
                             test::target_decode_pipeline(2, 1, 8, 16), test::target_decode_pipeline(3, 1, 8, 64)},
                            {kDevice}, attention),
          std::nullopt};
}

// A Llama model: prefill of 16 and a one-token decode of batch 4 over 32 positions.
PreparedModels llama_models() {
  return {test::model_table({test::prefill_pipeline(0, 1, 16), test::decode_pipeline(1, 4, 32, 31)}, {kDevice},
                            attention_kind::DecoderOnlyPagedAttention{}),
          std::nullopt};
}

struct ToyEngine {
  std::shared_ptr<test::ToyBackend> toy = std::make_shared<test::ToyBackend>();
  PreparedModels models = toy_models();
  const char* qname = kSpecDecQname;
  llm_common::GeneratorConfig config;
  std::shared_ptr<HFCompatGenerator> engine;

  base::Result<void, GeneratorError> start(SchedulerConfig scheduler, std::uint64_t slots,
                                           std::uint64_t num_blocks = 4096) {
    toy->store.assign(num_blocks, -1);
    for (const PipelineInfo& p : models.models.begin()->second.pipelines) toy->pipelines[p.id] = p;
    config.model_qname = qname;
    engine = VL_TRY(assemble_engine(parts(nullptr, scheduler, slots, num_blocks)));
    return {};
  }

  EngineParts parts(const llm_common::GeneratorConfig* draft, std::optional<SchedulerConfig> scheduler,
                    std::uint64_t slots = 4, std::uint64_t num_blocks = 4096) {
    return {&models,
            num_blocks,
            *BufferPool::build(models.models, slots),
            test::toy_runner(toy),
            std::make_shared<const HfConfig>(*HfConfig::parse(R"({"max_position_embeddings": 2048})")),
            &config,
            draft,
            std::move(scheduler),
            test::kVocab};
  }
};

SchedulerConfig scheduler_config(std::optional<std::uint64_t> chunk = std::nullopt) {
  return {.npu_queue_limit = 2,
          .max_processing_samples = 64,
          .spare_blocks_ratio = 0.0F,
          .is_offline = false,
          .prefill_chunk_size = chunk};
}

// The last position of the reply's row whose logits are not all zero, and its argmax.
std::int32_t greedy_token(const ForwardReply& reply) {
  const auto v = reply.logits.view();
  std::int32_t token = -1;
  for (std::uint64_t p = 0; p < v.shape[1]; ++p) {
    for (std::uint64_t t = 0; t < v.shape[2]; ++t) {
      if (v.at({0, p, t}) > 0.5F) token = static_cast<std::int32_t>(t);
    }
  }
  return token;
}

template <class Payload>
Task<base::Result<typename ReplyOf<Payload>::type, GeneratorError>> ask(const RequestSender& requests,
                                                                        SampleMetadata sample, Payload payload) {
  auto pending = make_request(std::move(sample), RequestMetadata{}, std::move(payload));
  auto sending = requests.send(RequestMessage(std::move(pending.request)));
  auto sent = co_await std::move(sending);
  if (!sent) co_return base::unexpected(generator_error::EngineTerminated{});
  auto receiving = pending.reply.recv();
  auto reply = co_await std::move(receiving);
  if (!reply) co_return base::unexpected(generator_error::EngineTerminated{});
  co_return std::move(*reply);
}

struct CallerLog {
  std::mutex mutex;
  std::map<SampleId, std::vector<std::int32_t>> tokens;
  base::async::UnboundedSender<SampleId> done = base::async::unbounded_channel<SampleId>().first;
};

struct CallerStyle {
  // Held with the logits before the next request: once, twice or three times this by the
  // sample's id, so that other samples' passes run meanwhile.
  std::chrono::microseconds think{0};
  // Complete without giving the blocks back.
  bool keep_blocks = false;
};

// What a greedy sample task sends: the prefill, a decode per further token with the sample's
// blocks so far, and the complete with every block given back.
Task<Outcome> greedy_caller(SampleContext ctx, std::shared_ptr<CallerLog> log, CallerStyle style) {
  const SampleMetadata sample{ctx.id, WallTime::now(), ctx.params};
  std::vector<std::int32_t> out;
  auto first = ask(ctx.requests, sample, Prefill{ctx.prompt});
  auto reply = co_await std::move(first);
  if (!reply) co_return base::unexpected(reply.error());
  I32Matrix history = reply->kv_indices;
  out.push_back(greedy_token(*reply));
  for (std::uint64_t step = 1; step < ctx.params.max_tokens; ++step) {
    if (style.think.count() > 0) {
      auto pause = base::async::sleep_for(style.think * static_cast<std::int64_t>(1 + ctx.id % 3));
      co_await std::move(pause);
      // The logits held meanwhile are still this reply's: their buffers served no other pass.
      EXPECT_EQ(greedy_token(*reply), out.back());
    }
    reply = base::unexpected(generator_error::EngineTerminated{});
    auto next = ask(ctx.requests, sample, Decode{test::row({out.back()}), history, 0});
    reply = co_await std::move(next);
    if (!reply) co_return base::unexpected(reply.error());
    history.append_cols(reply->kv_indices);
    out.push_back(greedy_token(*reply));
  }
  reply = base::unexpected(generator_error::EngineTerminated{});
  RequestMetadata metadata;
  if (!style.keep_blocks) metadata.unused_kv_indices = history;
  auto completing = ctx.requests.send(RequestMessage(Complete{sample, std::move(metadata)}));
  auto completed = co_await std::move(completing);
  if (!completed) co_return base::unexpected(generator_error::EngineTerminated{});
  const std::lock_guard lock(log->mutex);
  log->tokens[ctx.id] = std::move(out);
  co_return Outcome();
}

// Reports the sample done however it ended, so that a failed engine fails the test instead
// of leaving it waiting.
Task<Outcome> reporting_caller(SampleContext ctx, std::shared_ptr<CallerLog> log, CallerStyle style) {
  const SampleId id = ctx.id;
  auto running = greedy_caller(std::move(ctx), log, style);
  Outcome outcome = co_await std::move(running);
  (void)log->done.send(id);
  co_return outcome;
}

SampleTask caller(std::shared_ptr<CallerLog> log, CallerStyle style = {}) {
  return [log, style](SampleContext ctx) { return reporting_caller(std::move(ctx), log, style); };
}

SamplingParams greedy(std::uint64_t max_tokens) {
  SamplingParams params;
  params.temperature = 0.0F;
  params.max_tokens = max_tokens;
  return params;
}

// Beam search of `width` beams, as the beam-layout model's groups take them.
SamplingParams beams(std::uint64_t max_tokens, std::int32_t width = 4) {
  SamplingParams params = greedy(max_tokens);
  params.use_beam_search = true;
  params.best_of = width;
  return params;
}

// Waits for `count` callers to report, drops the engine and joins its loop: its fault, if any.
Task<std::optional<std::string>> stop_after(ToyEngine& toy, base::async::Receiver<SampleId> finished,
                                            std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    auto receiving = finished.recv();
    auto one = co_await std::move(receiving);
    if (!one) break;
  }
  const base::async::JoinHandle<void> loop = toy.engine->loop();
  toy.engine.reset();
  auto joining = loop.join();
  auto ended = co_await std::move(joining);
  if (ended) co_return std::nullopt;
  co_return ended.error().message;
}

// The same once the callers' channel is closed here (each caller holds a sender of its own).
Task<std::optional<std::string>> close_and_stop(ToyEngine& toy, base::async::UnboundedSender<SampleId> done,
                                                base::async::Receiver<SampleId> finished, std::size_t count) {
  {
    const auto dropped = std::move(done);
  }
  return stop_after(toy, std::move(finished), count);
}

// Starts the callers, waits for them, drops the engine and joins its loop: its fault, if any.
Task<std::optional<std::string>> serve(ToyEngine& toy, std::vector<std::vector<std::int32_t>> prompts,
                                       std::uint64_t max_tokens, std::shared_ptr<CallerLog> log, CallerStyle style,
                                       std::vector<SampleId>& ids) {
  auto [done, finished] = base::async::unbounded_channel<SampleId>();
  log->done = done;
  for (auto& prompt : prompts) {
    auto id = toy.engine->run_sample(test::row(std::move(prompt)), greedy(max_tokens), caller(log, style));
    EXPECT_TRUE(id.has_value());
    if (id) ids.push_back(*id);
  }
  auto stopping = stop_after(toy, std::move(finished), ids.size());
  std::optional<std::string> fault = co_await std::move(stopping);
  log->done = base::async::unbounded_channel<SampleId>().first;
  co_return fault;
}

std::vector<std::vector<std::int32_t>> prompts(std::size_t count, std::size_t longest, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<std::vector<std::int32_t>> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::vector<std::int32_t> p(1 + i % longest);
    for (auto& t : p) t = static_cast<std::int32_t>(random() % test::kVocab);
    out.push_back(std::move(p));
  }
  return out;
}

void expect_twin_tokens(const CallerLog& log, const std::vector<std::vector<std::int32_t>>& given,
                        const std::vector<SampleId>& ids, std::uint64_t max_tokens) {
  ASSERT_EQ(log.tokens.size(), given.size());
  for (std::size_t i = 0; i < given.size(); ++i) {
    EXPECT_EQ(log.tokens.at(ids[i]), test::toy_greedy(given[i], max_tokens)) << "prompt of " << given[i].size();
  }
}

TEST(Engine, GreedyCallersWithChunkedPrefillMatchTheTwin) {
  base::async::Runtime runtime(2);
  ToyEngine toy;
  const auto given = prompts(32, 40, 7);
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    auto started = toy.start(scheduler_config(16), 8);
    EXPECT_TRUE(started.has_value());
    auto serving = serve(toy, given, 6, log, {}, ids);
    co_return co_await std::move(serving);
  }());
  // The loop ended normally: every block is back, or it would have stopped.
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(ids.front(), 1u);
  expect_twin_tokens(*log, given, ids, 6);
}

TEST(Engine, SlowConsumersNeverExhaustTheHostPool) {
  // Two host buffer sets for a queue limit of 2: callers that keep their logits a while hold
  // sets the queue accounting alone would count free.
  base::async::Runtime runtime(2);
  ToyEngine toy;
  const auto given = prompts(12, 12, 3);
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    auto started = toy.start(scheduler_config(), 2);
    EXPECT_TRUE(started.has_value());
    auto serving = serve(toy, given, 4, log, {std::chrono::milliseconds(2), false}, ids);
    co_return co_await std::move(serving);
  }());
  EXPECT_EQ(fault, std::nullopt);
  expect_twin_tokens(*log, given, ids, 4);
}

// A sample of `width` rows: its prefill's token and the next width - 1 tokens start the rows,
// which then decode together over the prompt's blocks (shared by the rows when
// `share_prompt`), each row with blocks of its own. The log holds the rows' tokens one after
// another.
Task<Outcome> rows_caller(SampleContext ctx, std::shared_ptr<CallerLog> log, std::uint64_t width,
                          bool share_prompt) {
  const SampleMetadata sample{ctx.id, WallTime::now(), ctx.params};
  auto first = ask(ctx.requests, sample, Prefill{ctx.prompt});
  auto reply = co_await std::move(first);
  if (!reply) co_return base::unexpected(reply.error());
  const I32Matrix prompt_blocks = reply->kv_indices;
  const std::int32_t start = greedy_token(*reply);
  std::vector<std::vector<std::int32_t>> rows(width);
  I32Matrix next(width, 1);
  I32Matrix history(width, prompt_blocks.cols());
  for (std::uint64_t r = 0; r < width; ++r) {
    rows[r].push_back((start + static_cast<std::int32_t>(r)) % static_cast<std::int32_t>(test::kVocab));
    next.at(r, 0) = rows[r].back();
    for (std::uint64_t c = 0; c < prompt_blocks.cols(); ++c) history.at(r, c) = prompt_blocks.at(0, c);
  }
  std::vector<std::int32_t> own;
  for (std::uint64_t step = 1; step < ctx.params.max_tokens; ++step) {
    reply = base::unexpected(generator_error::EngineTerminated{});
    auto asking = ask(ctx.requests, sample, Decode{next, history, share_prompt ? prompt_blocks.cols() : 0});
    reply = co_await std::move(asking);
    if (!reply) co_return base::unexpected(reply.error());
    history.append_cols(reply->kv_indices);
    for (const std::int32_t block : reply->kv_indices.values()) own.push_back(block);
    const auto v = reply->logits.view();
    EXPECT_EQ(v.shape[0], width);
    for (std::uint64_t r = 0; r < width; ++r) {
      std::int32_t token = -1;
      for (std::uint64_t t = 0; t < v.shape[2]; ++t) {
        if (v.at({r, 0, t}) > 0.5F) token = static_cast<std::int32_t>(t);
      }
      rows[r].push_back(token);
      next.at(r, 0) = token;
    }
  }
  reply = base::unexpected(generator_error::EngineTerminated{});
  std::vector<std::int32_t> unused = prompt_blocks.to_vector();
  unused.insert(unused.end(), own.begin(), own.end());
  RequestMetadata metadata;
  metadata.unused_kv_indices = test::row(std::move(unused));
  auto completing = ctx.requests.send(RequestMessage(Complete{sample, std::move(metadata)}));
  auto completed = co_await std::move(completing);
  if (!completed) co_return base::unexpected(generator_error::EngineTerminated{});
  std::vector<std::int32_t> out;
  for (const auto& row : rows) out.insert(out.end(), row.begin(), row.end());
  const std::lock_guard lock(log->mutex);
  log->tokens[ctx.id] = std::move(out);
  co_return Outcome();
}

Task<Outcome> reporting_rows_caller(SampleContext ctx, std::shared_ptr<CallerLog> log,
                                    base::async::UnboundedSender<SampleId> done, std::uint64_t width,
                                    bool share_prompt) {
  const SampleId id = ctx.id;
  auto running = rows_caller(std::move(ctx), std::move(log), width, share_prompt);
  Outcome outcome = co_await std::move(running);
  (void)done.send(id);
  co_return outcome;
}

SampleTask rows_task(std::shared_ptr<CallerLog> log, base::async::UnboundedSender<SampleId> done, std::uint64_t width,
                     bool share_prompt = false) {
  return [log, done, width, share_prompt](SampleContext ctx) {
    return reporting_rows_caller(std::move(ctx), log, done, width, share_prompt);
  };
}

// The twin's tokens of a rows_caller sample, its rows one after another.
std::vector<std::int32_t> rows_tokens(const std::vector<std::int32_t>& prompt, std::uint64_t width,
                                      std::uint64_t tokens) {
  const std::int32_t start = test::toy_greedy(prompt, 1).front();
  std::vector<std::int32_t> expected;
  for (std::uint64_t r = 0; r < width; ++r) {
    std::vector<std::int32_t> fed = prompt;
    const std::int32_t first = (start + static_cast<std::int32_t>(r)) % static_cast<std::int32_t>(test::kVocab);
    fed.push_back(first);
    expected.push_back(first);
    for (const std::int32_t t : test::toy_greedy(fed, tokens - 1)) expected.push_back(t);
  }
  return expected;
}

TEST(Engine, SeveralRowSamplesDecodeBesideSingleRowOnesOnLlama) {
  // Samples of 2, 1, 3 and 1 rows (and again): decode batches of 4 rows hold several samples,
  // each sample's rows next to each other.
  base::async::Runtime runtime(2);
  ToyEngine toy;
  toy.models = llama_models();
  toy.qname = kLlamaQname;
  const std::vector<std::uint64_t> widths{2, 1, 3, 1, 2, 1, 1};
  const auto given = prompts(widths.size(), 9, 11);
  constexpr std::uint64_t kTokens = 5;
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    auto started = toy.start(scheduler_config(), 4);
    EXPECT_TRUE(started.has_value());
    auto [done, finished] = base::async::unbounded_channel<SampleId>();
    for (std::size_t i = 0; i < widths.size(); ++i) {
      const std::uint64_t width = widths[i];
      auto id = toy.engine->run_sample(test::row(given[i]), greedy(kTokens), rows_task(log, done, width));
      EXPECT_TRUE(id.has_value());
      if (id) ids.push_back(*id);
    }
    auto stopping = close_and_stop(toy, std::move(done), std::move(finished), ids.size());
    co_return co_await std::move(stopping);
  }());
  // Every block came back, or the loop's end would have stopped it.
  EXPECT_EQ(fault, std::nullopt);
  ASSERT_EQ(log->tokens.size(), widths.size());
  for (std::size_t i = 0; i < widths.size(); ++i) {
    EXPECT_EQ(log->tokens.at(ids[i]), rows_tokens(given[i], widths[i], kTokens))
        << "sample of " << widths[i] << " rows";
  }
}

// A GPT-J model of the beam layout (four beams share their prompt's places): a prefill of 40,
// and decodes built for max_tokens 6 over (batch 8, attention 32) and (4, 40), and for 10 over
// (8, 48) and (4, 32). (8, 32) and (4, 32) cost the same, (8, 32) holds 26 prompt tokens.
PreparedModels beam_models() {
  const AttentionKind attention =
      attention_kind::DecoderOnlyPagedAttention{{.separate_shared_prompt_kv_indices_nbeam = 4}};
  return {test::model_table({test::prefill_pipeline(0, 1, 40), test::beam_decode_pipeline(1, 8, 32, 6, 4),
                             test::beam_decode_pipeline(2, 4, 40, 6, 4), test::beam_decode_pipeline(3, 8, 48, 10, 4),
                             test::beam_decode_pipeline(4, 4, 32, 10, 4)},
                            {kDevice}, attention),
          std::nullopt};
}

TEST(Engine, BeamSamplesOfMixedMaxTokensDecodeOnTheirOwnPipelines) {
  // Beam samples asking max_tokens 6 and 10 at once, with prompts of 1 to 27 tokens: each
  // decode batch runs on a pipeline built for its max_tokens that holds its prompt. Samples
  // whose max_tokens no pipeline takes, whose prompt the pipelines of theirs do not hold, or
  // that are no beam search of the layout's four beams, are refused in between, alone.
  base::async::Runtime runtime(2);
  ToyEngine toy;
  toy.models = beam_models();
  toy.qname = kGptjQname;
  const std::vector<std::uint64_t> max_tokens{6, 10, 6, 10, 10, 6, 6, 10};
  auto given = prompts(max_tokens.size(), 20, 17);
  given[2].resize(27, 3);
  given[3].resize(25, 4);
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  std::vector<std::string> refusals;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    auto started = toy.start(scheduler_config(), 4);
    EXPECT_TRUE(started.has_value()) << (started ? "" : started.error().display());
    auto [done, finished] = base::async::unbounded_channel<SampleId>();
    for (std::size_t i = 0; i < max_tokens.size(); ++i) {
      if (i == 4) {
        for (const auto& [params, length] :
             {std::pair{beams(7), 3}, std::pair{beams(6), 35}, std::pair{greedy(6), 3}, std::pair{beams(6, 2), 3}}) {
          auto refused = toy.engine->run_sample(test::row(std::vector<std::int32_t>(length, 2)), params,
                                                rows_task(log, done, 4, true));
          refusals.push_back(refused ? "accepted" : refused.error().display());
        }
      }
      auto id = toy.engine->run_sample(test::row(given[i]), beams(max_tokens[i]), rows_task(log, done, 4, true));
      EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().display());
      if (id) ids.push_back(*id);
    }
    auto stopping = close_and_stop(toy, std::move(done), std::move(finished), ids.size());
    co_return co_await std::move(stopping);
  }());
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(refusals,
            (std::vector<std::string>{
                "unsupported input: max_tokens (7) is not one the beam-layout decode pipelines were built for (6, 10)",
                "unsupported input: max_tokens (6) + prompt_len (35) is larger than the max sequence length (40) of "
                "the buckets.",
                "unsupported input: the beam-layout model decodes beam search of best_of 4 only, not greedy search or "
                "sampling with best_of 1",
                "unsupported input: the beam-layout model decodes beam search of best_of 4 only, not beam search "
                "with best_of 2"}));
  // The refused samples took no id.
  EXPECT_EQ(ids, (std::vector<SampleId>{1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(log->tokens.size(), max_tokens.size());
  for (std::size_t i = 0; i < max_tokens.size(); ++i) {
    EXPECT_EQ(log->tokens.at(ids[i]), rows_tokens(given[i], 4, max_tokens[i])) << "sample " << i;
  }
}

TEST(Engine, ChunkedPrefillOnTheBeamLayoutRefusesThePromptsItWouldChunk) {
  // The beam layout decodes one token a row: a chunk of a prompt has no pipeline to run on.
  base::async::Runtime runtime(2);
  ToyEngine toy;
  toy.models = beam_models();
  toy.qname = kGptjQname;
  const std::vector<std::int32_t> prompt(16, 5);
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  std::string refusal;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    EXPECT_TRUE(toy.start(scheduler_config(16), 4).has_value());
    // A batch's padded width is bound by the prefill pipeline, not by the chunk.
    EXPECT_EQ(toy.engine->limits().max_prompt_length, 40u);
    auto [done, finished] = base::async::unbounded_channel<SampleId>();
    auto refused =
        toy.engine->run_sample(test::row(std::vector<std::int32_t>(17, 5)), beams(6), rows_task(log, done, 4, true));
    refusal = refused ? "accepted" : refused.error().display();
    auto id = toy.engine->run_sample(test::row(prompt), beams(6), rows_task(log, done, 4, true));
    EXPECT_TRUE(id.has_value());
    if (id) ids.push_back(*id);
    auto stopping = close_and_stop(toy, std::move(done), std::move(finished), ids.size());
    co_return co_await std::move(stopping);
  }());
  EXPECT_EQ(fault, std::nullopt);
  EXPECT_EQ(refusal, "unsupported input: sample sequence too long - max: 16, received: 17");
  ASSERT_EQ(ids, std::vector<SampleId>{1});
  EXPECT_EQ(log->tokens.at(1), rows_tokens(prompt, 4, 6));
}

// The Llama model with a plain decode pipeline whose bucket claims room for 12 new tokens over
// 20 cached ones, though its input_ids hold one token a row.
PreparedModels wide_bucket_llama_models() {
  PreparedModels models = llama_models();
  models.models.begin()->second.pipelines.push_back(test::decode_pipeline(2, 1, 32, 20));
  return models;
}

// The draft-target model without its chunk bucket after 24 cached tokens.
PreparedModels short_chunk_models() {
  PreparedModels models = toy_models();
  std::vector<PipelineInfo>& pipelines = models.models.begin()->second.pipelines;
  pipelines.pop_back();
  return models;
}

TEST(Engine, SamplesThePipelinesCannotServeAreRefused) {
  // A sample the scheduler would find no pipeline for, and stop for every caller, is refused;
  // the engine serves the next one.
  struct Case {
    const char* name;
    PreparedModels models;
    const char* qname;
    std::optional<std::uint64_t> chunk;
    // The refused sample's prompt length and max_tokens, its refusal, and those of the served one.
    std::uint64_t refused_prompt;
    std::uint64_t refused_max_tokens;
    std::string refusal;
    std::uint64_t prompt;
    std::uint64_t max_tokens;
  };
  const auto too_long = [](std::uint64_t served) {
    return fmt::format("unsupported input: sample sequence too long - max: {}, received: {}", served, served + 1);
  };
  const Case cases[] = {
      // Chunked prefill without a pipeline with a cache for a later chunk: only the first chunk.
      {"one-token decodes", llama_models(), kLlamaQname, 8, 9, 4, too_long(8), 8, 4},
      // The plain layout takes one token a row whatever its bucket says: still only the first chunk
      // (the served sample stops at its prefill's token, as the toy backend reads no such bucket).
      {"one-token decodes of a wide bucket", wide_bucket_llama_models(), kLlamaQname, 8, 9, 4, too_long(8), 8, 1},
      // The first chunk is longer than the prefill pipeline.
      {"chunk above the prefill", toy_models(), kSpecDecQname, 32, 17, 4, too_long(16), 16, 4},
      // 16 tokens, then 8 more on the bucket of 16 cached ones, then none holds 24.
      {"chunks up to 24", short_chunk_models(), kSpecDecQname, 16, 25, 4, too_long(24), 24, 4},
      // The chunk bucket of 8 tokens over 64 cached ones makes the max sequence length 72, but a
      // one-token decode fits only a pipeline whose cache holds its cached tokens: 64 + 1.
      {"decodes past the largest cache", toy_models(), kSpecDecQname, std::nullopt, 16, 55,
       "unsupported input: max_tokens (55) + prompt_len (16) is larger than the max sequence length (65) of the "
       "buckets.",
       16, 49},
  };
  for (const Case& c : cases) {
    base::async::Runtime runtime(2);
    ToyEngine toy;
    toy.models = c.models;
    toy.qname = c.qname;
    const std::vector<std::int32_t> prompt = prompts(c.prompt, c.prompt, 5).back();
    auto log = std::make_shared<CallerLog>();
    std::vector<SampleId> ids;
    std::string refusal;
    const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
      EXPECT_TRUE(toy.start(scheduler_config(c.chunk), 4).has_value());
      auto [done, finished] = base::async::unbounded_channel<SampleId>();
      log->done = done;
      auto refused = toy.engine->run_sample(test::row(std::vector<std::int32_t>(c.refused_prompt, 5)),
                                            greedy(c.refused_max_tokens), caller(log));
      refusal = refused ? "accepted" : refused.error().display();
      auto id = toy.engine->run_sample(test::row(prompt), greedy(c.max_tokens), caller(log));
      EXPECT_TRUE(id.has_value());
      if (id) ids.push_back(*id);
      auto stopping = close_and_stop(toy, std::move(done), std::move(finished), ids.size());
      co_return co_await std::move(stopping);
    }());
    EXPECT_EQ(fault, std::nullopt) << c.name;
    EXPECT_EQ(refusal, c.refusal) << c.name;
    ASSERT_EQ(ids, std::vector<SampleId>{1}) << c.name;
    EXPECT_EQ(log->tokens.at(1), test::toy_greedy(prompt, c.max_tokens)) << c.name;
  }
}

TEST(Engine, BlocksStillHeldAtTheEndStopTheLoopOnce) {
  base::async::Runtime runtime(2);
  ToyEngine toy;
  const test::RecordedEvents events;
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    auto started = toy.start(scheduler_config(), 4);
    EXPECT_TRUE(started.has_value());
    auto serving = serve(toy, {{1, 2, 3}}, 2, log, {std::chrono::microseconds(0), true}, ids);
    co_return co_await std::move(serving);
  }());
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->substr(0, fault->find('\n')), "4 blocks are not reclaimed");
  std::size_t terminated = 0;
  for (const std::string& line : events.lines()) {
    terminated +=
        line.find("Velmora LLM Engine terminated - pending/subsequent requests will fail") != std::string::npos;
  }
  EXPECT_EQ(terminated, 1u);
}

TEST(Engine, RefusalsReachTheirCallerOnly) {
  base::async::Runtime runtime(2);
  ToyEngine toy;
  base::async::block_on(runtime, [&]() -> Task<void> {
    auto started = toy.start(scheduler_config(), 4);
    EXPECT_TRUE(started.has_value());
    auto log = std::make_shared<CallerLog>();
    const auto refused = [&](I32Matrix prompt, SamplingParams params) {
      auto id = toy.engine->run_sample(std::move(prompt), params, caller(log));
      return id ? std::string("accepted") : id.error().display();
    };
    SamplingParams best_of = greedy(2);
    best_of.best_of = 0;
    SamplingParams top_p = greedy(2);
    top_p.temperature = 1.0F;
    top_p.top_p = 0.0F;
    EXPECT_EQ(refused(test::row({1}), best_of), "unsupported input: best_of must be at least 1 but got 0");
    EXPECT_EQ(refused(test::row({1}), top_p), "unsupported input: top_p must be above 0 for random sampling but got 0");
    EXPECT_EQ(refused(test::row(std::vector<std::int32_t>(17, 1)), greedy(2)),
              "unsupported input: sample sequence too long - max: 16, received: 17");
    EXPECT_EQ(refused(test::row(std::vector<std::int32_t>(16, 1)), greedy(57)),
              "unsupported input: max_tokens (57) + prompt_len (16) is larger than the max sequence length (72) of the "
              "buckets.");
    // The engine serves the next request, which takes the first id.
    auto [done, finished] = base::async::unbounded_channel<SampleId>();
    log->done = done;
    auto id = toy.engine->run_sample(test::row({1, 2}), greedy(2), caller(log));
    EXPECT_EQ(id.value(), 1u);
    auto receiving = finished.recv();
    auto served = co_await std::move(receiving);
    EXPECT_EQ(served, std::optional<SampleId>(1));
    log->done = base::async::unbounded_channel<SampleId>().first;
    const base::async::JoinHandle<void> loop = toy.engine->loop();
    toy.engine.reset();
    auto joining = loop.join();
    auto ended = co_await std::move(joining);
    EXPECT_TRUE(ended.has_value());
  }());

  // A draft model without num_speculative_tokens is refused at construction.
  base::async::block_on(runtime, [&]() -> Task<void> {
    ToyEngine drafted;
    llm_common::GeneratorConfig draft;
    drafted.config.model_qname = kSpecDecQname;
    auto engine = assemble_engine(drafted.parts(&draft, scheduler_config()));
    EXPECT_EQ(engine.error().display(),
              "invalid configuration: a draft model needs num_speculative_tokens in the target's generator "
              "configuration");

    // So is an engine without a scheduler configuration.
    ToyEngine unscheduled;
    unscheduled.config.model_qname = kSpecDecQname;
    EXPECT_EQ(assemble_engine(unscheduled.parts(nullptr, std::nullopt)).error().display(),
              "invalid configuration: scheduler config must exist");
    co_return;
  }());
}

// The model kind and the offline scenario are judged before the draft: a model no policy serves,
// or speculative decoding offline, is refused as such, with a draft lacking
// num_speculative_tokens too.
TEST(Engine, KindAndOfflineRefusalsComeBeforeTheDraftCheck) {
  base::async::Runtime runtime(1);
  struct Case {
    const char* qname;
    bool offline;
    const char* refusal;
  };
  const Case cases[] = {
      {kSpecDecQname, true, "internal error: Spec dec is not supported for offline scenario fow now"},
      {"velmora_llm_models.unknown.Model", false, "internal error: unsupported model"},
      {kSpecDecQname, false,
       "invalid configuration: a draft model needs num_speculative_tokens in the target's generator configuration"},
  };
  for (const Case& c : cases) {
    base::async::block_on(runtime, [&]() -> Task<void> {
      ToyEngine drafted;
      llm_common::GeneratorConfig draft;
      drafted.config.model_qname = c.qname;
      SchedulerConfig scheduler = scheduler_config();
      scheduler.is_offline = c.offline;
      auto engine = assemble_engine(drafted.parts(&draft, scheduler));
      EXPECT_FALSE(engine.has_value()) << c.qname;
      if (!engine) EXPECT_EQ(engine.error().display(), c.refusal) << c.qname;
      co_return;
    }());
  }
}

TEST(Engine, AbortTableKeepsTheLaterStreamsFlag) {
  base::async::Runtime runtime(1);
  ToyEngine toy;
  base::async::block_on(runtime, [&]() -> Task<void> {
    auto started = toy.start(scheduler_config(), 4);
    EXPECT_TRUE(started.has_value());
    HFCompatGenerator& engine = *toy.engine;
    const auto first = engine.register_stream("r");
    const auto second = engine.register_stream("r");
    // The first stream ends: the entry is the second's and stays.
    engine.end_stream("r", first);
    EXPECT_EQ(engine.abortable_requests(), 1u);
    engine.abort_request("r");
    EXPECT_TRUE(second->load());
    EXPECT_FALSE(first->load());
    EXPECT_EQ(engine.abortable_requests(), 0u);
    engine.abort_request("unknown");
    // A dropped stream removes its own entry.
    const auto third = engine.register_stream("s");
    engine.end_stream("s", third);
    EXPECT_EQ(engine.abortable_requests(), 0u);
    toy.engine.reset();
    co_return;
  }());
}

TEST(Engine, DroppingTheRuntimeMidGenerationEndsEveryCaller) {
  // The runtime goes while callers wait for their answers and the loop answers them, with the
  // engine still there or dropped just before: every task ends at its await, none is left
  // waiting for a wake-up, and nothing reports a fault, since none unwound a task. (With the
  // engine gone, the callers' requests are the channel's last senders: as the aborted callers
  // let go of them, the loop finds the channel closed, with their blocks still held. With slow
  // passes, the runtime goes while passes are under way, which its going aborts.)
  for (const auto& [engine_first, pace] :
       {std::pair{false, 200}, std::pair{true, 200}, std::pair{false, 10'000}, std::pair{true, 10'000}}) {
    SCOPED_TRACE(fmt::format("{}, passes of {} us", engine_first ? "engine dropped first" : "engine kept", pace));
    ToyEngine toy;
    toy.toy->pace = std::chrono::microseconds(pace);
    auto log = std::make_shared<CallerLog>();
    const test::RecordedEvents events;
    {
      base::async::Runtime runtime(4);
      base::async::block_on(runtime, [&]() -> Task<void> {
        auto started = toy.start(scheduler_config(), 4);
        EXPECT_TRUE(started.has_value());
        for (auto& prompt : prompts(8, 12, 5)) {
          auto id = toy.engine->run_sample(test::row(std::move(prompt)), greedy(50), caller(log));
          EXPECT_TRUE(id.has_value());
        }
        for (;;) {
          {
            const std::lock_guard lock(toy.toy->mutex);
            if (toy.toy->passes >= 24) break;
          }
          auto pause = base::async::sleep_for(std::chrono::milliseconds(1));
          co_await std::move(pause);
        }
        if (engine_first) toy.engine.reset();
      }());
    }
    const std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->tokens.empty());
    // (Answers the loop gave aborted callers are reported as undelivered, which is no fault.)
    for (const std::string& line : events.lines()) {
      EXPECT_EQ(line.find("Engine terminated"), std::string::npos) << line;
      EXPECT_EQ(line.find("panicked"), std::string::npos) << line;
    }
  }
}

TEST(Engine, EveryIterationOfTheLoopAndEverySubmissionIsATraceSpan) {
  base::async::Runtime runtime(2);
  ToyEngine toy;
  std::optional<test::RecordedEvents> recorded(std::in_place);
  const base::log::LevelFilter level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Info);
  auto log = std::make_shared<CallerLog>();
  std::vector<SampleId> ids;
  const auto fault = base::async::block_on(runtime, [&]() -> Task<std::optional<std::string>> {
    EXPECT_TRUE(toy.start(scheduler_config(), 4).has_value());
    auto serving = serve(toy, {{1, 2, 3}}, 4, log, {}, ids);
    co_return co_await std::move(serving);
  }());
  base::log::set_max_level(level);
  const std::vector<std::string> spans = recorded->spans();
  recorded.reset();
  EXPECT_EQ(fault, std::nullopt);
  // A prefill and three decodes: one iteration at least for each.
  const auto iterations = std::ranges::count(spans,
                                             "telemetry_core scheduler_iteration Generator 90100 "
                                             "scheduler_iteration");
  EXPECT_GE(iterations, 4);
  EXPECT_EQ(std::ranges::count(spans, "telemetry_scheduler run_sample HFCompatGenerator::run_sample Generator"), 1);
}

TEST(Engine, AnAbortedIdleLoopReportsNothingAndLaterRequestsFailAtOnce) {
  base::async::Runtime runtime(2);
  ToyEngine toy;
  const test::RecordedEvents events;
  const bool joined = base::async::block_on(runtime, [&]() -> Task<bool> {
    EXPECT_TRUE(toy.start(scheduler_config(), 4).has_value());
    toy.engine->loop().abort();
    auto joining = toy.engine->loop().join();
    co_return static_cast<bool>(co_await std::move(joining));
  }());
  EXPECT_FALSE(joined);
  for (const std::string& line : events.lines()) EXPECT_EQ(line.find("ERROR"), std::string::npos) << line;
  EXPECT_FALSE(toy.engine->is_alive());
  const auto refused = toy.engine->check_sample(I32Matrix(1, 2, {1, 2}), SamplingParams{.max_tokens = 4});
  ASSERT_FALSE(refused);
  EXPECT_TRUE(std::holds_alternative<generator_error::EngineTerminated>(refused.error()));
}

TEST(Engine, TwoEnginesInOneProcessServeIndependently) {
  base::async::Runtime runtime(2);
  ToyEngine a;
  ToyEngine b;
  const auto given = prompts(4, 20, 11);
  auto log_a = std::make_shared<CallerLog>();
  auto log_b = std::make_shared<CallerLog>();
  std::vector<SampleId> ids_a;
  std::vector<SampleId> ids_b;
  base::async::block_on(runtime, [&]() -> Task<void> {
    EXPECT_TRUE(a.start(scheduler_config(), 4).has_value());
    EXPECT_TRUE(b.start(scheduler_config(8), 4).has_value());
    auto serving_a = serve(a, given, 5, log_a, {}, ids_a);
    auto serving_b = serve(b, given, 5, log_b, {}, ids_b);
    EXPECT_EQ(co_await std::move(serving_a), std::nullopt);
    EXPECT_EQ(co_await std::move(serving_b), std::nullopt);
  }());
  EXPECT_EQ(ids_a, ids_b);
  expect_twin_tokens(*log_a, given, ids_a, 5);
  expect_twin_tokens(*log_b, given, ids_b, 5);
}

}  // namespace
}  // namespace generator
