#include "generator/frontend/v1/greedy_search.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "base/event.h"
#include "base/panic.h"
#include "generator/frontend/top_logprobs.h"
#include "generator/frontend/v1/logits_process.h"
#include "generator/frontend/v1/sampling_rng.h"
#include "generator/frontend/v1/weighted_draw.h"
#include "generator/kernels/logits_kernels.h"

namespace generator {

namespace {

using Outcome = base::Result<void, GeneratorError>;

std::span<const float> contiguous_probabilities(const ArrayView<float, 1>& row) {
  if (row.strides[0] != 1) base::panic("the logits row of a sample is not contiguous");
  return {row.data, row.shape[0]};
}

// The token of the processed row, and its logprob list when asked.
base::Result<std::pair<std::int32_t, PositionLogprobs>, GeneratorError> choose(const ArrayView<float, 1>& row,
                                                                               bool sampled,
                                                                               const SamplingParams& params) {
  std::int32_t token = 0;
  if (sampled) {
    softmax_inplace(row);
    token = VL_TRY(draw_token(contiguous_probabilities(row), next_sampling_word()));
  } else {
    token = static_cast<std::int32_t>(argmax(ArrayView<const float, 1>{row.data, row.shape, row.strides}));
    if (params.logprobs) softmax_inplace(row);
  }
  PositionLogprobs logprobs;
  if (params.logprobs) {
    logprobs = top_logprobs(contiguous_probabilities(row), *params.logprobs, static_cast<std::uint32_t>(token));
  }
  return std::pair{token, std::move(logprobs)};
}

// The sample's block list for its next decode, written into `spare` when that has room for it.
// `spare` is the memory of the list its last decode sent, which the scheduler hands back in the
// reply (the reply's new block is written into it): a list made with room for as many more
// blocks again then serves the decodes after it without an allocation, where an exact copy
// per decode would allocate on this thread and be freed on the scheduler's.
I32Matrix blocks_to_send(const I32Matrix& blocks, I32Matrix&& spare) {
  const std::uint64_t count = blocks.rows() * blocks.cols();
  if (count > spare.heap_capacity()) spare = I32Matrix(1, 2 * count);
  return blocks.block(0, blocks.rows(), 0, blocks.cols(), std::move(spare));
}

// Random sampling when `flags` are given, greedy search otherwise.
base::async::Task<Outcome> token_by_token(StrategyInputs in, std::optional<SamplingFlags> flags) {
  const bool sampled = flags.has_value();
  base::log::Span span(base::log::Level::Info, "telemetry_frontend", sampled ? "random_sampling" : "greedy_search");
  if (span.is_enabled()) {
    span.field("sampling_params", fmt::format("{:?}", base::dbg(in.params)))
        .field("eos_token_id", fmt::format("{:?}", base::dbg(in.eos_token_ids)));
    if (flags) {
      span.field("is_log_softmaxed_prefill", flags->is_log_softmaxed_prefill)
          .field("is_log_softmaxed_decode", flags->is_log_softmaxed_decode);
    }
    span.field("name", sampled ? "sampling" : "greedy_search").field("cat", "Generator");
  }
  const std::uint64_t prompt_length = in.prompt.cols();
  auto built = LogitsProcessorList::build(in.params, prompt_length, in.eos_token_ids);
  if (!built) co_return base::unexpected(std::move(built).error());
  const LogitsProcessorList processors = std::move(*built);
  if (in.sink->is_aborted()) {
    auto completing = complete(in.exchange, std::move(in.sink), FinishReason::Abort, {});
    co_return co_await std::move(completing);
  }
  if (in.prompt.rows() != 1) base::panic_assert_eq_failed(fmt::format("{}", in.prompt.rows()), "1");
  std::vector<std::int32_t> sequence(in.prompt.row(0).begin(), in.prompt.row(0).end());
  auto prefilling = prefill(in.exchange, in.prompt);
  std::optional<ReplyResult> reply = co_await std::move(prefilling);
  if (!*reply) co_return base::unexpected(std::move(*reply).error());
  I32Matrix kv_indices = std::move((*reply)->kv_indices);
  I32Matrix spare;
  FinishReason reason = FinishReason::Length;
  // A greedy row that no processor changes and that gives no logprobs is only read: its buffer
  // counts no write, so the backend that wrote it knows it unchanged.
  const bool read_only = !sampled && !in.params.logprobs && processors.empty();
  using Chosen = base::Result<std::pair<std::int32_t, PositionLogprobs>, GeneratorError>;
  for (;;) {
    const ArrayView<const float, 1> values = read_only ? last_position_values(**reply, 0) : ArrayView<const float, 1>{};
    const ArrayView<float, 1> row = read_only ? ArrayView<float, 1>{} : last_position_row(**reply, 0);
    if (in.sink->is_aborted()) {
      reason = FinishReason::Abort;
      break;
    }
    const std::uint64_t length = sequence.size();
    auto applied = processors.apply({sequence.data(), {1, length}, {static_cast<std::int64_t>(length), 1}},
                                    {row.data, {1, row.shape[0]}, {0, row.strides[0]}});
    Chosen chosen = !applied   ? Chosen(base::unexpected(std::move(applied).error()))
                    : read_only ? Chosen(std::pair{static_cast<std::int32_t>(argmax(values)), PositionLogprobs{}})
                                : choose(row, sampled, in.params);
    if (!chosen) {
      reply.reset();
      auto releasing =
          release_after_error(in.exchange, std::move(in.sink), std::move(chosen).error(), kv_indices.to_vector());
      co_return co_await std::move(releasing);
    }
    const std::int32_t token = chosen->first;
    in.sink->push_token(token, std::move(chosen->second));
    if (std::ranges::find(in.eos_token_ids, token) != in.eos_token_ids.end()) {
      reason = FinishReason::Stop;
      break;
    }
    sequence.push_back(token);
    if (sequence.size() - prompt_length >= in.params.max_tokens) {
      reason = FinishReason::Length;
      break;
    }
    // The reply's pooled logits go back before the next pass needs them.
    spare = std::move((*reply)->kv_indices);
    reply.reset();
    // The reply is awaited in this frame when the channel took the message at once.
    AskedDecode asked =
        ask_decode(in.exchange, {}, I32Matrix(1, 1, token), blocks_to_send(kv_indices, std::move(spare)), 0);
    if (asked.unsent) {
      auto answering = answer(in.exchange, std::move(asked));
      reply = co_await std::move(answering);
    } else {
      auto receiving = asked.reply.wait_recv();
      reply = reply_outcome(co_await std::move(receiving));
    }
    if (!*reply) co_return base::unexpected(std::move(*reply).error());
    kv_indices.append_cols((*reply)->kv_indices);
  }
  reply.reset();
  // Greedy search holds exactly one row of blocks; random sampling gives back its first row and
  // ignores any other.
  if (sampled) {
    if (kv_indices.rows() == 0) base::panic("the sample holds no row of KV-cache blocks");
  } else if (kv_indices.rows() != 1) {
    base::panic_assert_eq_failed(fmt::format("{}", kv_indices.rows()), "1");
  }
  const std::span<const std::int32_t> held = kv_indices.row(0);
  auto completing =
      complete(in.exchange, std::move(in.sink), reason, std::vector<std::int32_t>(held.begin(), held.end()));
  co_return co_await std::move(completing);
}

}  // namespace

base::async::Task<base::Result<void, GeneratorError>> greedy_search(StrategyInputs inputs) {
  return token_by_token(std::move(inputs), std::nullopt);
}

base::async::Task<base::Result<void, GeneratorError>> random_sampling(StrategyInputs inputs, SamplingFlags flags) {
  return token_by_token(std::move(inputs), flags);
}

}  // namespace generator
