// What beam search keeps beside its live beams: per prompt (and beam group) a bounded store of
// finished hypotheses, scored by their sum of log-probabilities over their length (prompt
// included) to the power `length_penalty`, and the selector that turns a step's best scored
// candidates into the next beams, files candidates ending with an EOS token as hypotheses,
// decides when a prompt may stop and finally picks the sequence to return.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "base/result.h"
#include "generator/generator_error.h"
#include "generator/sampling_params.h"
#include "generator/scheduler/i32_matrix.h"
#include "generator/tensor/array_view.h"

namespace generator {

class FinishedHypotheses {
 public:
  struct Entry {
    std::vector<std::int32_t> tokens;
    float score = 0.0F;
  };

  FinishedHypotheses(std::uint64_t capacity, float length_penalty, EarlyStopping early_stopping,
                     std::optional<std::uint64_t> max_length);

  // Kept while fewer than `capacity` are held or when it beats the lowest score (a NaN on
  // either side keeps it); past the capacity the first entry of the lowest score goes.
  void offer(std::vector<std::int32_t> tokens, float sum_logprobs);
  // Whether no running beam of the prompt can still beat the kept hypotheses.
  bool is_done(float best_sum_logprobs, std::uint64_t cur_len) const;

  std::uint64_t count() const noexcept { return count_; }
  // 1e9 while none is kept.
  float lowest_score() const noexcept { return lowest_score_; }
  // Slots in insertion order; a removed entry leaves an empty slot that is never reused.
  const std::vector<std::optional<Entry>>& slots() const noexcept { return slots_; }

 private:
  float score_of(float sum_logprobs, float length) const;

  std::optional<float> max_length_;
  std::vector<std::optional<Entry>> slots_;
  std::uint64_t count_ = 0;
  std::uint64_t capacity_;
  float length_penalty_;
  float lowest_score_ = 1e9F;
  EarlyStopping early_stopping_;
};

struct StepSelection {
  // batch size x group size values each, prompt-major.
  std::vector<float> next_beam_scores;
  std::vector<std::int32_t> next_beam_tokens;
  std::vector<std::int32_t> next_beam_indices;
  bool all_done = false;
};

class BeamSelector {
 public:
  BeamSelector(std::uint64_t batch_size, std::uint64_t beam_width, EarlyStopping early_stopping,
               std::uint64_t hyps_to_keep, std::uint64_t num_groups, float length_penalty,
               std::optional<std::uint64_t> max_length, std::int32_t pad_token_id,
               std::vector<std::int32_t> eos_token_id);

  // `input_ids` [batch x group size, length] are the live beams; the candidates [batch,
  // candidates] come in descending score order, `next_indices` naming the parent beam within
  // the prompt. InternalError when more than a group's worth of a prompt's best candidates are
  // EOS tokens.
  base::Result<StepSelection, GeneratorError> select_step(ArrayView<const std::int32_t, 2> input_ids,
                                                          ArrayView<const float, 2> next_scores,
                                                          ArrayView<const std::int32_t, 2> next_tokens,
                                                          ArrayView<const std::int32_t, 2> next_indices);
  // The still running beams join the hypotheses; each prompt's best one, followed by the
  // first EOS id unless it reaches `max_length`, one row per prompt.
  I32Matrix select_final(ArrayView<const std::int32_t, 2> input_ids, ArrayView<const float, 1> final_beam_scores,
                         std::uint64_t max_length);

  const FinishedHypotheses& hypotheses(std::uint64_t store) const { return hypotheses_.at(store); }

 private:
  std::vector<FinishedHypotheses> hypotheses_;
  std::vector<bool> done_;
  std::vector<std::int32_t> eos_token_id_;
  std::uint64_t beam_width_;
  std::uint64_t hyps_to_keep_;
  std::uint64_t num_groups_;
  std::uint64_t group_size_;
  std::int32_t pad_token_id_;
};

}  // namespace generator
