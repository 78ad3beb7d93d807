/*
 * Keeps the best finished sequences of a beam search and picks the beams that go on. Each step
 * walks a prompt's ranked candidates: those ending in EOS are offered to its store, the others
 * fill the next beams, and the store then judges whether the prompt is done. After the last step,
 * the running beams of prompts that are not done are offered too, and the best entry of each store
 * becomes a row of the result. The steps must therefore come before the final selection, which
 * changes the stores.
 */
#include "generator/frontend/v1/beam_hypotheses.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "base/panic.h"

namespace generator {

namespace {

// Makes an owned copy, because a stored hypothesis outlives the caller's view of the beams. A row
// outside the array panics.
std::vector<std::int32_t> beam_row_copy(const ArrayView<const std::int32_t, 2>& array, std::uint64_t row) {
  if (row >= array.shape[0]) base::panic_index_out_of_bounds(fmt::format("{}", array.shape[0]), fmt::format("{}", row));
  std::vector<std::int32_t> tokens(array.shape[1]);
  for (std::uint64_t c = 0; c < array.shape[1]; ++c) tokens[c] = array.at({row, c});
  return tokens;
}

}  // namespace

FinishedHypotheses::FinishedHypotheses(std::uint64_t capacity, float length_penalty, EarlyStopping early_stopping,
                                       std::optional<std::uint64_t> max_length)
    : capacity_(capacity), length_penalty_(length_penalty), early_stopping_(early_stopping) {
  if (max_length) max_length_ = static_cast<float>(*max_length);
}

// Sums of log-probabilities are not positive, so a positive penalty favours length: with penalty
// 1, a sum of -6 scores -2 over 3 tokens but -1 over 6. A penalty of 0 leaves the sum as it is.
float FinishedHypotheses::score_of(float sum_logprobs, float length) const {
  return sum_logprobs / std::pow(length, length_penalty_);
}

void FinishedHypotheses::offer(std::vector<std::int32_t> tokens, float sum_logprobs) {
  const float score = score_of(sum_logprobs, static_cast<float>(tokens.size()));
  // A full store turns away a score that only equals its lowest, so the earlier hypothesis stays.
  if (count_ >= capacity_ && !(lowest_score_ < score) && !std::isnan(score) && !std::isnan(lowest_score_)) return;
  slots_.push_back(Entry{std::move(tokens), score});
  ++count_;
  if (count_ <= capacity_) {
    if (std::isnan(lowest_score_)) {
      lowest_score_ = score;
    } else if (score < lowest_score_) {
      lowest_score_ = score;
    }
    return;
  }
  // The store is now one over capacity. One scan finds the lowest entry, to be removed, and the
  // second lowest, which becomes the new threshold. With capacity 2 and scores -1, -2, an offer of
  // -1.5 removes the -2 and leaves -1.5 as `lowest_score_`. On a tie for the lowest the first slot
  // goes, as a later equal score only updates `second`.
  std::size_t lowest_slot = slots_.size();
  float lowest = 0.0F;
  float second = std::numeric_limits<float>::infinity();
  for (std::size_t slot = 0; slot < slots_.size(); ++slot) {
    if (!slots_[slot]) continue;
    const float s = slots_[slot]->score;
    if (lowest_slot == slots_.size()) {
      lowest_slot = slot;
      lowest = s;
    } else if (s < lowest) {
      second = lowest;
      lowest = s;
      lowest_slot = slot;
    } else if (s <= second) {
      second = s;
    }
  }
  // Emptying the slot instead of erasing it keeps the other slots at their positions.
  slots_[lowest_slot].reset();
  --count_;
  lowest_score_ = second;
}

bool FinishedHypotheses::is_done(float best_sum_logprobs, std::uint64_t cur_len) const {
  // A store with room left can still take any hypothesis, so the prompt goes on whatever the
  // stopping rule.
  if (count_ < capacity_) return false;
  switch (early_stopping_) {
    case EarlyStopping::True: return true;
    case EarlyStopping::False: return lowest_score_ >= score_of(best_sum_logprobs, static_cast<float>(cur_len));
    case EarlyStopping::Never: {
      // The bound has to use the length at which a running beam would score best. For the same
      // negative sum that is the longest length allowed when the penalty is positive, and the
      // current one otherwise, since growing further cannot help.
      float base = static_cast<float>(cur_len);
      if (length_penalty_ > 0.0F) {
        if (!max_length_) base::panic("beam search stopping never with a positive length penalty needs a max_length");
        base = *max_length_;
      }
      return lowest_score_ >= score_of(best_sum_logprobs, base);
    }
  }
  return false;
}

BeamSelector::BeamSelector(std::uint64_t batch_size, std::uint64_t beam_width, EarlyStopping early_stopping,
                           std::uint64_t hyps_to_keep, std::uint64_t num_groups, float length_penalty,
                           std::optional<std::uint64_t> max_length, std::int32_t pad_token_id,
                           std::vector<std::int32_t> eos_token_id)
    : eos_token_id_(std::move(eos_token_id)),
      beam_width_(beam_width),
      hyps_to_keep_(hyps_to_keep),
      num_groups_(num_groups),
      pad_token_id_(pad_token_id) {
  // Checked before the division below. Each group gets an equal share of the beams, so 6 beams in
  // 2 groups give stores of capacity 3.
  if (num_groups == 0) base::panic_divide_by_zero();
  group_size_ = beam_width / num_groups;
  hypotheses_.assign(batch_size * num_groups, FinishedHypotheses(group_size_, length_penalty, early_stopping, max_length));
  done_.assign(hypotheses_.size(), false);
}

base::Result<StepSelection, GeneratorError> BeamSelector::select_step(ArrayView<const std::int32_t, 2> input_ids,
                                                                      ArrayView<const float, 2> next_scores,
                                                                      ArrayView<const std::int32_t, 2> next_tokens,
                                                                      ArrayView<const std::int32_t, 2> next_indices) {
  const std::uint64_t batch = hypotheses_.size() / num_groups_;
  StepSelection out;
  out.next_beam_scores.assign(batch * group_size_, 0.0F);
  out.next_beam_tokens.assign(batch * group_size_, 0);
  out.next_beam_indices.assign(batch * group_size_, 0);
  const auto is_eos = [&](std::int32_t token) { return std::ranges::find(eos_token_id_, token) != eos_token_id_.end(); };
  for (std::uint64_t b = 0; b < batch; ++b) {
    const std::uint64_t s = b * num_groups_;
    if (done_.at(s)) {
      if (hypotheses_[s].count() > beam_width_) {
        return base::unexpected(GeneratorError(generator_error::InternalError{
            fmt::format("Batch can only be done if at least {} beams have been generated", beam_width_)}));
      }
      std::fill_n(out.next_beam_tokens.begin() + static_cast<std::ptrdiff_t>(b * group_size_), group_size_,
                  pad_token_id_);
      continue;
    }
    // `taken` counts the beams filled so far, while `rank` also advances over EOS candidates, so
    // the two drift apart. The walk ends as soon as the group is full.
    std::uint64_t taken = 0;
    for (std::uint64_t rank = 0; rank < next_tokens.shape[1] && taken < group_size_; ++rank) {
      const std::int32_t token = next_tokens.at({b, rank});
      const float score = next_scores.at({b, rank});
      // Turns the parent's index within the prompt into a row of `input_ids`: with groups of 4,
      // index 2 of prompt 1 is row 6.
      const std::int64_t beam = static_cast<std::int64_t>(b * group_size_) + next_indices.at({b, rank});
      if (is_eos(token)) {
        // An EOS counts as a finish only among the first `group_size_` ranks; a lower one is
        // passed over. With a group of 2 and candidates EOS, 7, EOS, 9, the first EOS is filed,
        // the second ignored, and 7 and 9 go on. The stored tokens are the parent's without the
        // EOS, though the score includes the EOS's log-probability.
        if (rank < group_size_) hypotheses_[s].offer(beam_row_copy(input_ids, static_cast<std::uint64_t>(beam)), score);
        continue;
      }
      const std::uint64_t at = b * group_size_ + taken++;
      out.next_beam_scores[at] = score;
      out.next_beam_tokens[at] = token;
      out.next_beam_indices[at] = static_cast<std::int32_t>(beam);
    }
    // The candidates ran out before the group was full, because too many of them were EOS.
    if (taken < group_size_) {
      const std::vector<std::int32_t> row = beam_row_copy(next_tokens, b);
      return base::unexpected(GeneratorError(generator_error::InternalError{fmt::format(
          "At most {} tokens in {} can be equal to `eos_token_id: {}`. Make sure {} are corrected.", group_size_,
          row, eos_token_id_, row)}));
    }
    // The highest score of all candidates, EOS ones included, is the optimistic value the store is
    // tested against. The length passed on counts the token chosen in this step.
    float best = next_scores.at({b, 0});
    for (std::uint64_t rank = 1; rank < next_scores.shape[1]; ++rank) best = std::max(best, next_scores.at({b, rank}));
    done_[s] = hypotheses_[s].is_done(best, input_ids.shape[1] + 1);
  }
  out.all_done = std::ranges::all_of(done_, [](bool done) { return done; });
  return out;
}

I32Matrix BeamSelector::select_final(ArrayView<const std::int32_t, 2> input_ids,
                                     ArrayView<const float, 1> final_beam_scores, std::uint64_t max_length) {
  const std::uint64_t batch = hypotheses_.size() / num_groups_;
  for (std::uint64_t s = 0; s < hypotheses_.size(); ++s) {
    // A finished prompt has settled its hypotheses, so its running beams are left out. For the
    // others an offer can still be refused when the store is full of better entries.
    if (done_[s]) continue;
    for (std::uint64_t i = 0; i < group_size_; ++i) {
      const std::uint64_t beam = s * group_size_ + i;
      if (beam >= final_beam_scores.shape[0]) {
        base::panic_index_out_of_bounds(fmt::format("{}", final_beam_scores.shape[0]), fmt::format("{}", beam));
      }
      hypotheses_[s].offer(beam_row_copy(input_ids, beam), final_beam_scores.at({beam}));
    }
  }
  if (hyps_to_keep_ != 1 || num_groups_ != 1) base::panic("the final beam selection keeps one hypothesis of one group");
  if (eos_token_id_.empty()) base::panic("the final beam selection needs an EOS id to pad with");
  // The pointers refer to entries inside the stores, so nothing may be offered from here until the
  // rows are copied.
  std::vector<const FinishedHypotheses::Entry*> best(batch, nullptr);
  std::uint64_t longest = 0;
  for (std::uint64_t b = 0; b < batch; ++b) {
    for (const std::optional<FinishedHypotheses::Entry>& entry : hypotheses_[b].slots()) {
      // Slots run in insertion order and an equal score replaces the current pick, so the latest
      // of equals wins.
      if (entry && (best[b] == nullptr || !(entry->score < best[b]->score))) best[b] = &*entry;
    }
    if (best[b] == nullptr) base::panic("a prompt of the beam search has no hypothesis");
    longest = std::max<std::uint64_t>(longest, best[b]->tokens.size());
  }
  // The extra column leaves room for a closing EOS. With a longest hypothesis of 9 tokens and
  // `max_length` 12 the rows are 10 wide and end in EOS; with 12 tokens the width stays 12 and no
  // EOS is added. Prefilling the matrix with the EOS id also pads shorter rows.
  const std::uint64_t width = std::min(longest + 1, max_length);
  I32Matrix decoded(batch, width, eos_token_id_.front());
  for (std::uint64_t b = 0; b < batch; ++b) {
    const std::vector<std::int32_t>& tokens = best[b]->tokens;
    std::copy_n(tokens.begin(), std::min<std::uint64_t>(tokens.size(), width), decoded.row(b).begin());
  }
  return decoded;
}

}  // namespace generator
