/*
 * Turns sampling parameters into an ordered list of processors that edit a step's logits in place.
 * `build` checks the parameters and skips processors whose setting is neutral; `apply` then hands
 * the same two arrays to one processor after another, so each works on what the ones before it
 * left. A token masked by top-k thus weighs nothing in the softmax that top-p takes afterwards.
 * The filters keep their work buffers between rows and calls, so one list must not be applied from
 * two threads at a time.
 */
#include "generator/frontend/v1/logits_process.h"

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <string>

#include "base/arith.h"
#include "base/float_text.h"
#include "generator/frontend/v1/ascending_order.h"
#include "generator/kernels/logits_kernels.h"

namespace generator {

namespace {

// Softmax gives minus infinity the probability zero, and dividing it by a positive temperature
// leaves it unchanged, so EOS ids masked by MinTokens stay masked when Temperature runs next.
constexpr float kMaskedLogit = -std::numeric_limits<float>::infinity();

// `id` is 64 bits wide so that a negative int32 token and a large uint32 EOS id are both reported
// with their own value.
base::Result<void, GeneratorError> outside_vocabulary(std::string_view what, std::int64_t id, std::uint64_t vocab) {
  return base::unexpected(GeneratorError(generator_error::UnsupportedInput{
      fmt::format("{} {} is outside the vocabulary of {} tokens", what, id, vocab)}));
}

base::Result<LogitsProcessorList, GeneratorError> invalid_build(std::string text) {
  return base::unexpected(GeneratorError(generator_error::InvalidConfiguration{std::move(text)}));
}

// Strides count elements, not bytes, and need not be 1. The view shares the memory of `logits`, so
// writing through it edits the caller's row.
ArrayView<float, 1> logits_row(const ArrayView<float, 2>& logits, std::uint64_t row) {
  return {logits.data + static_cast<std::int64_t>(row) * logits.strides[0], {logits.shape[1]}, {logits.strides[1]}};
}

float& row_element(const ArrayView<float, 1>& row, std::uint64_t index) {
  return row.data[static_cast<std::int64_t>(index) * row.strides[0]];
}

// A row as contiguous_row values: the row itself when it is, else a copy in `scratch`.
std::span<float> contiguous_row(const ArrayView<float, 1>& row, std::vector<float>& scratch) {
  // Writes to this span are already edits of the logits, while writes to the copy below reach them
  // only through write_row_back. The copy holds until the next row is put into the same `scratch`.
  if (row.strides[0] == 1) return {row.data, row.shape[0]};
  scratch.resize(row.shape[0]);
  for (std::uint64_t i = 0; i < row.shape[0]; ++i) scratch[i] = row_element(row, i);
  return scratch;
}

void write_row_back(const ArrayView<float, 1>& row, std::span<const float> values) {
  // The same address means that contiguous_row handed out the row itself, so the edits are already
  // in place.
  if (values.data() == row.data) return;
  for (std::uint64_t i = 0; i < row.shape[0]; ++i) row_element(row, i) = values[i];
}

class RepetitionPenalty final : public LogitsProcessor {
 public:
  explicit RepetitionPenalty(float penalty) : penalty_(penalty) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::RepetitionPenalty; }

  // Once per occurrence, in sequence order: a token seen n times ends at x * penalty^n (or
  // x / penalty^n).
  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> input_ids,
                                             ArrayView<float, 2> logits) const override {
    const std::uint64_t vocab = logits.shape[1];
    const std::uint64_t rows = std::min(input_ids.shape[0], logits.shape[0]);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const ArrayView<float, 1> row = logits_row(logits, r);
      for (std::uint64_t position = 0; position < input_ids.shape[1]; ++position) {
        const std::int32_t token = input_ids.at({r, position});
        if (token < 0 || static_cast<std::uint64_t>(token) >= vocab) {
          // Penalties written for earlier positions and rows stay in the logits, so the row is not
          // fit for choosing a token after this error.
          return outside_vocabulary("token id", token, vocab);
        }
        float& x = row_element(row, static_cast<std::uint64_t>(token));
        // Dividing a negative logit by a penalty above 1 would raise it, so negative ones are
        // multiplied: with penalty 2, 3 becomes 1.5 and -3 becomes -6. A penalty below 1 favours
        // repeated tokens instead.
        x = x < 0.0F ? x * penalty_ : x / penalty_;
      }
    }
    return {};
  }

 private:
  float penalty_;
};

// Compares the whole sequence length, prompt included, with a limit that `build` sets to the
// prompt length plus `min_tokens`. With a prompt of 5 and `min_tokens` 3 the limit is 8: EOS is
// masked at lengths 5, 6 and 7, so the fourth new token is the first that can be EOS.
class MinTokens final : public LogitsProcessor {
 public:
  MinTokens(std::vector<std::uint32_t> eos, std::uint64_t min_length) : eos_(std::move(eos)), min_length_(min_length) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::MinTokens; }

  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> input_ids,
                                             ArrayView<float, 2> logits) const override {
    const std::uint64_t vocab = logits.shape[1];
    // Runs before the length test, so a bad EOS id fails at the first step whatever the length,
    // and no row is edited until all ids have passed.
    for (const std::uint32_t eos : eos_) {
      if (eos >= vocab) return outside_vocabulary("EOS token id", eos, vocab);
    }
    if (input_ids.shape[1] >= min_length_) return {};
    for (std::uint64_t r = 0; r < logits.shape[0]; ++r) {
      for (const std::uint32_t eos : eos_) row_element(logits_row(logits, r), eos) = kMaskedLogit;
    }
    return {};
  }

 private:
  std::vector<std::uint32_t> eos_;
  std::uint64_t min_length_;
};

// One divisor for the whole row keeps the order of the tokens but changes their gaps: at 0.5 the
// logits 1 and 2 become 2 and 4. Top-p and min-p run later, so their probabilities come from the
// scaled values.
class Temperature final : public LogitsProcessor {
 public:
  explicit Temperature(float temperature) : temperature_(temperature) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::Temperature; }

  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> /*input_ids*/,
                                             ArrayView<float, 2> logits) const override {
    for (std::uint64_t r = 0; r < logits.shape[0]; ++r) {
      const ArrayView<float, 1> row = logits_row(logits, r);
      for (std::uint64_t i = 0; i < row.shape[0]; ++i) row_element(row, i) /= temperature_;
    }
    return {};
  }

 private:
  float temperature_;
};

class TopK final : public LogitsProcessor {
 public:
  explicit TopK(std::uint64_t k) : k_(k) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::TopK; }

  // The k-th largest value v (duplicates counted; the smallest when the row is shorter) from
  // a min-heap of k values; everything below v goes.
  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> /*input_ids*/,
                                             ArrayView<float, 2> logits) const override {
    for (std::uint64_t r = 0; r < logits.shape[0]; ++r) {
      const ArrayView<float, 1> row = logits_row(logits, r);
      if (row.shape[0] == 0) continue;
      // Values equal to the threshold stay, so ties can leave more than k tokens: with k = 2 the
      // row 4, 4, 4 keeps all three.
      mask_below_threshold(row, kth_largest(contiguous_row(row, scratch_)));
    }
    return {};
  }

 private:
  // Needs at least one value and a `k_` above 0, or the heap would have no front; `process` skips
  // empty rows and `build` makes no TopK for 0.
  float kth_largest(std::span<const float> values) const {
    const std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(k_, values.size()));
    heap_.assign(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(k));
    // std::greater puts the smallest kept value at the front, where it is the next to be replaced.
    // For k = 2 and the row 1, 5, 3, 5 the heap goes from {1, 5} to {3, 5} to {5, 5}, and the
    // result is 5.
    std::make_heap(heap_.begin(), heap_.end(), std::greater<>());
    float smallest = heap_.front();
    for (std::size_t i = k; i < values.size(); ++i) {
      if (!(values[i] > smallest)) continue;
      // pop_heap moves the smallest value to the back, where the new one overwrites it before
      // push_heap restores the order; the heap stays at k values.
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>());
      heap_.back() = values[i];
      std::push_heap(heap_.begin(), heap_.end(), std::greater<>());
      smallest = heap_.front();
    }
    return smallest;
  }

  std::uint64_t k_;
  mutable std::vector<float> heap_;
  mutable std::vector<float> scratch_;
};

class TopP final : public LogitsProcessor {
 public:
  explicit TopP(float top_p) : top_p_(top_p) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::TopP; }

  // The least probable tokens whose running probability, from the least probable up, stays
  // at or below 1 - top_p go; the most probable one always stays.
  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> /*input_ids*/,
                                             ArrayView<float, 2> logits) const override {
    // With `top_p` 0.75 this is 0.25. Probabilities 0.1, 0.1, 0.3 and 0.5 have the running sums
    // 0.1, 0.2, 0.5 and 1.0, so the first two tokens are masked and the other two stay.
    const float rest = 1.0F - top_p_;
    for (std::uint64_t r = 0; r < logits.shape[0]; ++r) {
      const ArrayView<float, 1> row = logits_row(logits, r);
      const std::uint64_t n = row.shape[0];
      if (n == 0) continue;
      const std::span<float> values = contiguous_row(row, scratch_);
      const std::span<const std::uint32_t> order = sorter_.sort(values);
      sorted_.resize(n);
      for (std::uint64_t j = 0; j < n; ++j) sorted_[j] = values[order[j]];
      const ArrayView<float, 1> cumulative{sorted_.data(), {n}, {1}};
      // Softmax and running sum overwrite their input, so they work on the sorted copy; the tokens
      // that stay must keep their logits in `values`.
      softmax_inplace(cumulative);
      cumsum_inplace(cumulative);
      // The running sums only grow, so the masked tokens are a prefix of the order.
      for (std::uint64_t j = 0; j + 1 < n && rest >= sorted_[j]; ++j) values[order[j]] = kMaskedLogit;
      write_row_back(row, values);
    }
    return {};
  }

 private:
  float top_p_;
  mutable AscendingOrder sorter_;
  mutable std::vector<float> sorted_;
  mutable std::vector<float> scratch_;
};

class MinP final : public LogitsProcessor {
 public:
  explicit MinP(float min_p) : min_p_(min_p) {}
  LogitsProcessorKind kind() const override { return LogitsProcessorKind::MinP; }

  // Tokens whose probability is below min_p times the row's largest probability go.
  base::Result<void, GeneratorError> process(ArrayView<const std::int32_t, 2> /*input_ids*/,
                                             ArrayView<float, 2> logits) const override {
    for (std::uint64_t r = 0; r < logits.shape[0]; ++r) {
      const ArrayView<float, 1> row = logits_row(logits, r);
      const std::uint64_t n = row.shape[0];
      if (n == 0) continue;
      // The softmax runs on a copy because the surviving tokens must keep their logits, not their
      // probabilities.
      probabilities_.resize(n);
      for (std::uint64_t i = 0; i < n; ++i) probabilities_[i] = row_element(row, i);
      softmax_inplace(ArrayView<float, 1>{probabilities_.data(), {n}, {1}});
      float top = probabilities_[0];
      for (std::uint64_t i = 1; i < n; ++i) top = top > probabilities_[i] ? top : probabilities_[i];
      // With a largest probability of 0.5 and `min_p` 0.2 the threshold is 0.1: a token at 0.05
      // goes and one at 0.125 stays. The comparison below is strict, so the top token survives
      // even with `min_p` 1.
      const float threshold = top * min_p_;
      for (std::uint64_t i = 0; i < n; ++i) {
        if (threshold > probabilities_[i]) row_element(row, i) = kMaskedLogit;
      }
    }
    return {};
  }

 private:
  float min_p_;
  mutable std::vector<float> probabilities_;
};

}  // namespace

LogitsProcessor::~LogitsProcessor() = default;

LogitsProcessorList::LogitsProcessorList(LogitsProcessorList&&) noexcept = default;
LogitsProcessorList& LogitsProcessorList::operator=(LogitsProcessorList&&) noexcept = default;
LogitsProcessorList::~LogitsProcessorList() = default;

base::Result<LogitsProcessorList, GeneratorError> LogitsProcessorList::build(
    const SamplingParams& params, std::uint64_t prompt_length, std::span<const std::int32_t> eos_token_ids) {
  LogitsProcessorList list;
  auto& processors = list.processors_;
  if (params.repetition_penalty != 1.0F) {
    // Written as a negation so that NaN is refused too. Zero must not pass, since
    // RepetitionPenalty divides by this value.
    if (!(params.repetition_penalty > 0.0F)) {
      return invalid_build(fmt::format("penalty must be strictly positive but was {}",
                                 base::float_display_text(params.repetition_penalty)));
    }
    processors.push_back(std::make_unique<RepetitionPenalty>(params.repetition_penalty));
  }
  if (params.min_tokens != 0) {
    base::Result<std::vector<std::uint32_t>, GeneratorError> eos = eos_ids_to_indices(eos_token_ids);
    if (!eos) return base::unexpected(std::move(eos).error());
    // A minimum past the 64-bit range is never reached: the EOS ids stay held back.
    processors.push_back(
        std::make_unique<MinTokens>(std::move(*eos), base::saturating_add(params.min_tokens, prompt_length)));
  }
  // Below this temperature none of the four is built and `min_p` is not checked. If the penalty is
  // 1 and `min_tokens` is 0 as well, the list is empty, which lets greedy search without logprobs
  // read the row without writing to it.
  if (params.temperature >= kGreedyTemperature) {
    if (params.temperature != 1.0F) processors.push_back(std::make_unique<Temperature>(params.temperature));
    // An unset `top_k` and a `top_k` of 0 both mean no limit.
    if (params.top_k && *params.top_k != 0) processors.push_back(std::make_unique<TopK>(*params.top_k));
    if (params.top_p < 1.0F) processors.push_back(std::make_unique<TopP>(params.top_p));
    if (params.min_p > kGreedyTemperature) {
      // Above 1 the threshold would exceed the row's largest probability and mask every token.
      if (params.min_p > 1.0F) {
        return invalid_build(fmt::format("min_p must be in [0, 1] but was {}", base::float_display_text(params.min_p)));
      }
      processors.push_back(std::make_unique<MinP>(params.min_p));
    }
  }
  return list;
}

base::Result<void, GeneratorError> LogitsProcessorList::apply(ArrayView<const std::int32_t, 2> input_ids,
                                                              ArrayView<float, 2> logits) const {
  // A failure returns at once and undoes nothing: edits made by earlier processors remain in
  // `logits`.
  for (const std::unique_ptr<LogitsProcessor>& processor : processors_) VL_TRY(processor->process(input_ids, logits));
  return {};
}

std::vector<LogitsProcessorKind> LogitsProcessorList::kinds() const {
  std::vector<LogitsProcessorKind> kinds;
  for (const std::unique_ptr<LogitsProcessor>& processor : processors_) kinds.push_back(processor->kind());
  return kinds;
}

}  // namespace generator
