// The generation engine object: the sending end of the request channel, the semaphore that
// bounds the samples in process, the table of abortable streaming requests, the length limits
// of the compiled buckets, and the scheduler loop it starts on the engine's task runtime.
//
// A sample is checked (`check_sample`: its sampling parameters against the model's limits, the
// channel, the prompt and its max_tokens against the buckets) before it takes an id; a refused
// sample reaches its caller only, registers nothing and leaves the engine serving the next one.
// Its task then runs with a permit of the semaphore and holds the termination guard: a fault
// that unwinds it closes the channel, so that every waiting and later request fails.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/result.h"
#include "generator/backend/prepared_model.h"
#include "generator/generator_error.h"
#include "generator/scheduler/request.h"
#include "generator/scheduler_config.h"

namespace generator {

// What a sample's task is given.
struct SampleContext {
  SampleId id = 0;
  I32Matrix prompt;
  SamplingParams params;
  RequestSender requests;
  // Set when the streaming request the sample serves is aborted.
  std::shared_ptr<std::atomic<bool>> abort;
};

// The body of a sample's task (the decoding strategy): it sends the sample's requests and
// fills its output. An EngineTerminated result is not logged; another error logs "Failed to
// run sample".
using SampleTask = std::function<base::async::Task<base::Result<void, GeneratorError>>(SampleContext)>;

// A max_tokens the decode pipelines of a beam-layout model were built for (their index
// tensors have its size), with the largest attention among those pipelines.
struct BeamDecodeTokens {
  std::uint64_t max_tokens = 0;
  std::uint64_t max_sequence_length = 0;
};

// The bucket of a decode pipeline, for the longest sequence it decodes.
struct DecodeReach {
  llm_common::Bucket bucket;

  // The longest prompt + max_tokens (+ `fed` - 1 speculative tokens) whose decodes of `fed`
  // tokens this pipeline takes: its attention, or its cache + `fed` when that is shorter (merge
  // fits a decode only where the cache holds its cached tokens); 0 when fewer than `fed` tokens
  // fit beside the cache.
  std::uint64_t sequence_length(std::uint64_t fed) const;
};

// What a speculative engine's draft pipelines take. A sample the draft runs for (max_tokens
// above 1) sends it one prefill of the prompt and the first token, then decodes of one token
// over as many positions as the target's verifications reach.
struct DraftReach {
  // The longest input a draft prefill pipeline takes whole.
  std::uint64_t prompt_length = 0;
  // The longest sequence the draft's one-token decodes reach (0 without decode pipelines).
  std::uint64_t sequence_length = 0;
};

struct EngineLimits {
  std::uint64_t max_prompt_length = 0;
  std::uint64_t max_sequence_length = 0;
  // Positions a speculative verification step writes beyond the tokens it keeps.
  std::uint64_t speculative_tokens = 0;
  SampleLimits sample;
  // Set for a beam-layout model, ascending by max_tokens: a sample's decodes fit only the
  // pipelines of its own max_tokens.
  std::optional<std::vector<BeamDecodeTokens>> beam_decodes;
  // The beam layout's rows per request (its groups of beams that share a prompt): only beam
  // search of that many beams lays its rows out in them.
  std::uint64_t beam_width = 0;
  // The longest prompt the policy's pipelines serve, at most the max prompt length, above which a
  // sample is refused: the scheduler would find no pipeline for it and stop. Without chunked
  // prefill, the longest a prefill pipeline takes whole; with it, the longest whose chunks all
  // find their pipelines (on the beam layout, which has none for a later chunk, the chunk).
  std::optional<std::uint64_t> served_prompt_length;
  // The decode pipelines of the FIFO and speculative policies outside the beam layout: a sample
  // is refused beyond the longest sequence those that take its rows decode, one token at a time
  // or, speculating, a verification of the speculative tokens and one more. Empty elsewhere.
  std::vector<DecodeReach> decode_reach;
  // Set for an encoder-only model: only it takes BERT requests, which a decoder's policies
  // cannot serve.
  bool encoder_only = false;
  // Set for a speculative engine: a sample is refused beyond its draft's pipelines too, which
  // would otherwise find none for it and stop the scheduler for every caller.
  std::optional<DraftReach> draft;
};

// The policy that fits an engine's requests into its pipelines, as far as its limits go.
enum class FittingPolicy { Fifo, Offline, Speculative };

// The limits of the first model-table entry's pipelines: the largest prefill attention (with
// chunked prefill, of every pipeline whose attention - kv is not 1) and the largest decode
// one (the prefill limit without decode pipelines); for the beam layout, the max_tokens of its
// decode pipelines and its beams; the longest prompt `policy` serves (the FIFO policy chunks
// the prompts longer than prefill_chunk_size) and the decode pipelines that bound its decodes.
// InvalidConfiguration for an empty table or no prefill pipeline.
base::Result<EngineLimits, GeneratorError> engine_limits(const ModelTable& models, const SchedulerConfig& config,
                                                         std::uint64_t vocab_size, FittingPolicy policy);

// The reach of the first model-table entry's pipelines as a draft model's.
DraftReach draft_reach(const ModelTable& draft);

// Row `row` of `input_ids` as a prompt: its tokens where `mask` is true, the two paired position
// by position up to the shorter. UnsupportedInput for a mask that keeps no token (the row would
// be submitted with no token and its logits would be garbage).
base::Result<I32Matrix, GeneratorError> masked_prompt(const I32Matrix& input_ids, std::uint64_t row,
                                                      const std::vector<bool>& mask);

class HFCompatGenerator {
 public:
  // Must run on the engine's task runtime: spawns the scheduler loop there, built by `loop`
  // from the receiving end of the request channel. InvalidConfiguration for a missing
  // scheduler configuration, max_processing_samples 0 or npu_queue_limit 0.
  static base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> create(
      const std::optional<SchedulerConfig>& config, EngineLimits limits,
      const std::function<base::async::Task<void>(RequestReceiver)>& loop);

  // The checks of a sample, in order: its sampling parameters, the channel (EngineTerminated),
  // one row of at least one token, the prompt against the longest prompt served ("sample
  // sequence too long - max: {}, received: {}"), max_tokens + prompt (+ speculative tokens)
  // against the decode buckets (and their reach for the sample's rows), and on a beam-layout
  // model beam search of its width only, then max_tokens against those its pipelines take.
  // A call of several samples checks them all before it starts any.
  base::Result<void, GeneratorError> check_sample(const I32Matrix& prompt, const SamplingParams& params) const;

  // Checks the sample and starts `task` detached; the id it took.
  base::Result<SampleId, GeneratorError> run_sample(I32Matrix prompt, const SamplingParams& params, SampleTask task,
                                                    std::shared_ptr<std::atomic<bool>> abort = nullptr);

  // A streaming request's abort flag under `request_id`, replacing an earlier one.
  std::shared_ptr<std::atomic<bool>> register_stream(const std::string& request_id);
  // The end of a stream: its entry goes, only while it still holds this stream's flag.
  void end_stream(const std::string& request_id, const std::shared_ptr<std::atomic<bool>>& flag);
  // Sets and removes the flag of `request_id`; an unknown id changes nothing.
  void abort_request(const std::string& request_id);
  std::size_t abortable_requests() const;

  // A new sample's id, for submissions that check their sample themselves.
  SampleId take_sample_id() { return next_id_.fetch_add(1); }
  const std::shared_ptr<base::async::Semaphore>& sample_permits() const noexcept { return samples_; }

  bool is_alive() const { return !requests_.is_closed(); }
  const RequestSender& requests() const noexcept { return requests_; }
  const EngineLimits& limits() const noexcept { return limits_; }
  // The scheduler loop's task: its join gives the fault that stopped it.
  const base::async::JoinHandle<void>& loop() const { return *loop_; }

 private:
  HFCompatGenerator(RequestSender requests, EngineLimits limits, std::size_t permits)
      : requests_(std::move(requests)),
        limits_(std::move(limits)),
        samples_(std::make_shared<base::async::Semaphore>(permits)) {}

  RequestSender requests_;
  EngineLimits limits_;
  std::shared_ptr<base::async::Semaphore> samples_;
  std::atomic<SampleId> next_id_{1};
  mutable std::mutex aborts_mutex_;
  boost::unordered_flat_map<std::string, std::shared_ptr<std::atomic<bool>>> aborts_;
  std::optional<base::async::JoinHandle<void>> loop_;
};

}  // namespace generator
