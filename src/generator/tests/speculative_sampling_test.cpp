/*
 * Checks the accept, reject and extra-token rules of speculative sampling on small hand-made
 * distributions. A case is written as probabilities, turned into logits, wrapped in array views
 * and passed to the sampler, and the test compares the returned tokens, match count and end flag.
 * Most cases run greedy with fixed ratios, so the expected tokens follow by arithmetic. The last
 * test covers the random side: the ratios and the weighted draw must repeat exactly from one call
 * to the next.
 */
#include "generator/frontend/v2/strategy/speculative_sampling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/target_messages.h"
#include "base/xoshiro256.h"

namespace generator {
namespace {

// Logits whose softmax is `probabilities` (zero becomes -inf).
std::vector<float> logits_of(const std::vector<std::vector<float>>& rows) {
  std::vector<float> out;
  for (const auto& row : rows) {
    // The natural logarithm inverts softmax up to a constant shared by the row, and -inf gives a
    // token exactly zero weight.
    for (const float p : row) out.push_back(p == 0.0F ? -INFINITY : std::log(p));
  }
  return out;
}

// One sampler call described by its inputs. The struct is reusable: a test may change a field and
// run it again.
struct Verification {
  std::vector<std::vector<float>> draft;  // one row per candidate
  std::vector<std::vector<float>> target;  // k + 1 rows
  std::vector<std::int32_t> candidates;
  // Acceptance thresholds, one per candidate. A candidate passes when its target probability over
  // its draft probability reaches the threshold.
  std::vector<float> ratios;
  // Left empty, no token ends the output.
  std::vector<std::int32_t> eos;
  bool greedy = true;

  SpeculativeSamplingOutput run() const {
    // The width of the first target row sizes all the views, so there must be a target row and the
    // other rows need the same width.
    const std::uint64_t vocab = target.front().size();
    std::vector<std::vector<float>> draft_logits;
    std::vector<ArrayView<float, 3>> views;
    for (const auto& row : draft) draft_logits.push_back(logits_of({row}));
    for (auto& logits : draft_logits) {
      // Strides count floats, not bytes. The views point into draft_logits, which therefore has to
      // outlive the sampler call below.
      views.push_back({logits.data(), {1, 1, vocab}, {static_cast<std::int64_t>(vocab), static_cast<std::int64_t>(vocab), 1}});
    }
    std::vector<float> target_logits = logits_of(target);
    const ArrayView<float, 3> target_view{target_logits.data(), {1, target.size(), vocab},
                                          {static_cast<std::int64_t>(target.size() * vocab),
                                           static_cast<std::int64_t>(vocab), 1}};
    return speculative_sampling(candidates, views, target_view, ratios, eos, greedy);
  }
};

TEST(SpeculativeSampling, AcceptanceRejectionAndTheExtraToken) {
  Verification all;
  all.draft = {{0.5F, 0.5F, 0.0F}, {0.5F, 0.5F, 0.0F}};
  all.target = {{0.5F, 0.5F, 0.0F}, {0.25F, 0.75F, 0.0F}, {0.1F, 0.2F, 0.7F}};
  all.candidates = {0, 1};
  // Candidate 0 has ratio exactly 1 against 1: an equal ratio accepts.
  all.ratios = {0.999F, 0.9F};
  SpeculativeSamplingOutput out = all.run();
  // Candidate 1 has ratio 0.75 / 0.5 = 1.5 and passes 0.9. With both accepted, the extra token is
  // the maximum of the third target row, token 2.
  EXPECT_EQ(out.valid_tokens, (std::vector<std::int32_t>{0, 1, 2}));
  EXPECT_EQ(out.n_matches, 2U);
  EXPECT_FALSE(out.is_end);

  // Candidate 0 rejected (0.2 / 0.8 < 0.5): the residual max(p - q, 0) = [0, 0.6, 0.2] gives 1.
  Verification rejected;
  rejected.draft = {{0.8F, 0.1F, 0.1F}};
  rejected.target = {{0.2F, 0.7F, 0.3F}, {1.0F, 0.0F, 0.0F}};
  rejected.candidates = {0};
  rejected.ratios = {0.5F};
  out = rejected.run();
  EXPECT_EQ(out.valid_tokens, (std::vector<std::int32_t>{1}));
  // The single returned token is the replacement, which does not count as a match.
  EXPECT_EQ(out.n_matches, 0U);

  // The draft gave probability 0, the target more: an infinite ratio accepts.
  Verification infinite;
  infinite.draft = {{1.0F, 0.0F}};
  infinite.target = {{0.5F, 0.5F}, {0.5F, 0.5F}};
  infinite.candidates = {1};
  infinite.ratios = {0.99F};
  out = infinite.run();
  // Two equal maxima in the last row: the higher index is the greedy choice.
  EXPECT_EQ(out.valid_tokens, (std::vector<std::int32_t>{1, 1}));
}

TEST(SpeculativeSampling, CutAfterTheFirstEos) {
  Verification eos;
  eos.draft = {{0.5F, 0.5F, 0.0F}, {0.5F, 0.5F, 0.0F}};
  // Draft and target agree on both candidates, so ratio 1 beats 0.1 twice. The full output would
  // be 1, 0 and then 2 from the last row.
  eos.target = {{0.5F, 0.5F, 0.0F}, {0.5F, 0.5F, 0.0F}, {0.0F, 0.0F, 1.0F}};
  eos.candidates = {1, 0};
  eos.ratios = {0.1F, 0.1F};
  eos.eos = {1};
  // The end-of-sequence message is a trace event, so the level is raised for this run and put back
  // afterwards.
  base::log::set_max_level(base::log::LevelFilter::Trace);
  SpeculativeSamplingOutput out;
  {
    const base::testing::TargetMessages events("velmora_generator::frontend::v2::strategy::speculative");
    out = eos.run();
    const std::vector<std::string> messages = events.messages();
    EXPECT_NE(std::ranges::find(messages, "TRACE <EOS> encountered at idx: 0"), messages.end());
  }
  base::log::set_max_level(base::log::LevelFilter::Info);
  EXPECT_EQ(out.valid_tokens, (std::vector<std::int32_t>{1}));
  // The count covers accepted candidates, not tokens kept after the cut, so it stays 2 while one
  // token is returned.
  EXPECT_EQ(out.n_matches, 2U);
  EXPECT_TRUE(out.is_end);
  // The extra token itself an EOS id.
  eos.eos = {2};
  out = eos.run();
  EXPECT_EQ(out.valid_tokens, (std::vector<std::int32_t>{1, 0, 2}));
  EXPECT_TRUE(out.is_end);
}

TEST(SpeculativeSampling, RatiosComeFromTheFixedStateEveryTime) {
  const std::vector<float> ratios = speculative_random_ratios(3);
  EXPECT_EQ(speculative_random_ratios(3), ratios);
  // Recomputes the ratios independently, starting from the same four state words.
  base::Xoshiro256pp generator({0x910a2dec89025cc1ULL, 0xbeeb8da1658eec67ULL, 0xf893a2eefb32555eULL,
                                0x71c18690ee42c90bULL});
  for (const float ratio : ratios) {
    // The shift keeps the top 23 bits as a float mantissa, and the exponent bits place the value
    // in [1, 2). Subtracting 1 gives [0, 1): mantissa 0x400000 reads as 1.5 and yields 0.5.
    EXPECT_EQ(ratio, std::bit_cast<float>(static_cast<std::uint32_t>(generator.next() >> 41) | 0x3f800000U) - 1.0F);
  }
  // The weighted extra token uses the same state: equal distributions give equal tokens.
  Verification weighted;
  weighted.draft = {{1.0F, 0.0F, 0.0F}};
  // The target gives token 0 no weight, so the candidate is rejected with ratio 0 and the residual
  // splits evenly between tokens 1 and 2. The test requires a repeatable pick, whichever of the
  // two it is.
  weighted.target = {{0.0F, 0.5F, 0.5F}, {0.2F, 0.3F, 0.5F}};
  weighted.candidates = {0};
  weighted.ratios = {0.5F};
  weighted.greedy = false;
  const std::vector<std::int32_t> first = weighted.run().valid_tokens;
  EXPECT_EQ(weighted.run().valid_tokens, first);
  EXPECT_EQ(first.size(), 1U);
}

}  // namespace
}  // namespace generator
