/*
 * Checks token selection from the raw random word up to a whole sampling run. The draw tests feed
 * chosen words or seeded ones into draw_token, and the seed they set outlives a call, so tests
 * that set it put the system's seeds back. The remaining tests cover the log-probability lists,
 * the block rows handed back when a run completes, and which parameters the draft sampler accepts.
 */
#include <gtest/gtest.h>

#include <array>
#include <bit>
#include <cmath>
#include <vector>

#include "base/testing/panic_message.h"
#include "generator/frontend/top_logprobs.h"
#include "generator/frontend/v1/greedy_search.h"
#include "generator/frontend/v1/sampling_rng.h"
#include "generator/frontend/v1/weighted_draw.h"
#include "generator/frontend/v2/sampler/draft_sampler.h"
#include "generator/tests/frontend_runs.h"

namespace generator {
namespace {

// The word whose 23 high bits make the uniform value `u` (a multiple of 2^-23).
std::uint32_t word_of(float u) { return static_cast<std::uint32_t>(std::ldexp(u, 23)) << 9; }

// Draws one token and reports a failed draw as a test failure with its error text. The -1 it then
// returns is no valid index, so a caller must not use it unchecked to index an array.
std::int32_t drawn(const std::vector<float>& probabilities, std::uint32_t word) {
  auto token = draw_token(probabilities, word);
  EXPECT_TRUE(token.has_value()) << token.error().display();
  return token.value_or(-1);
}

TEST(RandomSampling, DrawSplitsAtTheRunningSums) {
  EXPECT_EQ(unit_float_of(word_of(0.5F)), 0.5F);
  EXPECT_EQ(unit_float_of(0xffffffffU), 1.0F - std::ldexp(1.0F, -23));
  EXPECT_EQ(drawn({0.5F, 0.5F}, 0), 0);
  // word_of(0.5) is 2^31. One less clears the top bit, so the 23 high bits give 0.5 - 2^-23 and
  // token 0 is drawn; a value exactly on the running sum belongs to the next token.
  EXPECT_EQ(drawn({0.5F, 0.5F}, word_of(0.5F) - 1), 0);
  EXPECT_EQ(drawn({0.5F, 0.5F}, word_of(0.5F)), 1);
  EXPECT_EQ(drawn({0.5F, 0.5F}, 0xffffffffU), 1);
  for (const std::uint32_t word : {0U, word_of(0.25F), word_of(0.75F), 0xffffffffU}) {
    // A token of zero weight must not be drawn at either end. Word 0 gives 0.0, which equals the
    // running sum after token 0 and still has to move past it, and the largest word must stop
    // before the trailing zero.
    EXPECT_EQ(drawn({0.0F, 1.0F, 0.0F}, word), 1);
    // One finite logit left by the processors: the softmax gives [0, 0, 1].
    EXPECT_EQ(drawn({0.0F, 0.0F, 1.0F}, word), 2);
  }
}

TEST(RandomSampling, RowsThatCannotBeDrawnFromAreErrors) {
  const float nan = std::nanf("");
  const float inf = INFINITY;
  struct Case {
    std::vector<float> row;
    const char* message;
  };
  // Each kind of bad row has its own message. An infinite weight passes the check of single
  // weights and is refused for the total instead, unlike NaN or a negative one.
  const std::vector<Case> cases{
      {{}, "internal error: Could not sample a token: No weights provided in distribution"},
      // The softmax of a row of -inf, as a top-p of 0 without the kept token would leave it.
      {{nan, nan}, "internal error: Could not sample a token: A weight is invalid in distribution"},
      {{0.5F, -0.1F}, "internal error: Could not sample a token: A weight is invalid in distribution"},
      {{0.0F, 0.0F}, "internal error: Could not sample a token: All weights are zero in distribution"},
      {{inf, 1.0F}, "internal error: Could not sample a token: The total weight of the distribution is infinite"},
  };
  for (const Case& c : cases) {
    auto token = draw_token(c.row, 0);
    ASSERT_FALSE(token.has_value());
    EXPECT_EQ(token.error().display(), c.message);
  }
}

// 10^5 seeded draws over five tokens: Pearson's chi-square with 4 degrees of freedom stays
// below 18.47, its 0.999 quantile.
TEST(RandomSampling, SeededDrawsFitTheirProbabilities) {
  const std::vector<float> probabilities{0.05F, 0.1F, 0.2F, 0.3F, 0.35F};
  set_sampling_seed(12345);
  std::array<double, 5> counts{};
  constexpr int kDraws = 100000;
  // The bounds-checked at() matters here: a failed draw returns -1, which becomes a huge index and
  // throws instead of writing outside the counts.
  for (int i = 0; i < kDraws; ++i) ++counts.at(static_cast<std::size_t>(drawn(probabilities, next_sampling_word())));
  // Without this, draws made later in the same process would continue the seeded stream.
  set_sampling_seed(std::nullopt);
  double chi_square = 0;
  for (std::size_t t = 0; t < counts.size(); ++t) {
    const double expected = kDraws * static_cast<double>(probabilities[t]);
    // Token 0 is expected 100000 * 0.05 = 5000 times, so a count of 5100 would add 100 * 100 /
    // 5000 = 2 to the sum.
    chi_square += (counts[t] - expected) * (counts[t] - expected) / expected;
  }
  EXPECT_LT(chi_square, 18.47);
}

TEST(RandomSampling, TheSameSeedGivesTheSameWords) {
  // Each call sets the seed again before drawing, so equal seeds restart the stream. The last call
  // below passes nullopt, which also leaves the generator unseeded for later tests.
  const auto words = [](std::optional<std::uint64_t> seed) {
    set_sampling_seed(seed);
    std::vector<std::uint32_t> out;
    for (int i = 0; i < 40; ++i) out.push_back(next_sampling_word());
    return out;
  };
  const std::vector<std::uint32_t> first = words(7);
  EXPECT_EQ(words(7), first);
  EXPECT_NE(words(8), first);
  // Back on the system's seeds, two threads' streams are not the seeded one.
  EXPECT_NE(words(std::nullopt), first);
}

TEST(TopLogprobs, MostProbableFirstThenTheChosenToken) {
  const std::vector<float> p{0.1F, 0.3F, 0.3F, 0.05F, 0.25F};
  using L = PositionLogprobs;
  const auto ln = [](float x) { return std::log(x); };
  // Tokens 1 and 2 tie at 0.3 and the lower index comes first. The chosen token is appended only
  // if the top entries lack it: token 1 is not repeated here, while token 3 in the next case
  // follows as a second entry. Asking for 9 of 5 tokens gives 5.
  EXPECT_EQ(top_logprobs(p, 2, 1), (L{{1, ln(0.3F)}, {2, ln(0.3F)}}));
  EXPECT_EQ(top_logprobs(p, 1, 3), (L{{1, ln(0.3F)}, {3, ln(0.05F)}}));
  EXPECT_EQ(top_logprobs(p, 0, 4), (L{{4, ln(0.25F)}}));
  EXPECT_EQ(top_logprobs(p, 3, 0), (L{{1, ln(0.3F)}, {2, ln(0.3F)}, {4, ln(0.25F)}, {0, ln(0.1F)}}));
  EXPECT_EQ(top_logprobs(p, 9, 0).size(), 5U);
}

// A prefill that answers a one-row prompt with two rows of blocks: random sampling gives back
// the first row when it completes and ends normally, greedy search stops on it.
TEST(RandomSampling, CompletesWithTheFirstRowOfItsBlocks) {
  for (const bool sampled : {true, false}) {
    std::vector<std::int32_t> released;
    const auto serve = [&](RequestReceiver& inbox, RequestSender) -> base::async::Task<void> {
      for (;;) {
        auto receiving = inbox.recv();
        std::optional<RequestMessage> message = co_await std::move(receiving);
        if (!message) co_return;
        if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
          (void)std::move(prefill->output)
              .send(test::host_logits_reply({0.0F, 5.0F, 0.0F}, 1, 3,
                                            I32Matrix(2, 2, std::vector<std::int32_t>{1, 2, 3, 4})));
        } else if (auto* done = std::get_if<Complete>(&*message)) {
          // Keeps the blocks that the finished sample hands back, for the check after the run.
          released = done->request_metadata.unused_kv_indices.to_vector();
          co_return;
        }
      }
    };
    auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
    SamplingParams params = test::greedy_params(1);
    if (sampled) params.temperature = 1.0F;
    // Wrapped in a lambda so that the greedy case can run it under panic_message, while the
    // sampled case calls it directly.
    const auto run = [&] {
      const auto result = test::run_against_scheduler(1, serve, [&](RequestSender requests) {
        StrategyInputs inputs = test::collected_sample(std::move(requests), params, {}, {5, 2}, collected);
        return sampled ? random_sampling(std::move(inputs), {}) : greedy_search(std::move(inputs));
      });
      EXPECT_TRUE(result.has_value());
    };
    if (sampled) {
      run();
      // The reply's blocks are the rows {1, 2} and {3, 4}, and only the first row comes back. The
      // drawn token is not checked, so the test needs no seed.
      EXPECT_EQ(released, (std::vector<std::int32_t>{1, 2}));
      const auto out = outputs.try_recv();
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->finish_reason, FinishReason::Length);
    } else {
      EXPECT_EQ(base::testing::panic_message(run), "assertion `left == right` failed\n  left: 2\n right: 1");
    }
  }
}

TEST(DraftSampler, OnlyGreedyParametersMakeASampler) {
  SamplingParams params;
  params.temperature = 0.0F;
  const auto greedy = sampler_from_params(params);
  ASSERT_TRUE(greedy);
  const std::vector<float> logits{0.5F, 2.0F, 2.0F, -1.0F};
  // Tokens 1 and 2 share the largest logit, 2.0, and the first of them is taken.
  EXPECT_EQ(greedy->sample(ArrayView<const float, 1>{logits.data(), {4}, {1}}), 1U);
  // Even a temperature just above zero is refused, not rounded down to greedy.
  params.temperature = 0.00002F;
  const auto warm = sampler_from_params(params);
  ASSERT_FALSE(warm);
  EXPECT_EQ(warm.error().display(),
            "unsupported input: not yet implemented: Currently only greedy sampling is supported, got: SamplingParams "
            "{ num: 1, best_of: 1, repetition_penalty: 1.0, temperature: 2e-5, top_p: 1.0, top_k: None, min_p: 0.0, "
            "use_beam_search: false, length_penalty: 1.0, early_stopping: False, max_tokens: 0, min_tokens: 0, "
            "logprobs: None }");
  // NaN compares false with every number, so it must not slip through as a zero temperature.
  params.temperature = std::nanf("");
  EXPECT_FALSE(sampler_from_params(params));
  // The temperature goes back to zero first, so that beam search alone causes the refusal.
  params.temperature = 0.0F;
  params.use_beam_search = true;
  EXPECT_FALSE(sampler_from_params(params));
}

}  // namespace
}  // namespace generator
