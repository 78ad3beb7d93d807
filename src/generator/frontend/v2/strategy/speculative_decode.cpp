/*
 * Runs a sample as a loop of propose, verify and trim. `speculative_decode` prefills the target
 * model, chooses the first token from its reply and then calls `iterate` until a finish reason or
 * an error comes back. `iterate` takes candidates from `generate_candidates`, has the target score
 * them, pushes the accepted tokens to the sink and cuts both KV index lists back. `Run` carries
 * the state: between iterations `input` ends with a token that neither cache holds yet, and
 * cut-off indices wait in the unused lists until a request takes them.
 */
#include "generator/frontend/v2/strategy/speculative_decode.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/float_text.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "generator/frontend/v1/logits_process.h"
#include "generator/frontend/v2/strategy/speculative_sampling.h"
#include "generator/kernels/logits_kernels.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

namespace {

using Outcome = base::Result<void, GeneratorError>;
constexpr std::string_view kTarget = "velmora_generator::frontend::v2::strategy::speculative";

bool is_eos(std::span<const std::int32_t> eos, std::int32_t token) {
  return std::ranges::find(eos, token) != eos.end();
}

// The greedy sampler: the processors over the row, then its argmax; the token ends the sample
// when it is an EOS id or the max_tokens-th one after `prompt_length`.
struct GreedyChoice {
  std::int32_t token = 0;
  bool is_end = false;
};

// Works on the row in place: after the call it holds the processed logits, which is what
// `copy_row` then stores for the acceptance test.
base::Result<GreedyChoice, GeneratorError> greedy_choice(const LogitsProcessorList& processors,
                                                         std::span<const std::int32_t> sequence,
                                                         const ArrayView<float, 1>& row, std::uint64_t prompt_length,
                                                         const StrategyInputs& in) {
  const std::uint64_t length = sequence.size();
  // Sequence and row are passed as matrices of one row without copying; the row's own stride is
  // kept for its elements.
  VL_TRY(processors.apply({sequence.data(), {1, length}, {static_cast<std::int64_t>(length), 1}},
                          {row.data, {1, row.shape[0]}, {0, row.strides[0]}}));
  const auto token = static_cast<std::int32_t>(argmax(ArrayView<const float, 1>{row.data, row.shape, row.strides}));
  // The chosen token is not in `sequence` yet, hence the + 1. With a prompt of 5 and `max_tokens`
  // 3, a sequence of 7 makes this the third new token, and 8 >= 8 ends the sample.
  const bool end = is_eos(in.eos_token_ids, token) || length + 1 >= prompt_length + in.params.max_tokens;
  return GreedyChoice{token, end};
}

// A candidate's processed logits row, owned: [1, 1, vocabulary].
struct CandidateRow {
  std::vector<float> values;
  // The view points into `values`, so it holds only while this row lives and its vector is not
  // resized.
  ArrayView<float, 3> view() {
    const std::uint64_t v = values.size();
    return {values.data(), {1, 1, v}, {static_cast<std::int64_t>(v), static_cast<std::int64_t>(v), 1}};
  }
};

// Reads through the stride of the source and packs the values densely, as `CandidateRow::view`
// expects.
CandidateRow copy_row(const ArrayView<float, 1>& row) {
  CandidateRow copy;
  copy.values.resize(row.shape[0]);
  for (std::uint64_t i = 0; i < row.shape[0]; ++i) copy.values[i] = row.at({i});
  return copy;
}

// The debug texts of the arrays (I32Matrix::debug_text); a logits row shows its first and last
// three values around its length.
std::string optional_matrix_text(const std::optional<I32Matrix>& m) { return m ? m->debug_text() : "none"; }

std::string rows_text(const std::vector<CandidateRow>& rows) {
  constexpr std::size_t kShown = 3;
  std::string text = "[";
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::vector<float>& v = rows[i].values;
    text += i == 0 ? "[" : ", [";
    for (std::size_t j = 0; j < v.size(); ++j) {
      // With 10 values, 0 to 2 are printed, then j jumps to 7 and 7 to 9 follow. The jump lands
      // beyond `kShown`, so the marker appears once.
      if (v.size() > 2 * kShown && j == kShown) {
        text += fmt::format(", ... ({} values)", v.size());
        j = v.size() - kShown;
      }
      text += fmt::format("{}{}", j == 0 ? "" : ", ", base::float_debug_text(v[j]));
    }
    text += "]";
  }
  return text + "]";
}

// For both helpers `n` must not exceed the number of columns, because the unsigned subtraction
// would wrap.
I32Matrix last_cols(const I32Matrix& m, std::uint64_t n) { return m.block(0, m.rows(), m.cols() - n, m.cols()); }
I32Matrix drop_cols(const I32Matrix& m, std::uint64_t n) { return m.block(0, m.rows(), 0, m.cols() - n); }

struct Run {
  // A reference into the coroutine frame of `speculative_decode`, which outlives each `iterate`
  // call it awaits.
  StrategyInputs& in;
  std::uint64_t draft_length;
  LogitsProcessorList target_processors;
  std::vector<std::int32_t> input;
  I32Matrix target_kv;
  std::optional<I32Matrix> draft_kv;
  // The last token of `input` once an iteration has accepted tokens; the draft's next decode
  // starts from it. It is empty exactly as long as `draft_kv` is at the start of an iteration.
  std::optional<std::int32_t> current_next;
  // Indices trimmed from the target's cache that no request has carried back yet; `unused_draft`
  // is the same for the draft.
  std::vector<std::int32_t> unused_target;
  std::vector<std::int32_t> unused_draft;
  // The draft's KV indices while candidates are being generated: what an error gives back.
  std::optional<I32Matrix> working_draft_kv;
};

// The pooled logits of a reply go back before the next pass needs a buffer.
void drop(ReplyResult& reply) { reply = base::unexpected(GeneratorError(generator_error::EngineTerminated{})); }

struct Candidates {
  // `ids` and `rows` run in parallel: `rows[i]` is the processed row from which `ids[i]` was
  // chosen.
  std::vector<std::int32_t> ids;
  std::vector<CandidateRow> rows;
  I32Matrix draft_kv;
};

// The first call prefills the draft with the whole input and takes a candidate from that reply;
// later calls start by decoding the current token. With a draft length of 4 that is one prefill
// and up to 3 decodes, or up to 4 decodes. Either way the last candidate is never fed to the
// draft, so the draft's cache ends one token short of the target's after verification.
base::async::Task<base::Result<Candidates, GeneratorError>> generate_candidates(Run& run) {
  VL_TRACE(kTarget, "Generating candidate ids for sample_id: {}", sample_id_text(run.in.exchange.metadata.id));
  const std::uint64_t current = run.input.size();
  auto built = LogitsProcessorList::build(run.in.params, current, run.in.eos_token_ids);
  if (!built) co_return base::unexpected(std::move(built).error());
  const LogitsProcessorList processors = std::move(*built);
  Candidates out;
  // A copy, because candidates are unconfirmed: `run.input` grows only after the acceptance in
  // `iterate`.
  std::vector<std::int32_t> sequence = run.input;
  std::uint64_t remaining = run.draft_length;
  std::int32_t next = 0;
  if (!run.draft_kv) {
    if (run.current_next) base::panic_assertion_failed("current_next_tokens.is_none()");
    // The trailing true goes with the draft's requests; the target's prefill and verification pass
    // false.
    auto prefilling = prefill(run.in.exchange, I32Matrix(1, current, sequence), true);
    ReplyResult reply = co_await std::move(prefilling);
    if (!reply) co_return base::unexpected(std::move(reply).error());
    // The draft now holds the prefill's blocks, also when its choice fails.
    out.draft_kv = reply->kv_indices;
    run.working_draft_kv = out.draft_kv;
    const ArrayView<float, 1> row = last_position_row(*reply, 0);
    const GreedyChoice choice = VL_CO_TRY(greedy_choice(processors, sequence, row, current, run.in));
    out.ids.push_back(choice.token);
    // Copied after `greedy_choice` so that the processed values are kept, and before the reply
    // that owns the row goes out of scope.
    out.rows.push_back(copy_row(row));
    next = choice.token;
    if (choice.is_end) co_return out;
    sequence.push_back(choice.token);
    // The prefill's candidate counts against the draft length; a draft length of 0 leaves no
    // decode, and the verification's check stops on the one candidate.
    remaining = remaining > 0 ? remaining - 1 : 0;
  } else {
    if (!run.current_next) base::panic("next token must exist at this point");
    out.draft_kv = *run.draft_kv;
    next = *run.current_next;
  }
  for (std::uint64_t i = 0; i < remaining; ++i) {
    VL_TRACE(kTarget, "Candidate generator {}/{} in progress", i, run.draft_length);
    // The trimmed indices travel with the first decode alone. The exchange empties the list, so a
    // later error or completion does not give them back a second time.
    std::vector<std::int32_t> unused = i == 0 ? std::exchange(run.unused_draft, {}) : std::vector<std::int32_t>{};
    auto decoding = decode(run.in.exchange, std::move(unused), I32Matrix(1, 1, next), out.draft_kv, current, true);
    ReplyResult reply = co_await std::move(decoding);
    if (!reply) co_return base::unexpected(std::move(reply).error());
    // The next decode must see the token just fed, so its column is added before the loop goes on.
    // The working copy follows at once, since `greedy_choice` below can fail and the error path
    // reads it.
    out.draft_kv.append_cols(reply->kv_indices);
    run.working_draft_kv = out.draft_kv;
    const ArrayView<float, 1> row = last_position_row(*reply, 0);
    const GreedyChoice choice = VL_CO_TRY(greedy_choice(processors, sequence, row, current, run.in));
    out.ids.push_back(choice.token);
    out.rows.push_back(copy_row(row));
    next = choice.token;
    // An ended candidate leaves fewer than `draft_length` of them; `iterate` therefore works with
    // the actual count k.
    if (choice.is_end) break;
  }
  co_return out;
}

// The full list to hand back at the end of a sample: the columns still in use, then the trimmed
// ones not yet returned.
std::vector<std::int32_t> with_unused(const I32Matrix& kv, const std::vector<std::int32_t>& unused) {
  std::vector<std::int32_t> list = kv.to_vector();
  list.insert(list.end(), unused.begin(), unused.end());
  return list;
}

// One iteration after the first token: the finish reason when the sample ends with it.
base::async::Task<base::Result<std::optional<FinishReason>, GeneratorError>> iterate(Run& run,
                                                                                     std::uint64_t max_total_length) {
  auto generating = generate_candidates(run);
  base::Result<Candidates, GeneratorError> generated = co_await std::move(generating);
  if (!generated) co_return base::unexpected(std::move(generated).error());
  Candidates& candidates = *generated;
  VL_DEBUG(kTarget, "candidate input ids: {}", fmt::join(candidates.ids, ", "));
  VL_DEBUG(kTarget, "candidate input distribution: {}", rows_text(candidates.rows));
  VL_DEBUG(kTarget, "updated draft indices: {}", candidates.draft_kv.debug_text());
  const std::uint64_t k = candidates.ids.size();
  // The current token leads because the target has not cached it yet. If the input ends in 7 and
  // the candidates are 8 and 9, the target gets 7, 8, 9: row 0 judges 8, row 1 judges 9 and row 2
  // supplies the extra token.
  std::vector<std::int32_t> next_tokens{run.input.back()};
  next_tokens.insert(next_tokens.end(), candidates.ids.begin(), candidates.ids.end());
  if (run.draft_length + 1 < next_tokens.size()) {
    base::panic_assertion_failed("draft_length + 1 >= target_next_tokens.dim().1");
  }
  auto verifying = decode(run.in.exchange, std::exchange(run.unused_target, {}), I32Matrix(1, k + 1, next_tokens),
                          run.target_kv, 0, false);
  ReplyResult reply = co_await std::move(verifying);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // All k + 1 new columns are recorded first, accepted or not; the rejected ones are cut off below
  // once the acceptance is known.
  run.target_kv.append_cols(reply->kv_indices);
  std::vector<float> ratios = speculative_random_ratios(k);
  if (ratios.size() != k) base::panic_assert_eq_failed(fmt::format("{}", ratios.size()), fmt::format("{}", k));
  std::vector<ArrayView<float, 3>> drafts;
  // The views point into `candidates.rows`, and the sampling overwrites those rows with
  // probabilities.
  for (CandidateRow& row : candidates.rows) drafts.push_back(row.view());
  ArrayView<float, 3> target = reply->logits.view();
  if (target.shape[1] < k + 1)
    base::panic_index_out_of_bounds(fmt::format("{}", k), fmt::format("{}", target.shape[1]));
  // `speculative_sampling` insists on exactly k + 1 rows, so surplus positions of the reply are
  // hidden by narrowing the shape.
  target.shape[1] = k + 1;
  // Narrower than `check_greedy_only`: a nonzero temperature below `kGreedyTemperature` passes
  // that check but takes its extra token from the weighted draw.
  const bool greedy_final = run.in.params.temperature == 0.0F;
  const SpeculativeSamplingOutput accepted =
      speculative_sampling(candidates.ids, drafts, target, ratios, run.in.eos_token_ids, greedy_final);
  // `target` points into the reply's logits and must not be used from here on; `accepted` owns its
  // tokens.
  drop(reply);
  // The error path prefers the working copy. Left set, it would give back the untrimmed columns
  // together with `unused_draft`, so the same indices twice, if the catch-up decode failed.
  run.working_draft_kv.reset();
  VL_DEBUG(kTarget, "valid tokens: {}", fmt::join(accepted.valid_tokens, ", "));
  VL_DEBUG(kTarget, "n_matches: {}", accepted.n_matches);
  VL_DEBUG(kTarget, "is end: {}", accepted.is_end);
  if (accepted.valid_tokens.empty()) base::panic_assertion_failed("!valid_tokens.is_empty()");
  if (run.draft_length + 1 < accepted.valid_tokens.size()) {
    base::panic_assertion_failed("draft_length + 1 >= valid_tokens.len()");
  }
  VL_DEBUG(kTarget, "valid token length: {}", accepted.valid_tokens.size());
  // Tokens beyond the limit are not pushed: with a total of 20 and an input of 18, three accepted
  // tokens push two. `input` still takes all three, and the length check at the end then stops the
  // sample.
  const std::uint64_t room = max_total_length > run.input.size() ? max_total_length - run.input.size() : 0;
  for (std::uint64_t i = 0; i < std::min<std::uint64_t>(room, accepted.valid_tokens.size()); ++i) {
    run.in.sink->push_token(accepted.valid_tokens[i], {});
  }
  run.input.insert(run.input.end(), accepted.valid_tokens.begin(), accepted.valid_tokens.end());
  run.current_next = accepted.valid_tokens.back();
  // Say both caches held 10 columns and k is 4: the target now has 15, the draft 14. With 2
  // matches, 2 are rejected; the target drops 2 and the draft 1, leaving 13 each, for the old 10,
  // the current token and the two matches.
  const std::uint64_t rejected = k - accepted.n_matches;
  VL_DEBUG(kTarget, "num rejected tokens: {}", rejected);
  I32Matrix& t = run.target_kv;
  I32Matrix d = std::move(candidates.draft_kv);
  VL_DEBUG(kTarget, "target output kv indices: {}", t.debug_text());
  VL_DEBUG(kTarget, "updated draft kv indices: {}", d.debug_text());
  if (rejected == 0) {
    assert_eq(t.cols(), d.cols() + 1);
  } else {
    run.unused_target = last_cols(t, rejected).to_vector();
    t = drop_cols(t, rejected);
    // With a single rejection only the last candidate falls, and the draft was never fed that one,
    // so it has nothing to cut.
    if (rejected >= 2) {
      run.unused_draft = last_cols(d, rejected - 1).to_vector();
      d = drop_cols(d, rejected - 1);
    }
    assert_eq(t.cols(), d.cols());
  }
  // Stored before the catch-up decode, so that an error there still finds the draft's indices to
  // give back.
  run.draft_kv = std::move(d);
  if (accepted.is_end) co_return FinishReason::Stop;
  // When every candidate stood, the draft still lacks the last one. One decode feeds it, only for
  // the cache entry: its logits are not read. In the example above the draft goes from 14 to 15
  // columns and is level with the target again.
  if (rejected == 0) {
    if (t.cols() - 1 != run.draft_kv->cols()) {
      base::panic_assertion_failed("target_kv_indices.dim().1 - 1 == draft_kv_indices.as_ref().unwrap().dim().1");
    }
    // With the greedy sampler's shared prompt length, 0, as the target's verification.
    auto catching_up = decode(run.in.exchange, {}, I32Matrix(1, 1, candidates.ids.back()), *run.draft_kv, 0, true);
    ReplyResult caught = co_await std::move(catching_up);
    if (!caught) co_return base::unexpected(std::move(caught).error());
    run.draft_kv->append_cols(caught->kv_indices);
  }
  // An empty optional tells the caller's loop to run another iteration.
  if (run.input.size() < max_total_length) co_return std::nullopt;
  VL_DEBUG(kTarget, "max total length reached. current len: {}, max_total_length: {}", run.input.size(),
           max_total_length);
  co_return FinishReason::Length;
}

}  // namespace

base::Result<void, GeneratorError> check_greedy_only(const SamplingParams& params) {
  // A NaN temperature fails the comparison and is refused as well.
  if (!params.use_beam_search && params.temperature < kGreedyTemperature) return {};
  return base::unexpected(generator_error::UnsupportedInput{
      fmt::format("not yet implemented: Currently only greedy sampling is supported, got: {:?}", base::dbg(params))});
}

// The sink moves into `complete` or `release_after_error`, so each of these calls is followed
// directly by the return and nothing may touch `in.sink` after it.
base::async::Task<base::Result<void, GeneratorError>> speculative_decode(StrategyInputs in,
                                                                         std::uint64_t draft_length) {
  base::log::Span span(base::log::Level::Info, "telemetry_frontend", "speculative_decode");
  if (span.is_enabled()) span.field("cat", "Generator");
  // Tested before the parameters, so an aborted sample finishes as aborted even when its
  // parameters would be refused.
  if (in.sink->is_aborted()) {
    auto completing = complete(in.exchange, std::move(in.sink), FinishReason::Abort, {});
    co_return co_await std::move(completing);
  }
  const base::Result<void, GeneratorError> greedy = check_greedy_only(in.params);
  if (!greedy) co_return greedy;
  const std::uint64_t prompt_length = in.prompt.cols();
  if (in.prompt.rows() != 1) base::panic_assert_eq_failed(fmt::format("{}", in.prompt.rows()), "1");
  const std::uint64_t max_total_length = prompt_length + in.params.max_tokens;
  // Built before the prefill, so that a failure here returns with no KV indices to give back.
  auto built = LogitsProcessorList::build(in.params, prompt_length, in.eos_token_ids);
  if (!built) co_return base::unexpected(std::move(built).error());
  Run run{
      in, draft_length, std::move(*built), std::vector<std::int32_t>(in.prompt.row(0).begin(), in.prompt.row(0).end()),
      {}, std::nullopt, std::nullopt,      {},
      {}, std::nullopt};
  auto prefilling = prefill(in.exchange, in.prompt, false);
  ReplyResult reply = co_await std::move(prefilling);
  if (!reply) co_return base::unexpected(std::move(reply).error());
  // Kept before the token is chosen, because a failing choice must release these indices.
  run.target_kv = reply->kv_indices;
  const base::Result<GreedyChoice, GeneratorError> first =
      greedy_choice(run.target_processors, run.input, last_position_row(*reply, 0), prompt_length, in);
  drop(reply);
  if (!first) {
    auto releasing = release_after_error(in.exchange, std::move(in.sink), first.error(), run.target_kv.to_vector());
    co_return co_await std::move(releasing);
  }
  in.sink->push_token(first->token, {});
  run.input.push_back(first->token);
  if (first->is_end) {
    // EOS takes precedence when the first token is also the last one allowed. The draft has not
    // run yet, so only the target's indices are returned.
    const FinishReason reason = is_eos(in.eos_token_ids, first->token) ? FinishReason::Stop : FinishReason::Length;
    auto completing = complete(in.exchange, std::move(in.sink), reason, run.target_kv.to_vector());
    co_return co_await std::move(completing);
  }
  std::optional<FinishReason> reason;
  for (std::uint32_t loop = 0; !reason; ++loop) {
    // An abort is noticed between iterations only; one already running finishes first and its
    // tokens are pushed.
    if (in.sink->is_aborted()) {
      reason = FinishReason::Abort;
      break;
    }
    VL_DEBUG(kTarget, "--------loop counter: {}---------", loop);
    VL_DEBUG(kTarget, "input ids: [[{}]]", fmt::join(run.input, ", "));
    VL_DEBUG(kTarget, "current next tokens: {}",
             run.current_next ? fmt::format("[[{}]]", *run.current_next) : std::string("none"));
    VL_DEBUG(kTarget, "draft kv indices: {}", optional_matrix_text(run.draft_kv));
    auto iterating = iterate(run, max_total_length);
    base::Result<std::optional<FinishReason>, GeneratorError> step = co_await std::move(iterating);
    if (!step) {
      // This error is passed on as it is, without a release request.
      if (std::holds_alternative<generator_error::EngineTerminated>(step.error()))
        co_return base::unexpected(step.error());
      std::optional<std::vector<std::int32_t>> draft;
      // The working copy is set from the draft's first reply of an iteration until the acceptance,
      // and then covers more columns than `draft_kv`. In the first iteration it is the only
      // record. If neither is set, the draft never answered and the optional stays empty.
      if (run.working_draft_kv) {
        draft = with_unused(*run.working_draft_kv, run.unused_draft);
      } else if (run.draft_kv) {
        draft = with_unused(*run.draft_kv, run.unused_draft);
      }
      auto releasing = release_after_error(in.exchange, std::move(in.sink), step.error(),
                                           with_unused(run.target_kv, run.unused_target), std::move(draft));
      co_return co_await std::move(releasing);
    }
    reason = *step;
  }
  // The last iteration may have trimmed columns with no later request to carry them, so the
  // completion returns them with the rest.
  std::optional<std::vector<std::int32_t>> draft;
  if (run.draft_kv) draft = with_unused(*run.draft_kv, run.unused_draft);
  auto completing = complete(in.exchange, std::move(in.sink), *reason, with_unused(run.target_kv, run.unused_target),
                             std::move(draft));
  co_return co_await std::move(completing);
}

}  // namespace generator
