/*
 * Runs beam search for one prompt as a loop of model requests. A prefill, then one decode per
 * step, brings logits that become log-probabilities, pass the logits processors and are added to
 * each beam's running score. The best candidates over all beams go to the selector, and its choice
 * reorders the token sequences and the KV indices alike. Meanwhile a set records the KV blocks the
 * sample holds, so that dropped ones go back with the next decode and the rest at the end. The
 * loop stops on abort, when the selector is done or at the token limit.
 */
#include "generator/frontend/v1/beam_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include <boost/unordered/unordered_flat_set.hpp>

#include "base/event.h"
#include "base/panic.h"
#include "generator/frontend/v1/beam_hypotheses.h"
#include "generator/frontend/v1/logits_process.h"
#include "generator/kernels/logits_kernels.h"

namespace generator {

namespace {

using Outcome = base::Result<void, GeneratorError>;

// Ranks before: a higher score, or the same score at a lower index.
bool ranks_before(const std::pair<float, std::int64_t>& a, const std::pair<float, std::int64_t>& b) {
  return a.first > b.first || (!(a.first < b.first) && a.second < b.second);
}

// A hash set iterates in no fixed order, so sorting makes the list sent to the scheduler depend on
// its contents alone.
std::vector<std::int32_t> held_list(const boost::unordered_flat_set<std::int32_t>& held) {
  std::vector<std::int32_t> list(held.begin(), held.end());
  std::ranges::sort(list);
  return list;
}

}  // namespace

// Returns at most `count` pairs of score and index, best first, or all of them when there are
// fewer scores. Memory stays bounded by `count`, although the input has one score for each beam
// and token.
std::vector<std::pair<float, std::int64_t>> best_candidates(std::span<const float> scores, std::uint64_t count) {
  std::vector<std::pair<float, std::int64_t>> heap;
  heap.reserve(count);
  // The heap's front is the candidate that ranks last.
  for (std::size_t i = 0; i < scores.size(); ++i) {
    const std::pair<float, std::int64_t> candidate{scores[i], static_cast<std::int64_t>(i)};
    if (heap.size() < count) {
      heap.push_back(candidate);
      // A candidate that only ties with the front is not admitted below: indices ascend, so the
      // one already held has the lower index.
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    } else if (count > 0 && candidate.first > heap.front().first) {
      std::pop_heap(heap.begin(), heap.end(), ranks_before);
      heap.back() = candidate;
      std::push_heap(heap.begin(), heap.end(), ranks_before);
    }
  }
  std::sort_heap(heap.begin(), heap.end(), ranks_before);
  return heap;
}

// Between steps, row i of `sequences`, `kv_indices`, `next_tokens` and entry i of `beam_scores`
// describe the same beam, so whatever reorders one must reorder them all.
base::async::Task<Outcome> beam_search(StrategyInputs in, BeamModel model) {
  base::log::Span span(base::log::Level::Info, "telemetry_frontend", "beam_search");
  // The parameters are formatted only when the span is recorded.
  if (span.is_enabled()) {
    span.field("sampling_params", fmt::format("{:?}", base::dbg(in.params)))
        .field("eos_token_id", fmt::format("{:?}", base::dbg(in.eos_token_ids)))
        .field("is_log_softmaxed_prefill", model.is_log_softmaxed_prefill)
        .field("is_log_softmaxed_decode", model.is_log_softmaxed_decode)
        .field("unpadded_vocab_size", fmt::format("{:?}", base::dbg(model.unpadded_vocab_size)))
        .field("name", "beam_search")
        .field("cat", "Generator");
  }
  const std::uint64_t prompt_length = in.prompt.cols();
  auto built = LogitsProcessorList::build(in.params, prompt_length, in.eos_token_ids);
  if (!built) co_return base::unexpected(std::move(built).error());
  const LogitsProcessorList processors = std::move(*built);
  // The selector pads finished hypotheses with the first EOS id: without one the sample is
  // refused before anything is sent, whether or not it was aborted already.
  if (in.eos_token_ids.empty()) {
    co_return base::unexpected(GeneratorError(generator_error::UnsupportedInput{"beam search needs an EOS id"}));
  }
  const auto width = static_cast<std::uint64_t>(static_cast<std::int64_t>(in.params.best_of));
  BeamSelector selector(in.prompt.rows(), width, in.params.early_stopping, 1, 1, in.params.length_penalty, std::nullopt,
                        in.eos_token_ids.front(), in.eos_token_ids);
  if (in.prompt.rows() != 1) base::panic_assert_eq_failed(fmt::format("{}", in.prompt.rows()), "1");
  // All beams start from the same prompt and would otherwise propose the same tokens. The huge
  // handicap makes the first step draw its candidates from beam 0, as long as that beam has enough
  // tokens with a finite score near 0, so the beams diverge.
  std::vector<float> beam_scores(width, -1e9F);
  beam_scores[0] = 0.0F;
  I32Matrix sequences = in.prompt;
  I32Matrix kv_indices;
  // Blocks reported by the model and not yet given back. It is a set because beams share blocks,
  // those of the prompt for instance, and each must be given back once.
  boost::unordered_flat_set<std::int32_t> held;
  I32Matrix next_tokens;
  std::uint64_t steps = 0;
  bool first = true;
  FinishReason reason = FinishReason::Length;
  bool aborted = false;
  std::vector<float> scores;
  for (;;) {
    // Tested before each request, when `held` covers all blocks of the last reply, including those
    // of beams just dropped, so the completion after the loop returns them all.
    if (in.sink->is_aborted()) {
      aborted = true;
      break;
    }
    std::optional<ReplyResult> reply;
    if (first) {
      auto prefilling = prefill(in.exchange, in.prompt);
      reply = co_await std::move(prefilling);
    } else {
      // What remains after removing the surviving beams' blocks belonged only to dropped beams,
      // and this decode hands it back. The set is then emptied and refilled from `kv_indices` once
      // the reply has added its new column.
      for (const std::int32_t index : kv_indices.values()) held.erase(index);
      std::vector<std::int32_t> unused = held_list(held);
      held.clear();
      auto decoding = decode(in.exchange, std::move(unused), next_tokens, kv_indices, prompt_length);
      reply = co_await std::move(decoding);
    }
    if (!*reply) co_return base::unexpected(std::move(*reply).error());
    const ForwardReply& answer = **reply;
    if (first) {
      // The prompt's blocks of every beam: the reply's [rows, columns] broadcast to [W, P], each
      // of its sizes either the target's or 1.
      const I32Matrix& prompt_blocks = answer.kv_indices;
      const std::uint64_t rows = prompt_blocks.rows();
      const std::uint64_t cols = prompt_blocks.cols();
      if ((rows != 1 && rows != width) || (cols != 1 && cols != prompt_length)) {
        base::panic(fmt::format("the prefill's KV indices [{}, {}] cannot be broadcast to the beams' [{}, {}]", rows,
                                cols, width, prompt_length));
      }
      kv_indices = I32Matrix(width, prompt_length);
      for (std::uint64_t beam = 0; beam < width; ++beam) {
        for (std::uint64_t c = 0; c < prompt_length; ++c) {
          kv_indices.at(beam, c) = prompt_blocks.at(rows == 1 ? 0 : beam, cols == 1 ? 0 : c);
        }
      }
    } else {
      if (answer.kv_indices.cols() != 1) base::panic_assert_eq_failed(fmt::format("{}", answer.kv_indices.cols()), "1");
      // Adds the block index of the position just decoded to each beam: a prompt of 5 has 7
      // columns after two decodes.
      kv_indices.append_cols(answer.kv_indices);
    }
    const std::span<const std::int32_t> blocks = kv_indices.values();
    held.insert(blocks.begin(), blocks.end());

    // The prefill's one row serves every beam (or it brings one per beam); a decode brings one
    // per beam.
    const std::uint64_t rows = answer.logits.shape()[0];
    if (rows != width && !(first && rows == 1)) {
      base::panic(fmt::format("the reply's {} rows of logits cannot be broadcast to the {} beams", rows, width));
    }
    const ArrayView<float, 1> row0 = last_position_row(answer, 0);
    // Columns beyond the unpadded vocabulary are cut off here, so padding can neither be chosen
    // nor take a share of the softmax.
    const std::uint64_t vocab = std::min(row0.shape[0], model.unpadded_vocab_size.value_or(row0.shape[0]));
    // Keeps every flat candidate index, and the beam and token derived from it, within 32 signed
    // bits.
    if (width * vocab >= (std::uint64_t{1} << 31)) base::panic("beam search has 2^31 candidates or more");
    // Each row of the reply, narrowed to the real tokens, as log-probabilities, processed.
    std::vector<float> logprobs(rows * vocab);
    for (std::uint64_t r = 0; r < rows; ++r) {
      const ArrayView<float, 1> row = last_position_row(answer, r);
      for (std::uint64_t t = 0; t < vocab; ++t) logprobs[r * vocab + t] = row.at({t});
    }
    // The logits have been copied, so the reply can go before the processing starts. `answer` and
    // `row0` refer into it and must not be used from here on; `rows` and `vocab` are plain copies.
    reply.reset();
    const ArrayView<float, 2> block{logprobs.data(), {rows, vocab}, {static_cast<std::int64_t>(vocab), 1}};
    // Whether the model already normalised its output is told separately for prefill and decode.
    // Normalising has to precede the processors, which work on log-probabilities here.
    if (!(first ? model.is_log_softmaxed_prefill : model.is_log_softmaxed_decode)) log_softmax_inplace(block, 1);
    const std::uint64_t length = sequences.cols();
    auto applied = processors.apply(
        {sequences.values().data(), {sequences.rows(), length}, {static_cast<std::int64_t>(length), 1}}, block);
    if (!applied) {
      // The blocks must go back even when the run fails, or the sample would stay with the
      // scheduler.
      auto releasing =
          release_after_error(in.exchange, std::move(in.sink), std::move(applied).error(), held_list(held));
      co_return co_await std::move(releasing);
    }
    scores.resize(width * vocab);
    // `beam_scores` holds the sum of each beam's earlier log-probabilities, so the totals are
    // comparable across beams. A single prefill row is read by all beams.
    for (std::uint64_t beam = 0; beam < width; ++beam) {
      const float* source = logprobs.data() + (rows == 1 ? 0 : beam) * vocab;
      for (std::uint64_t t = 0; t < vocab; ++t) scores[beam * vocab + t] = source[t] + beam_scores[beam];
    }
    // Each beam can propose a given EOS id once, so with one such id at most `width` of the 2 x
    // `width` candidates end a sequence, and enough others remain to fill the beams.
    const std::vector<std::pair<float, std::int64_t>> best = best_candidates(scores, 2 * width);
    std::vector<float> best_scores;
    std::vector<std::int32_t> best_tokens;
    std::vector<std::int32_t> best_beams;
    // The scores lie beam after beam, so division recovers the beam and the remainder the token:
    // with a vocabulary of 100, index 250 is token 50 of beam 2.
    for (const auto& [score, flat] : best) {
      best_scores.push_back(score);
      best_beams.push_back(static_cast<std::int32_t>(flat / static_cast<std::int64_t>(vocab)));
      best_tokens.push_back(static_cast<std::int32_t>(flat % static_cast<std::int64_t>(vocab)));
    }
    // The prompt is repeated for each beam only now, after the processors have seen it as one row,
    // because the selection and the reordering below address `width` rows.
    if (first) {
      I32Matrix broadcast(width, length);
      for (std::uint64_t beam = 0; beam < width; ++beam)
        std::ranges::copy(sequences.row(0), broadcast.row(beam).begin());
      sequences = std::move(broadcast);
    }
    const std::uint64_t n = best.size();
    auto selection =
        selector.select_step({sequences.values().data(), {width, length}, {static_cast<std::int64_t>(length), 1}},
                             {best_scores.data(), {1, n}, {static_cast<std::int64_t>(n), 1}},
                             {best_tokens.data(), {1, n}, {static_cast<std::int64_t>(n), 1}},
                             {best_beams.data(), {1, n}, {static_cast<std::int64_t>(n), 1}});
    if (!selection) {
      auto releasing =
          release_after_error(in.exchange, std::move(in.sink), std::move(selection).error(), held_list(held));
      co_return co_await std::move(releasing);
    }
    beam_scores = selection->next_beam_scores;
    // Built in fresh matrices because several beams may share a parent: with parents 1, 1, 0,
    // copying in place would overwrite row 0 before the last beam reads it. Afterwards `sequences`
    // is one column longer than `kv_indices`, since the new token has no block until the next
    // decode.
    I32Matrix next_sequences(width, length + 1);
    I32Matrix next_kv(width, kv_indices.cols());
    next_tokens = I32Matrix(width, 1);
    for (std::uint64_t beam = 0; beam < width; ++beam) {
      const auto parent = static_cast<std::uint64_t>(selection->next_beam_indices[beam]);
      if (parent >= width) base::panic_index_out_of_bounds(fmt::format("{}", width), fmt::format("{}", parent));
      std::ranges::copy(sequences.row(parent), next_sequences.row(beam).begin());
      next_sequences.at(beam, length) = selection->next_beam_tokens[beam];
      std::ranges::copy(kv_indices.row(parent), next_kv.row(beam).begin());
      next_tokens.at(beam, 0) = selection->next_beam_tokens[beam];
    }
    sequences = std::move(next_sequences);
    kv_indices = std::move(next_kv);
    ++steps;
    // Leaves `held` as the last reply filled it, so the completion also returns the blocks of
    // beams this step dropped.
    if (selection->all_done || steps >= in.params.max_tokens) break;
    first = false;
  }
  if (aborted) {
    auto completing = complete(in.exchange, std::move(in.sink), FinishReason::Abort, held_list(held));
    co_return co_await std::move(completing);
  }
  const std::uint64_t length = sequences.cols();
  // The length limit includes the prompt, as the sequences do.
  const I32Matrix decoded =
      selector.select_final({sequences.values().data(), {width, length}, {static_cast<std::int64_t>(length), 1}},
                            {beam_scores.data(), {width}, {1}}, in.params.max_tokens + prompt_length);
  const std::span<const std::int32_t> chosen = decoded.row(0);
  // Drops the prompt, which the selected row still carries at its front.
  std::vector<std::int32_t> generated(
      chosen.begin() + static_cast<std::ptrdiff_t>(std::min(prompt_length, chosen.size())), chosen.end());
  // A finished hypothesis is followed by an EOS, while a beam still running at the token limit
  // fills the whole width. With a prompt of 5 and a limit of 3, a hypothesis of 6 tokens gives a
  // row of 7 ending in EOS and so Stop; a running beam of 8 leaves no room for one and, unless its
  // own last token is an EOS id, keeps Length.
  if (!generated.empty() && std::ranges::find(in.eos_token_ids, generated.back()) != in.eos_token_ids.end()) {
    reason = FinishReason::Stop;
  }
  // The tokens have to be pushed before the completion, which takes the sink over and finishes it.
  // They arrive in one batch, as no beam is final until the search ends.
  in.sink->push_tokens(std::move(generated), {});
  auto completing = complete(in.exchange, std::move(in.sink), reason, held_list(held));
  co_return co_await std::move(completing);
}

}  // namespace generator
