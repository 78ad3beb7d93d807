/*
 * Checks how finished beams are ranked and how a prompt's beams advance from ranked candidates.
 * The first tests drive FinishedHypotheses directly: an offered score is normalised by token count
 * under the length penalty, and a full pool drops its lowest entry, whose slot stays behind as a
 * hole. The BeamSelector tests go through select_step, which splits candidates into next beams and
 * filed hypotheses, and select_final, which picks a winner and lays out its output row. A selector
 * keeps its hypotheses between steps, so successive steps build on each other.
 */
#include "generator/frontend/v1/beam_hypotheses.h"

#include <gtest/gtest.h>

#include <vector>

namespace generator {
namespace {

// Skips the holes left by eviction, so the surviving scores come out in filing order, not by rank.
std::vector<float> scores_of(const FinishedHypotheses& two_hypotheses) {
  std::vector<float> scores;
  for (const auto& slot : two_hypotheses.slots()) {
    if (slot) scores.push_back(slot->score);
  }
  return scores;
}

FinishedHypotheses two_hypotheses(float length_penalty = 1.0F, EarlyStopping stopping = EarlyStopping::False) {
  return FinishedHypotheses(2, length_penalty, stopping, std::nullopt);
}

TEST(FinishedHypotheses, KeepsTheBestAndEvictsTheFirstLowest) {
  FinishedHypotheses s = two_hypotheses();
  // With penalty 1 and four tokens each sum is divided by 4: -4 is kept as -1 and -2 as -0.5.
  // These quotients are exact in float, so they can be compared with EXPECT_EQ.
  const std::vector<std::int32_t> four(4, 0);
  s.offer(four, -4.0F);
  s.offer(four, -2.0F);
  EXPECT_EQ(s.lowest_score(), -1.0F);
  s.offer(four, -8.0F);  // -2 does not beat -1
  EXPECT_EQ(scores_of(s), (std::vector<float>{-1.0F, -0.5F}));
  s.offer(four, -3.0F);  // -0.75 evicts -1
  EXPECT_EQ(scores_of(s), (std::vector<float>{-0.5F, -0.75F}));
  EXPECT_EQ(s.lowest_score(), -0.75F);
  // After the hole, the lowest still goes.
  s.offer(four, -1.0F);
  EXPECT_EQ(scores_of(s), (std::vector<float>{-0.5F, -0.25F}));
  EXPECT_EQ(s.lowest_score(), -0.5F);
  EXPECT_EQ(s.count(), 2U);

  // Penalty 0 leaves the sums unscaled, so the first two offers tie at -1. The third, -0.5, evicts
  // the earlier of them: slot 0 becomes empty and {2} stays in slot 1.
  FinishedHypotheses tied = two_hypotheses(0.0F);
  tied.offer({1}, -1.0F);
  tied.offer({2}, -1.0F);
  tied.offer({3}, -0.5F);
  EXPECT_EQ(tied.slots()[0], std::nullopt);
  EXPECT_EQ(tied.slots()[1]->tokens, std::vector<std::int32_t>{2});
  EXPECT_EQ(tied.lowest_score(), -1.0F);
}

TEST(FinishedHypotheses, LengthPenaltyAndStoppingRules) {
  FinishedHypotheses plain = two_hypotheses(0.0F);
  plain.offer({1, 2, 3}, -3.0F);
  EXPECT_EQ(plain.slots()[0]->score, -3.0F);
  FinishedHypotheses longer = two_hypotheses(1.0F);
  // The same sum favours the longer sequence here: -3 / 2 is -1.5, while -3 / 3 is -1.
  longer.offer({1, 2}, -3.0F);
  longer.offer({1, 2, 3}, -3.0F);
  EXPECT_LT(longer.slots()[0]->score, longer.slots()[1]->score);

  FinishedHypotheses s = two_hypotheses(1.0F, EarlyStopping::False);
  EXPECT_FALSE(s.is_done(-100.0F, 3));  // fewer than capacity
  s.offer({1, 2}, -4.0F);
  s.offer({1, 2}, -4.0F);
  // lowest -2; best -3 over 3 is -1 and -2 >= -1 is false; -9 over 3 is -3.
  EXPECT_FALSE(s.is_done(-3.0F, 3));
  EXPECT_TRUE(s.is_done(-9.0F, 3));
  // With True a full pool is enough. Under False the same pool would go on, because its lowest of
  // -50 does not reach the best possible 0.
  FinishedHypotheses t = two_hypotheses(1.0F, EarlyStopping::True);
  t.offer({1}, -50.0F);
  t.offer({1}, -50.0F);
  EXPECT_TRUE(t.is_done(0.0F, 3));
}

TEST(BeamSelector, StepTakesNonEosCandidatesAndFilesEosOnes) {
  // W = 2, EOS 9; live beams [1, 5] and [1, 6].
  BeamSelector selector(1, 2, EarlyStopping::True, 1, 1, 0.0F, std::nullopt, 9, {9});
  std::vector<std::int32_t> ids{1, 5, 1, 6};
  std::vector<float> scores{-0.5F, -1.0F, -1.5F, -2.0F};
  // The index is the rank: rank 0 extends beam 1 with EOS at -0.5, and rank 1 extends beam 0 with
  // token 7 at -1.
  std::vector<std::int32_t> tokens{9, 7, 8, 9};
  std::vector<std::int32_t> parents{1, 0, 1, 0};
  // The vectors are captured by reference, so changing `tokens` between calls changes what the
  // next step sees.
  const auto step = [&] {
    return selector.select_step({ids.data(), {2, 2}, {2, 1}}, {scores.data(), {1, 4}, {4, 1}},
                                {tokens.data(), {1, 4}, {4, 1}}, {parents.data(), {1, 4}, {4, 1}});
  };
  auto out = step();
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->next_beam_tokens, (std::vector<std::int32_t>{7, 8}));
  EXPECT_EQ(out->next_beam_indices, (std::vector<std::int32_t>{0, 1}));
  EXPECT_EQ(out->next_beam_scores, (std::vector<float>{-1.0F, -1.5F}));
  // The EOS at rank 0 was filed (without the EOS), the one at rank 3 ignored.
  ASSERT_EQ(selector.hypotheses(0).count(), 1U);
  EXPECT_EQ(selector.hypotheses(0).slots()[0]->tokens, (std::vector<std::int32_t>{1, 6}));
  EXPECT_FALSE(out->all_done);
  // A second EOS fills the two_hypotheses: with True the prompt is done and then yields pad tokens.
  tokens = {9, 7, 8, 3};
  ASSERT_TRUE(step()->all_done);
  auto padded = step();
  EXPECT_EQ(padded->next_beam_tokens, (std::vector<std::int32_t>{9, 9}));
  EXPECT_EQ(padded->next_beam_scores, (std::vector<float>{0.0F, 0.0F}));
}

TEST(BeamSelector, TooManyEosCandidatesAreAnError) {
  BeamSelector selector(1, 1, EarlyStopping::False, 1, 1, 0.0F, std::nullopt, 1, {1, 2});
  // One beam needs one candidate that is not EOS to go on, but both candidates here are EOS ids.
  std::vector<std::int32_t> ids{4};
  std::vector<float> scores{-0.5F, -1.0F};
  std::vector<std::int32_t> tokens{1, 2};
  std::vector<std::int32_t> parents{0, 0};
  auto out = selector.select_step({ids.data(), {1, 1}, {1, 1}}, {scores.data(), {1, 2}, {2, 1}},
                                  {tokens.data(), {1, 2}, {2, 1}}, {parents.data(), {1, 2}, {2, 1}});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().display(),
            "internal error: At most 1 tokens in [1, 2] can be equal to `eos_token_id: [1, 2]`. Make sure [1, 2] are "
            "corrected.");
}

TEST(BeamSelector, FinalPicksTheLaterOfEqualBestsAndPadsWithTheFirstEos) {
  struct Case {
    std::uint64_t length;
    std::uint64_t max_length;
    std::uint64_t width;
  };
  for (const Case c : {Case{5, 9, 6}, Case{9, 9, 9}}) {
    BeamSelector selector(1, 2, EarlyStopping::False, 1, 1, 0.0F, std::nullopt, 7, {7, 8});
    // Counting up through both rows makes the first token name its beam: row 0 starts with 0 and
    // row 1 with `length`.
    std::vector<std::int32_t> ids(2 * c.length);
    for (std::size_t i = 0; i < ids.size(); ++i) ids[i] = static_cast<std::int32_t>(i);
    std::vector<float> scores{-1.0F, -1.0F};
    const I32Matrix decoded = selector.select_final(
        {ids.data(), {2, c.length}, {static_cast<std::int64_t>(c.length), 1}}, {scores.data(), {2}, {1}}, c.max_length);
    // One column is added for the closing EOS unless max_length forbids it: length 5 with limit 9
    // gives 6, length 9 with limit 9 stays 9.
    ASSERT_EQ(decoded.cols(), c.width);
    // Beam 1 (the later of the two equal scores) won.
    EXPECT_EQ(decoded.at(0, 0), static_cast<std::int32_t>(c.length));
    if (c.width > c.length) EXPECT_EQ(decoded.at(0, c.length), 7);
  }
}

}  // namespace
}  // namespace generator
