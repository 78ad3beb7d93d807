// A BERT engine assembled over the mock backend, with encoder samples submitted as the Python
// face submits them: one submission per sample.
#include <gtest/gtest.h>

#include "base/async/runtime.h"
#include "generator/backend/mock/mock_backend.h"
#include "generator/frontend/bert_submission.h"
#include "generator/scheduler/engine_assembly.h"
#include "generator/tests/backend_fixtures.h"

namespace generator {
namespace {

// What a caller saw: its rows and the filler mark of its last row, or its error. Each caller
// drops its rows at once, as a slow one would after reading them.
struct Seen {
  // Stays empty on success; on failure the other fields keep their zero defaults.
  std::string error;
  std::uint64_t rows = 0;
  std::uint64_t hidden = 0;
  float mark = 0.0F;
};

// Takes both arguments by value, so the coroutine owns them while it is suspended and may outlive
// the code that spawned it.
base::async::Task<Seen> caller(std::shared_ptr<HFCompatGenerator> engine, BertForward sample) {
  auto submitting = submit_bert_forward(std::move(engine), std::move(sample));
  base::Result<BertReply, GeneratorError> reply = co_await std::move(submitting);
  if (!reply) co_return Seen{reply.error().display()};
  const auto rows = reply->view();
  // The counts and the mark are copied out while `reply` still backs the view. With zero rows
  // there is no last row to index, so the mark falls back to 0.
  co_return Seen{
      {}, rows.shape[0], rows.shape[1], rows.shape[0] == 0 ? 0.0F : rows.at({rows.shape[0] - 1, kMockFillerToken})};
}

// Shared by the pipeline's output shape and the engine parts, which have to agree on the row
// width.
constexpr std::uint64_t kHidden = 48;

// The encoder pipeline "bert-kv0-b1-attn<width>": one output row of kHidden values per token.
Pipeline bert_pipeline(std::uint64_t width) {
  return test::PipelineBuilder(fmt::format("bert-kv0-b1-attn{}", width), test::kCard)
      .input({"input_ids", {1, width}})
      .input({"token_type_ids", {1, width}})
      .input({"attention_mask", {1, width, width}, DType::Bool})
      .input({"position_ids", {1, width}})
      .output({"logits", {1, width, kHidden}, DType::F32})
      .build();
}

// One engine with all it depends on. Members are destroyed in reverse order, so the engine goes
// before the backend and `config`, to which it was given pointers, and the runtime goes last.
struct BertEngine {
  base::async::Runtime runtime{2};
  MockBackend mock;
  HfConfig hf = test::hf_config(1);
  llm_common::GeneratorConfig config = test::generator_config(test::kBert);
  std::vector<Pipeline> pipelines;
  std::optional<Backend> backend;
  std::shared_ptr<HFCompatGenerator> engine;

  // Fatal failures when the backend cannot be built.
  void start(bool offline) {
    // The widest bucket bounds a sample's length: up to 8 tokens fit, 9 do not.
    pipelines.push_back(bert_pipeline(8));
    pipelines.push_back(bert_pipeline(4));
    auto built = test::build_backend(mock, pipelines, hf, config);
    ASSERT_TRUE(built) << built.error().display();
    backend.emplace(std::move(*built));
    // `parts` takes a raw pointer to the models inside this object; the `backend` member keeps its
    // own reference after start() returns.
    const std::shared_ptr<const PreparedBackend> prepared = backend->prepared;
    EngineParts parts{&prepared->models,
                      prepared->num_blocks,
                      std::move(backend->host_pool),
                      backend_forward(prepared),
                      std::make_shared<const HfConfig>(hf),
                      &config,
                      nullptr,
                      SchedulerConfig{.npu_queue_limit = 2, .max_processing_samples = 8, .is_offline = offline},
                      kHidden};
    // Assembly runs inside a task on the rig's runtime. The std::move within decltype is not
    // evaluated, so `parts` is consumed once, by the co_return.
    auto assembled =
        base::async::block_on(runtime, [&]() -> base::async::Task<decltype(assemble_engine(std::move(parts)))> {
          co_return assemble_engine(std::move(parts));
        }());
    ASSERT_TRUE(assembled) << assembled.error().display();
    engine = std::move(*assembled);
  }

  // The text of the fault that stopped the scheduler loop.
  std::string loop_fault() {
    return base::async::block_on(runtime, [&]() -> base::async::Task<std::string> {
      auto joined = co_await engine->loop().join();
      co_return joined ? std::string("none") : joined.error().message;
    }());
  }

  // The samples submitted at once; their results in order.
  std::vector<Seen> submit(std::vector<BertForward> samples) {
    return base::async::block_on(runtime, [&]() -> base::async::Task<std::vector<Seen>> {
      std::vector<base::async::JoinHandle<Seen>> running;
      // All callers are spawned before the first join, so their samples can be in flight together.
      // Joining in the same order keeps result i matched to sample i, whichever finishes first.
      for (BertForward& sample : samples)
        running.push_back(base::async::spawn(runtime, caller(engine, std::move(sample))));
      std::vector<Seen> out;
      for (auto& handle : running) {
        auto joined = co_await handle.join();
        out.push_back(std::move(*joined));
      }
      co_return out;
    }());
  }
};

// `types` of 0 means as many token types as ids; sample_of(4, 3) builds the mismatched sample.
BertForward sample_of(std::uint64_t len, std::uint64_t types = 0) {
  return {std::vector<std::int32_t>(len, 3), std::vector<std::int32_t>(types == 0 ? len : types, 0)};
}

TEST(BertEngine, AnswersEverySampleWithOneRowPerTokenAndRefusesOnlyTheBadOnes) {
  // A new rig for each mode, so the offline run inherits nothing from the online one.
  for (const bool offline : {false, true}) {
    BertEngine rig;
    ASSERT_NO_FATAL_FAILURE(rig.start(offline));
    // Good and bad samples are mixed in one batch, so a refusal that spilled over to its
    // neighbours would show. Lengths 3, 8 and 1 are valid; the others are too long, mismatched and
    // empty.
    const std::vector<Seen> seen =
        rig.submit({sample_of(3), sample_of(9), sample_of(8), sample_of(4, 3), sample_of(1), sample_of(0)});
    ASSERT_EQ(seen.size(), 6U);
    ASSERT_TRUE(rig.engine->is_alive()) << rig.loop_fault();
    // Expected rows by sample index; the loop reads only entries 0, 2 and 4, the accepted samples.
    const std::uint64_t rows[] = {3, 0, 8, 0, 1};
    for (const std::size_t ok : {0U, 2U, 4U}) {
      EXPECT_EQ(seen[ok].error, "") << offline << ok;
      EXPECT_EQ(seen[ok].rows, rows[ok]) << offline << ok;
      EXPECT_EQ(seen[ok].hidden, kHidden);
      EXPECT_EQ(seen[ok].mark, 1.0F);
    }
    EXPECT_EQ(seen[5].error, "unsupported input: a BERT sample needs at least one token");
    EXPECT_EQ(seen[1].error, "unsupported input: Cannot find pipeline bucket for BERT request of size 9");
    EXPECT_EQ(seen[3].error,
              "unsupported input: invalid sample - input_ids([4]) and token_type_ids([3]) should have same shape");
    // The engine must still serve after three refusals. Five tokens are too many for the bucket of
    // 4 and need the one of 8, yet five rows come back, not eight.
    const std::vector<Seen> next = rig.submit({sample_of(5)});
    EXPECT_EQ(next[0].rows, 5U);
  }
}

}  // namespace
}  // namespace generator
