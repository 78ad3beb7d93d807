/*
 * Builds processor lists from sampling parameters, runs them over small logits rows and compares
 * the results with rows worked out by hand. Most tests go through two helpers: one turns
 * parameters into a list and expects that to succeed, the other wraps vectors as one-row views and
 * returns the edited row. Refused builds and failed runs are compared by their whole error text.
 * The last test leaves the lists aside and checks the sort order by itself against a stable sort.
 */
#include "generator/frontend/v1/logits_process.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "generator/frontend/v1/ascending_order.h"

namespace generator {
namespace {

// Removed entries are expected as exactly -kMasked, so whole rows can be compared with ==.
constexpr float kMasked = std::numeric_limits<float>::infinity();
constexpr float kNotANumber = std::numeric_limits<float>::quiet_NaN();

SamplingParams params_of(float temperature) {
  SamplingParams params;
  params.temperature = temperature;
  return params;
}

LogitsProcessorList built_list(const SamplingParams& params, std::uint64_t prompt_length = 0,
                          std::vector<std::int32_t> eos = {}) {
  // The streamed operand is evaluated only when the expectation fails, so a list that was built is
  // not asked for its error.
  auto list = LogitsProcessorList::build(params, prompt_length, eos);
  EXPECT_TRUE(list.has_value()) << list.error().display();
  return std::move(*list);
}

// Success comes back as the text "built_list", so one string comparison can expect either outcome.
std::string build_error(const SamplingParams& params, std::vector<std::int32_t> eos = {}) {
  auto list = LogitsProcessorList::build(params, 0, eos);
  return list ? std::string("built_list") : list.error().display();
}

// The row after the list, with `ids` as the one sequence.
std::vector<float> applied(const LogitsProcessorList& list, std::vector<float> row, std::vector<std::int32_t> ids = {}) {
  // Strides count elements, not bytes: one row of n columns has strides {n, 1}. Without ids the
  // shape is {1, 0}.
  const ArrayView<const std::int32_t, 2> input{ids.data(), {1, ids.size()}, {static_cast<std::int64_t>(ids.size()), 1}};
  const ArrayView<float, 2> logits{row.data(), {1, row.size()}, {static_cast<std::int64_t>(row.size()), 1}};
  // The list edits in place through the view. The row was taken by value, so the caller's vector
  // keeps its numbers and the edited copy is returned.
  auto done = list.apply(input, logits);
  EXPECT_TRUE(done.has_value()) << done.error().display();
  return row;
}

TEST(LogitsProcess, EditsOfEachProcessor) {
  SamplingParams penalty = params_of(0.0F);
  // A penalty of 2 halves positive logits and doubles negative ones, so both move down: 2 becomes
  // 1 and -2 becomes -4. It applies once per occurrence, so token 3, seen twice, goes 8, 4, 2.
  // Powers of two keep the results exact.
  penalty.repetition_penalty = 2.0F;
  SamplingParams top_k = params_of(1.0F);
  // The cut is by value, at the second largest logit, so ties with it survive: {1, 3, 2, 2} keeps
  // three entries, not two.
  top_k.top_k = 2;
  SamplingParams top_k_many = top_k;
  top_k_many.top_k = 10;
  SamplingParams top_p = params_of(1.0F);
  // Summed from the smallest up, the probabilities 0.1, 0.2, 0.7 run 0.1, 0.3, 1. Entries whose
  // sum is at most 1 - 0.5 go, which leaves only the last.
  top_p.top_p = 0.5F;
  SamplingParams top_p_zero = params_of(1.0F);
  // By the sums alone every entry would go, so this case pins that the largest one stays.
  top_p_zero.top_p = 0.0F;
  SamplingParams min_p_one = params_of(1.0F);
  // The bar is the top probability times min_p. At 1 only entries equal to the maximum pass, which
  // here are both 3s.
  min_p_one.min_p = 1.0F;
  const float l1 = std::log(0.1F);
  const float l2 = std::log(0.2F);
  const float l7 = std::log(0.7F);
  struct Case {
    const char* name;
    SamplingParams params;
    std::vector<float> row;
    std::vector<std::int32_t> ids;
    std::vector<float> expected;
  };
  const std::vector<Case> cases{
      // Tokens 0, 1, 2 seen once, token 3 twice; 4 not at all.
      {"penalty", penalty, {2, -2, 0, 8, 5}, {0, 1, 2, 3, 3}, {1, -4, 0, 2, 5}},
      {"top_k tie at k", top_k, {1, 3, 3, 2}, {}, {-kMasked, 3, 3, -kMasked}},
      {"top_k tie below", top_k, {1, 3, 2, 2}, {}, {-kMasked, 3, 2, 2}},
      {"top_k over the row", top_k_many, {1, 3, 2, 2}, {}, {1, 3, 2, 2}},
      {"top_p", top_p, {l1, l2, l7}, {}, {-kMasked, -kMasked, l7}},
      {"top_p 0 keeps the top", top_p_zero, {l1, l7, l2}, {}, {-kMasked, l7, -kMasked}},
      {"min_p 1", min_p_one, {1, 3, 3, 2}, {}, {-kMasked, 3, 3, -kMasked}},
  };
  for (const Case& c : cases) {
    const std::vector<float> out = applied(built_list(c.params), c.row, c.ids);
    EXPECT_EQ(out, c.expected) << c.name;
  }
}

TEST(LogitsProcess, TopPTiesAreCountedByColumn) {
  // Probabilities 0.25, 0.25, 0.5: the running sums from below are 0.25 (column 0), 0.5
  // (column 1), 1; with top_p 0.75 only the first of the tied columns goes.
  SamplingParams params = params_of(1.0F);
  params.top_p = 0.75F;
  const float q = std::log(0.25F);
  const float h = std::log(0.5F);
  EXPECT_EQ(applied(built_list(params), {q, q, h}), (std::vector<float>{-kMasked, q, h}));
  // -0 and +0 tie as they compare: the lower column is still the first.
  params.top_p = 0.6F;
  // The softmax gives about 0.21, 0.21, 0.58 and the cut is at 0.4, so only the first running sum
  // falls below it. An order by bit pattern would put -0 first and remove column 1 instead.
  const std::vector<float> zeros = applied(built_list(params), {0.0F, -0.0F, 1.0F});
  EXPECT_EQ(zeros[0], -kMasked);
  EXPECT_EQ(zeros[1], 0.0F);
}

TEST(LogitsProcess, MinTokensMasksEosUntilTheLength) {
  SamplingParams params = params_of(0.0F);
  params.min_tokens = 3;
  // The sequence length includes the prompt, so with 5 prompt tokens and min_tokens 3 the EOS
  // columns 1 and 3 stay masked for lengths 5, 6 and 7 and are free from 8 on.
  const LogitsProcessorList list = built_list(params, 5, {1, 3});
  for (std::size_t length = 5; length <= 9; ++length) {
    const std::vector<float> out = applied(list, {0, 1, 2, 3}, std::vector<std::int32_t>(length, 0));
    const bool masked = length < 8;
    EXPECT_EQ(out[1] == -kMasked, masked) << length;
    EXPECT_EQ(out[3] == -kMasked, masked) << length;
    EXPECT_EQ(out[2], 2.0F);
  }
}

TEST(LogitsProcess, WhichProcessorsAreBuilt) {
  using K = LogitsProcessorKind;
  SamplingParams all = params_of(0.5F);
  all.repetition_penalty = 1.5F;
  all.min_tokens = 1;
  all.top_k = 5;
  all.top_p = 0.5F;
  all.min_p = 0.5F;
  struct Case {
    const char* name;
    SamplingParams params;
    std::vector<K> kinds;
  };
  std::vector<Case> cases{{"all, in order", all, {K::RepetitionPenalty, K::MinTokens, K::Temperature, K::TopK, K::TopP, K::MinP}}};
  // Zero, negative, NaN and tiny temperatures all count as greedy: the sampling steps drop out,
  // while the penalty and the minimum length, which can change the largest logit, stay.
  for (const float greedy : {0.0F, -1.0F, kNotANumber, 1e-6F}) {
    SamplingParams p = all;
    p.temperature = greedy;
    cases.push_back({"greedy temperatures", p, {K::RepetitionPenalty, K::MinTokens}});
  }
  SamplingParams neutral = params_of(1.0F);
  neutral.top_k = 5;
  // Values that would change nothing build no processor: temperature 1 is left out, and so is a
  // min_p of just 1e-5.
  neutral.min_p = 1e-5F;
  cases.push_back({"temperature 1, min_p at the threshold", neutral, {K::TopK}});
  SamplingParams off = params_of(1.0F);
  off.top_k = 0;
  off.top_p = 1.0F;
  cases.push_back({"top_k 0, top_p 1", off, {}});
  for (const Case& c : cases) EXPECT_EQ(built_list(c.params).kinds(), c.kinds) << c.name;
}

TEST(LogitsProcess, RefusedBuilds) {
  SamplingParams penalty = params_of(1.0F);
  penalty.repetition_penalty = -0.5F;
  EXPECT_EQ(build_error(penalty), "invalid configuration: penalty must be strictly positive but was -0.5");
  // NaN is neither above nor below zero, so a check written as "penalty <= 0" would let it
  // through.
  penalty.repetition_penalty = kNotANumber;
  EXPECT_EQ(build_error(penalty), "invalid configuration: penalty must be strictly positive but was NaN");
  SamplingParams min_p = params_of(1.0F);
  min_p.min_p = 1.5F;
  EXPECT_EQ(build_error(min_p), "invalid configuration: min_p must be in [0, 1] but was 1.5");
  SamplingParams min_tokens = params_of(0.0F);
  // EOS ids are checked only when min_tokens needs them: the same -1 is accepted here and refused
  // once min_tokens is 1.
  EXPECT_EQ(build_error(min_tokens, {-1}), "built_list");
  min_tokens.min_tokens = 1;
  EXPECT_EQ(build_error(min_tokens, {-1}),
            "invalid configuration: Expected a non-negative ID for the EOS token but got -1");
}

TEST(LogitsProcess, IdsOutsideTheVocabularyAreAnErrorOfTheSample) {
  SamplingParams eos = params_of(0.0F);
  eos.min_tokens = 1;
  SamplingParams penalty = params_of(0.0F);
  penalty.repetition_penalty = 1.5F;
  struct Case {
    SamplingParams params;
    std::vector<std::int32_t> ids;
    const char* message;
  };
  const std::vector<Case> cases{
      {eos, {0}, "unsupported input: EOS token id 4 is outside the vocabulary of 4 tokens"},
      {penalty, {0, 4}, "unsupported input: token id 4 is outside the vocabulary of 4 tokens"},
      {penalty, {-2}, "unsupported input: token id -2 is outside the vocabulary of 4 tokens"},
  };
  for (const Case& c : cases) {
    // Building accepts id 4, since the vocabulary size is known only from the row's width when the
    // list is applied. The penalty cases carry the same EOS id but set no min_tokens, so their
    // error comes from the sequence.
    const LogitsProcessorList list = built_list(c.params, 1, {4});
    std::vector<float> row{0, 1, 2, 3};
    std::vector<std::int32_t> ids = c.ids;
    auto done = list.apply({ids.data(), {1, ids.size()}, {static_cast<std::int64_t>(ids.size()), 1}},
                           {row.data(), {1, 4}, {4, 1}});
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().display(), c.message);
  }
}

TEST(LogitsProcess, StridedRowsMatchContiguousOnes) {
  // A column-major [2, 6] logits array: each row has stride 2.
  SamplingParams params = params_of(0.7F);
  params.repetition_penalty = 1.3F;
  params.top_k = 4;
  params.top_p = 0.8F;
  params.min_p = 0.1F;
  const LogitsProcessorList list = built_list(params);
  std::mt19937 random(7);
  std::normal_distribution<float> normal;
  std::vector<float> rows(12);
  for (float& x : rows) x = normal(random);
  // Copied before either run, because apply edits in place and both layouts must start from the
  // same numbers.
  std::vector<float> column_major(12);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 6; ++c) column_major[c * 2 + r] = rows[r * 6 + c];
  }
  // Row 0 is {1, 3, 3}, so the repeated token is also read through a stride.
  std::vector<std::int32_t> ids{1, 3, 3, 5, 0, 2};
  std::vector<std::int32_t> ids_column_major(6);
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 3; ++c) ids_column_major[c * 2 + r] = ids[r * 3 + c];
  }
  ASSERT_TRUE(list.apply({ids.data(), {2, 3}, {3, 1}}, {rows.data(), {2, 6}, {6, 1}}).has_value());
  ASSERT_TRUE(list.apply({ids_column_major.data(), {2, 3}, {1, 2}}, {column_major.data(), {2, 6}, {1, 2}}).has_value());
  for (std::size_t r = 0; r < 2; ++r) {
    for (std::size_t c = 0; c < 6; ++c) EXPECT_EQ(column_major[c * 2 + r], rows[r * 6 + c]) << r << "," << c;
  }
}

TEST(AscendingOrder, EqualsAStableSortOnRandomRows) {
  std::mt19937 random(3);
  std::uniform_int_distribution<int> small(-40, 40);
  // One sorter serves all 50 rounds, so anything it keeps between calls must not leak into the
  // next order.
  AscendingOrder order;
  for (int round = 0; round < 50; ++round) {
    std::vector<float> values(3000);
    // Many ties, both zeros, and magnitudes across the exponent range.
    for (float& x : values) x = static_cast<float>(small(random)) * (round % 2 == 0 ? 0.25F : 1e-30F);
    // The other zeros are +0. The two compare equal, so index 5 must keep its place among them by
    // position.
    if (round == 0) values[5] = -0.0F;
    std::vector<std::uint32_t> expected(values.size());
    for (std::uint32_t i = 0; i < expected.size(); ++i) expected[i] = i;
    std::ranges::stable_sort(expected, [&](std::uint32_t a, std::uint32_t b) { return values[a] < values[b]; });
    const std::span<const std::uint32_t> got = order.sort(values);
    ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin(), expected.end())) << round;
  }
}

}  // namespace
}  // namespace generator
