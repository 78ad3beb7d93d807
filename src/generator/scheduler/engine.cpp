/*
 * Works out from the compiled pipelines which lengths an engine can serve, and admits samples
 * against those limits. engine_limits and draft_reach compute the limits, check_sample compares a
 * sample with them, and run_sample then spawns a detached sample_task that waits for a semaphore
 * permit before it runs the given body. create ties the engine to its scheduler loop through the
 * request channel: the engine keeps the sender and the loop gets the receiver. The limits must
 * mirror how prompts are later chunked and fitted, so a change to the chunk sizing in
 * chunk_prefill needs the same change here. The table of abort flags is separate and has its own
 * mutex.
 */
#include "generator/scheduler/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <span>

#include <boost/system/system_error.hpp>

#include "base/arith.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/pipeline/bucket_queries.h"
#include "generator/termination_guard.h"

namespace generator {

namespace {

constexpr std::string_view kGeneratorTarget = "velmora_generator::scheduler::generator";
constexpr SampleId kLastSampleId = 9223372036854775806ULL;

GeneratorError unsupported(std::string text) { return generator_error::UnsupportedInput{std::move(text)}; }

// The last argument is whichever limit refused the sample: the decode buckets, the reach for its
// rows, the draft's reach or the beam pipelines of its max_tokens.
GeneratorError beyond_buckets(std::uint64_t max_tokens, std::uint64_t len, std::uint64_t max_sequence_length) {
  return unsupported(fmt::format("max_tokens ({}) + prompt_len ({}) is larger than the max sequence length ({}) of the "
                                 "buckets.",
                                 max_tokens, len, max_sequence_length));
}

// The parameters are taken by value, so the coroutine's frame owns the body, the context and a
// share of the semaphore for as long as the detached task runs.
base::async::Task<void> sample_task(SampleTask body, SampleContext context,
                                    std::shared_ptr<base::async::Semaphore> samples) {
  auto acquiring = samples->acquire(1);
  auto permit = co_await std::move(acquiring);
  if (!permit) base::panic("the sample semaphore is closed");
  if (context.id > kLastSampleId) base::panic("too much samples are requested from this generator instance");
  // Made after the permit, so that the guard's sender goes before the permit does: the next
  // sample is admitted once everything this one holds is released.
  FrontendTerminationGuard<RequestMessage> guard(context.requests);
  // Filled inside the try and read after it; a body that throws never gets there, since the
  // exception leaves the task.
  std::optional<base::Result<void, GeneratorError>> ran;
  try {
    // The context is moved away here, so the guard, which takes its sender from it, has to be
    // built earlier.
    auto running = body(std::move(context));
    ran = co_await std::move(running);
  } catch (const boost::system::system_error& failure) {
    // The engine's runtime shutting down aborts the task: no fault, nothing to report.
    guard.spare_if_aborted(failure);
    throw;
  }
  // The task is detached and returns nothing, so the log is the only place where this function
  // passes on an error of the body.
  const base::Result<void, GeneratorError>& result = *ran;
  if (!result && !std::holds_alternative<generator_error::EngineTerminated>(result.error())) {
    VL_ERROR(kGeneratorTarget, "Failed to run sample").field("e", result.error().display());
  }
}

// The longest prompt a prefill pipeline takes whole: its attention and its attention - kv hold
// the prompt (the policies' prefill fit).
std::uint64_t longest_whole_prompt(std::span<const PipelineInfo> pipelines) {
  // Stays 0 when no prefill pipeline has a batch size, and then no prompt is admitted whole.
  std::uint64_t longest = 0;
  for (const PipelineInfo& p : pipelines) {
    const llm_common::Bucket& b = p.bucket;
    if (p.is_prefill && b.batch_size != 0) {
      // An attention of 1024 with a kv of 256 takes a prompt of 768 tokens; with a kv of 0 it
      // takes all 1024.
      longest = std::max(longest, std::min(b.attention_size, b.attention_size - b.kv_cache_size));
    }
  }
  return longest;
}

// The longest prompt, up to `cap`, whose chunks all find their pipelines under chunked prefill:
// the first `chunk` tokens a prefill pipeline, each later chunk the size the bucket of its cache
// gives (the first with kv at least the cached tokens and attention - kv at least 2, in Bucket
// order) and a decode pipeline that runs it after those tokens.
std::uint64_t longest_chunked_prompt(std::span<const PipelineInfo> pipelines, std::uint64_t chunk, std::uint64_t cap) {
  // Replays the sizes chunk_prefill would choose. With a chunk of 512, a prefill pipeline that
  // takes it and one decode pipeline of kv 512 and attention 1024, the second chunk brings the
  // cache to 1024; no bucket has a kv that large, so the result is 1024.
  const std::uint64_t whole = longest_whole_prompt(pipelines);
  // A prompt no longer than the chunk is not split, so here the prefill pipelines alone set the
  // limit: with whole 256 and chunk 512, a prompt of 300 tokens would fit nowhere.
  if (whole < chunk) return whole;
  std::vector<llm_common::Bucket> cached_buckets;
  for (const PipelineInfo& p : pipelines) {
    if (p.bucket.kv_cache_size != 0) cached_buckets.push_back(p.bucket);
  }
  std::ranges::stable_sort(cached_buckets);
  std::uint64_t cached = chunk;
  // Each round adds a size of at least 2, so the loop ends. The last one may step past cap;
  // check_sample takes the smaller of this result and the max prompt length.
  while (cached < cap) {
    const auto sized = std::ranges::find_if(cached_buckets, [&](const llm_common::Bucket& b) {
      return b.kv_cache_size >= cached && b.attention_size - b.kv_cache_size >= 2;
    });
    // A prompt of exactly the cached length needs no further chunk, so it is still served.
    if (sized == cached_buckets.end()) return cached;
    const std::uint64_t size = sized->attention_size - sized->kv_cache_size;
    // The longest chunk of at most `size` tokens a decode pipeline takes after `cached` ones.
    std::uint64_t taken = 0;
    for (const PipelineInfo& p : pipelines) {
      const llm_common::Bucket& b = p.bucket;
      // The pipeline's cache must hold the tokens cached so far; the attention test also keeps the
      // subtraction below from wrapping.
      if (p.is_prefill || b.batch_size == 0 || b.kv_cache_size < cached || b.attention_size < cached) continue;
      taken = std::max(taken, std::min({size, b.attention_size - cached, b.attention_size - b.kv_cache_size}));
    }
    // The final chunk of a prompt may be shorter than size, so a partial fit still counts: with
    // 512 cached, a size of 512 and 128 taken, prompts up to 640 pass.
    if (taken < size) return cached + taken;
    cached = base::saturating_add(cached, size);
  }
  // Reached once the chunks cover cap without a gap.
  return cached;
}

}  // namespace

std::uint64_t DecodeReach::sequence_length(std::uint64_t fed) const {
  // With attention 1024 and kv 1023, feeding 1 token gives 1024 and feeding 5 gives 0. With kv
  // 1000, feeding 1 gives 1001, because the cache fills before the attention does.
  if (bucket.attention_size - bucket.kv_cache_size < fed) return 0;
  return std::min(bucket.attention_size, base::saturating_add(bucket.kv_cache_size, fed));
}

base::Result<EngineLimits, GeneratorError> engine_limits(const ModelTable& models, const SchedulerConfig& config,
                                                         std::uint64_t vocab_size, FittingPolicy policy) {
  if (models.empty()) return base::unexpected(generator_error::InvalidConfiguration{"the engine has no pipelines"});
  // The other entries of the table are not looked at, so these limits hold for them only if their
  // pipelines have the same buckets.
  const std::vector<PipelineInfo>& pipelines = models.begin()->second.pipelines;
  EngineLimits limits;
  bool any_prefill = false;
  for (const PipelineInfo& p : pipelines) {
    // Under chunking the room for new tokens decides, not the is_prefill flag: a decode pipeline
    // of kv 512 and attention 1024 counts towards the prompt limit here and towards the sequence
    // limit below.
    const bool prefill = config.prefill_chunk_size ? p.bucket.attention_size - p.bucket.kv_cache_size != 1 : p.is_prefill;
    if (prefill) {
      any_prefill = true;
      limits.max_prompt_length = std::max(limits.max_prompt_length, p.bucket.attention_size);
    }
    if (!p.is_prefill) limits.max_sequence_length = std::max(limits.max_sequence_length, p.bucket.attention_size);
  }
  if (!any_prefill) return base::unexpected(generator_error::InvalidConfiguration{"the engine has no prefill pipeline"});
  if (limits.max_sequence_length == 0) limits.max_sequence_length = limits.max_prompt_length;
  // Null for any other kind of attention, which is why each later use tests the pointer first.
  const auto* paged = std::get_if<attention_kind::DecoderOnlyPagedAttention>(&models.begin()->second.attention);
  if (paged != nullptr && paged->options.separate_shared_prompt_kv_indices_nbeam) {
    // Set before the pipelines are searched: if none of them yields a max_tokens the list stays
    // empty but present, and check_sample then refuses every sample.
    std::vector<BeamDecodeTokens>& takes = limits.beam_decodes.emplace();
    for (const PipelineInfo& p : pipelines) {
      const std::optional<std::uint64_t> m =
          beam_decode_max_tokens(p, *paged->options.separate_shared_prompt_kv_indices_nbeam);
      if (!m) continue;
      // Pipelines with the same max_tokens share one entry that keeps the largest attention: 64
      // with 1024 and 64 with 2048 become one entry of 64 with 2048.
      auto at = std::ranges::find(takes, *m, &BeamDecodeTokens::max_tokens);
      if (at == takes.end()) at = takes.insert(takes.end(), {*m, 0});
      at->max_sequence_length = std::max(at->max_sequence_length, p.bucket.attention_size);
    }
    std::ranges::sort(takes, {}, &BeamDecodeTokens::max_tokens);
    limits.beam_width = *paged->options.separate_shared_prompt_kv_indices_nbeam;
  }
  // A prompt the buckets cannot take would stop the scheduler for every caller. The beam and the
  // plain layouts decode one token a row (their input_ids hold one column), so a later chunk
  // finds no pipeline there, whatever room for new tokens a bucket claims.
  const std::uint64_t whole = longest_whole_prompt(pipelines);
  const bool one_token_decodes = limits.beam_decodes.has_value() ||
                                 (paged != nullptr && paged->options.decode_mask_dim == MaskDim::Bool2d);
  // Only the FIFO policy with a chunk size splits prompts; otherwise each prompt has to fit one
  // prefill pipeline.
  if (policy != FittingPolicy::Fifo || !config.prefill_chunk_size) {
    limits.served_prompt_length = whole;
  } else if (one_token_decodes) {
    // A prompt longer than the chunk size would be split and its second chunk would find no
    // pipeline, so the chunk size caps the prompt even where a prefill pipeline could take more.
    limits.served_prompt_length = std::min(whole, *config.prefill_chunk_size);
  } else {
    limits.served_prompt_length =
        longest_chunked_prompt(pipelines, *config.prefill_chunk_size, limits.max_prompt_length);
  }
  // An empty decode_reach makes check_sample skip that check, so offline and beam-layout engines
  // are bounded by the other limits alone.
  if (policy != FittingPolicy::Offline && !limits.beam_decodes) {
    for (const PipelineInfo& p : pipelines) {
      if (!p.is_prefill) limits.decode_reach.push_back({p.bucket});
    }
  }
  const std::vector<std::uint64_t> decode = decode_batch_sizes(pipelines);
  // max_element of an empty range gives its end, which must not be dereferenced, hence the test
  // for no decode pipelines.
  limits.sample.max_decode_batch = decode.empty() ? 0 : *std::ranges::max_element(decode);
  limits.sample.vocab_size = vocab_size;
  // The speculative tokens, the encoder-only flag and the draft keep their defaults here.
  return limits;
}

// An empty table gives zero lengths; set as an engine's draft, they refuse every sample that asks
// for more than one token.
DraftReach draft_reach(const ModelTable& draft) {
  DraftReach reach;
  if (draft.empty()) return reach;
  const std::vector<PipelineInfo>& pipelines = draft.begin()->second.pipelines;
  reach.prompt_length = longest_whole_prompt(pipelines);
  for (const PipelineInfo& p : pipelines) {
    if (!p.is_prefill && p.bucket.batch_size != 0) {
      // The draft decodes one token at a time, so its reach is taken for a single fed token.
      reach.sequence_length = std::max(reach.sequence_length, DecodeReach{p.bucket}.sequence_length(1));
    }
  }
  return reach;
}

base::Result<I32Matrix, GeneratorError> masked_prompt(const I32Matrix& input_ids, std::uint64_t row,
                                                      const std::vector<bool>& mask) {
  std::vector<std::int32_t> tokens;
  // Columns or mask entries beyond the shorter of the two are ignored. Tokens 0, 0, 5, 7 under a
  // mask of false, false, true, true give the prompt 5, 7.
  const std::uint64_t width = std::min<std::uint64_t>(input_ids.cols(), mask.size());
  for (std::uint64_t c = 0; c < width; ++c) {
    if (mask[c]) tokens.push_back(input_ids.at(row, c));
  }
  if (tokens.empty()) {
    return base::unexpected(unsupported(fmt::format("attention_mask row {} is all false: no prompt token", row)));
  }
  // Read before the move: the order in which the constructor's arguments are evaluated is not
  // fixed, so size() inside the call could see an emptied vector.
  const std::uint64_t n = tokens.size();
  return I32Matrix(1, n, std::move(tokens));
}

base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> HFCompatGenerator::create(
    const std::optional<SchedulerConfig>& config, EngineLimits limits,
    const std::function<base::async::Task<void>(RequestReceiver)>& loop) {
  if (!config) return base::unexpected(generator_error::InvalidConfiguration{"scheduler config must exist"});
  if (config->max_processing_samples == 0) {
    return base::unexpected(generator_error::InvalidConfiguration{"max_processing_samples must be at least 1"});
  }
  // No device could ever take an action: every request would wait for ever.
  if (config->npu_queue_limit == 0) {
    return base::unexpected(generator_error::InvalidConfiguration{"npu_queue_limit must be at least 1"});
  }
  // The channel's capacity and the number of sample permits are the same setting.
  auto [sender, receiver] = base::async::channel<RequestMessage>(config->max_processing_samples);
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<HFCompatGenerator> engine(
      new HFCompatGenerator(std::move(sender), std::move(limits), config->max_processing_samples));
  // The loop is handed the receiver and not the engine, so this call gives it no share that would
  // keep the engine alive. The handle is set before the engine is returned, which loop() relies
  // on.
  engine->loop_.emplace(base::async::spawn(base::async::Runtime::current(), loop(std::move(receiver))));
  return engine;
}

base::Result<void, GeneratorError> HFCompatGenerator::check_sample(const I32Matrix& prompt,
                                                                  const SamplingParams& params) const {
  VL_TRY(check_sampling_params(params, limits_.sample));
  if (!is_alive()) return base::unexpected(generator_error::EngineTerminated{});
  const std::uint64_t len = prompt.cols();
  if (len == 0 || prompt.rows() != 1) return base::unexpected(unsupported("a sample needs one row of prompt tokens"));
  // Without a served length the max prompt length alone decides.
  const std::uint64_t max_prompt =
      std::min(limits_.max_prompt_length, limits_.served_prompt_length.value_or(limits_.max_prompt_length));
  if (len > max_prompt) {
    return base::unexpected(
        unsupported(fmt::format("sample sequence too long - max: {}, received: {}", max_prompt, len)));
  }
  // A sum that overflows leaves total empty and is refused like one that is too long, instead of
  // wrapping to a small number that would pass.
  std::optional<std::uint64_t> total = base::checked_add(params.max_tokens, len);
  if (total) total = base::checked_add(*total, limits_.speculative_tokens);
  // With a limit of 1024, 1000 prompt tokens and 4 speculative ones, a max_tokens of 20 passes and
  // 21 is refused.
  if (!total || *total > limits_.max_sequence_length) {
    return base::unexpected(beyond_buckets(params.max_tokens, len, limits_.max_sequence_length));
  }
  if (!limits_.decode_reach.empty()) {
    // A request's rows are its beams.
    const std::uint64_t rows = params.use_beam_search ? static_cast<std::uint64_t>(params.best_of) : 1;
    std::uint64_t reach = 0;
    for (const DecodeReach& r : limits_.decode_reach) {
      // Only pipelines with a batch large enough for all the rows count. If there is none, reach
      // stays 0 and the sample is refused, since total is at least 1 by now.
      if (r.bucket.batch_size >= rows) reach = std::max(reach, r.sequence_length(limits_.speculative_tokens + 1));
    }
    if (*total > reach) return base::unexpected(beyond_buckets(params.max_tokens, len, reach));
  }
  // The draft runs once the first token leaves room for more: its prefill takes the prompt and
  // that token, its decodes the positions the verifications do.
  if (limits_.draft && params.max_tokens > 1) {
    const DraftReach& draft = *limits_.draft;
    // Equality is refused too, because the first token has to fit beside the prompt: a
    // prompt_length of 512 admits 511 prompt tokens. The message subtracts one only when that
    // cannot go below zero.
    if (len >= draft.prompt_length) {
      return base::unexpected(unsupported(fmt::format("sample sequence too long - max: {}, received: {}",
                                                      draft.prompt_length == 0 ? 0 : draft.prompt_length - 1, len)));
    }
    if (*total > draft.sequence_length) {
      return base::unexpected(beyond_buckets(params.max_tokens, len, draft.sequence_length));
    }
  }
  if (limits_.beam_decodes) {
    // A request is a group of beams that share its prompt's places: other strategies and other
    // widths would lay their rows across the groups.
    if (!params.use_beam_search || static_cast<std::uint64_t>(params.best_of) != limits_.beam_width) {
      return base::unexpected(unsupported(fmt::format(
          "the beam-layout model decodes beam search of best_of {} only, not {} with best_of {}", limits_.beam_width,
          params.use_beam_search ? "beam search" : "greedy search or sampling", params.best_of)));
    }
    const std::vector<BeamDecodeTokens>& takes = *limits_.beam_decodes;
    // The match is exact: with pipelines built for 64 and 128, a max_tokens of 100 is refused and
    // not rounded up.
    const auto taken = std::ranges::find(takes, params.max_tokens, &BeamDecodeTokens::max_tokens);
    if (taken == takes.end()) {
      std::string built;
      for (const BeamDecodeTokens& t : takes) built += fmt::format("{}{}", built.empty() ? "" : ", ", t.max_tokens);
      return base::unexpected(
          unsupported(fmt::format("max_tokens ({}) is not one the beam-layout decode pipelines were built for ({})",
                                  params.max_tokens, built.empty() ? "none" : built)));
    }
    // The prompt's shared part fits attention - max_tokens of that max_tokens' pipelines.
    if (*total > taken->max_sequence_length) {
      return base::unexpected(beyond_buckets(params.max_tokens, len, taken->max_sequence_length));
    }
  }
  return {};
}

base::Result<SampleId, GeneratorError> HFCompatGenerator::run_sample(I32Matrix prompt, const SamplingParams& params,
                                                                     SampleTask task,
                                                                     std::shared_ptr<std::atomic<bool>> abort) {
  base::log::Span span(base::log::Level::Info, "telemetry_scheduler", "run_sample");
  span.field("name", "HFCompatGenerator::run_sample").field("cat", "Generator");
  const base::log::SpanGuard entered = span.enter();
  // A refusal returns here, before an id is taken or a task is spawned.
  VL_TRY(check_sample(prompt, params));
  const SampleId id = next_id_.fetch_add(1);
  SampleContext context{id, std::move(prompt), params, requests_, std::move(abort)};
  // Returns without waiting for a permit, as the task acquires it itself. It shares the semaphore
  // and has its own sender, so it does not refer back to the engine.
  base::async::spawn(base::async::Runtime::current(), sample_task(std::move(task), std::move(context), samples_));
  return id;
}

std::shared_ptr<std::atomic<bool>> HFCompatGenerator::register_stream(const std::string& request_id) {
  auto flag = std::make_shared<std::atomic<bool>>(false);
  const std::lock_guard lock(aborts_mutex_);
  // A replaced flag lives on with its holders, but abort_request can no longer reach it through
  // the table.
  aborts_[request_id] = flag;
  return flag;
}

void HFCompatGenerator::end_stream(const std::string& request_id, const std::shared_ptr<std::atomic<bool>>& flag) {
  const std::lock_guard lock(aborts_mutex_);
  const auto found = aborts_.find(request_id);
  // Compares the flag itself and not just the id: if a second stream has registered the same
  // request_id, the end of the first leaves the second's entry in place.
  if (found != aborts_.end() && found->second == flag) aborts_.erase(found);
}

void HFCompatGenerator::abort_request(const std::string& request_id) {
  const std::lock_guard lock(aborts_mutex_);
  const auto found = aborts_.find(request_id);
  if (found == aborts_.end()) return;
  // The stream's own share keeps the flag alive after the entry is erased, and its later
  // end_stream finds nothing to remove.
  found->second->store(true);
  aborts_.erase(found);
}

std::size_t HFCompatGenerator::abortable_requests() const {
  const std::lock_guard lock(aborts_mutex_);
  // Counts streams that have neither ended nor been aborted, as both remove the entry.
  return aborts_.size();
}

}  // namespace generator
