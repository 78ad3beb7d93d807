/*
 * Turns an EngineParts bundle into a running generator, or into an error value before any loop
 * exists. Control passes through checks on the model kind, the scenario and the draft settings,
 * then splits: the BERT kind goes to its own assembly, the decoder kinds choose an interface first
 * and a policy second. Both paths end alike, with limits derived from the chosen policy or the
 * models, a provider that takes over the buffer pool, and a closure that hands policy, provider
 * and forward pass to the scheduler loop. The parts are consumed on the way, so what a step moves
 * out cannot be read after it.
 */
#include "generator/scheduler/engine_assembly.h"

#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/bert_balancing_policy.h"
#include "generator/scheduler/offline_bert_policy.h"
#include "generator/scheduler/offline_policy.h"
#include "generator/scheduler/spec_dec_policy.h"

namespace generator {

namespace {

// Stands for a model or scenario this assembly does not build; settings that contradict each other
// are reported as InvalidConfiguration instead.
GeneratorError internal(std::string text) { return generator_error::InternalError{std::move(text)}; }

// The balancing policy online, the offline one with is_offline; requests longer than the
// policy's largest bucket are refused at submission.
base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> assemble_encoder(EngineParts& parts) {
  const ModelTable& models = parts.models->models;
  if (models.empty()) return base::unexpected(generator_error::InvalidConfiguration{"the engine has no pipelines"});
  if (!parts.scheduler) return base::unexpected(generator_error::InvalidConfiguration{"scheduler config must exist"});
  // Read from the first chip's model alone and applied to the whole table, which is why the empty
  // table is refused first.
  const AttentionKind& attention = models.begin()->second.attention;
  std::unique_ptr<DecoderPolicy> policy;
  EngineLimits limits;
  if (parts.scheduler->is_offline) {
    OfflineBertPolicy offline(models, parts.scheduler, attention);
    // The limit has to be read here, before the policy is moved into its loop wrapper below.
    // Without a largest attention size the limit becomes 0.
    limits.max_prompt_length = offline.largest_attention().value_or(0);
    policy = std::make_unique<PolicyInLoop<OfflineBertPolicy, BertInterface>>(std::move(offline));
  } else {
    BalancingBertScheduler balancing = VL_TRY(BalancingBertScheduler::create(models, parts.scheduler, attention));
    limits.max_prompt_length = balancing.largest_bucket().value_or(0);
    policy = std::make_unique<PolicyInLoop<BalancingBertScheduler, BertInterface>>(std::move(balancing));
  }
  // An encoder writes no tokens after its prompt, so one length bounds both.
  limits.max_sequence_length = limits.max_prompt_length;
  limits.encoder_only = true;
  limits.sample.vocab_size = parts.vocab_size;
  auto provider = std::make_shared<DecoderActionProvider>(DecoderActionProvider::create(
      models, std::move(parts.pool), std::make_unique<BertInterface>(BertInterface::create(*parts.models))));
  const SchedulerConfig config = *parts.scheduler;
  ForwardRunner forward = std::move(parts.forward);
  // The closure borrows this function's locals by reference and moves the policy and provider out
  // of them, so it may run once only, and not after this function has returned.
  return HFCompatGenerator::create(parts.scheduler, std::move(limits), [&](RequestReceiver requests) {
    return run_scheduler_loop(config, std::move(policy), std::move(*provider), forward, std::move(requests));
  });
}

}  // namespace

base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> assemble_engine(
    EngineParts parts, const std::optional<std::vector<SampleInfo>>& sample_infos) {
  const ModelKind kind = model_kind_from_qname(parts.config->model_qname);
  // A missing scheduler configuration counts as online here. It is refused later, by
  // assemble_encoder or, on the FIFO path, by FifoPolicy::create.
  const bool offline = parts.scheduler && parts.scheduler->is_offline;
  // What the kind and the scenario refuse comes first, whatever the draft.
  if (kind != ModelKind::GptJ && kind != ModelKind::Llama && kind != ModelKind::Llama3SpecDec &&
      kind != ModelKind::BertQuestionAnswering) {
    return base::unexpected(internal("unsupported model"));
  }
  if (kind == ModelKind::Llama3SpecDec && offline) {
    return base::unexpected(internal("Spec dec is not supported for offline scenario fow now"));
  }
  // Tests only that the count is present; a count of 0 passes here and is refused further down,
  // once the speculative case is known.
  if (parts.draft_config != nullptr && !parts.config->num_speculative_tokens) {
    return base::unexpected(generator_error::InvalidConfiguration{
        "a draft model needs num_speculative_tokens in the target's generator configuration"});
  }
  // Leaves after the draft check, so a BERT target with a draft configuration but no token count
  // is refused like the others.
  if (kind == ModelKind::BertQuestionAnswering) return assemble_encoder(parts);
  std::unique_ptr<const DecoderInterface> interface;
  switch (kind) {
    case ModelKind::GptJ:
      interface = std::make_unique<DecoderOnlyMlperfBeamInterface>(DecoderOnlyMlperfBeamInterface::create(*parts.models));
      break;
    case ModelKind::Llama:
      interface = std::make_unique<DecoderOnlyInterface>(DecoderOnlyInterface::create(*parts.models));
      break;
    case ModelKind::Llama3SpecDec:
      interface =
          std::make_unique<DecoderOnlyDraftTargetInterface>(DecoderOnlyDraftTargetInterface::create(*parts.models));
      break;
    // The kind check at the top and the BERT return leave the switch just the three cases above;
    // this one covers the remaining enumerators.
    default: return base::unexpected(internal("unsupported model"));
  }
  const ModelTable& models = parts.models->models;
  if (models.empty()) return base::unexpected(generator_error::InvalidConfiguration{"the engine has no pipelines"});
  const AttentionKind& attention = models.begin()->second.attention;
  // True for a count that is present, whatever its value: a count of 0 still makes this true and
  // so reaches the check for 0 below. Llama3SpecDec without a count is not speculative and runs
  // the FIFO policy with its draft-target interface.
  const bool speculative = kind == ModelKind::Llama3SpecDec && parts.config->num_speculative_tokens;
  if (speculative && !parts.models->draft_models) {
    return base::unexpected(generator_error::InvalidConfiguration{"num_speculative_tokens is set but no draft model"});
  }
  // Each iteration's verification takes at most num_speculative_tokens + 1 tokens, and the draft
  // always proposes one: with 0 every sample would stop the engine.
  if (speculative && *parts.config->num_speculative_tokens == 0) {
    return base::unexpected(generator_error::InvalidConfiguration{"num_speculative_tokens must be at least 1"});
  }
  std::unique_ptr<DecoderPolicy> policy;
  if (speculative) {
    policy = VL_TRY(SpecDecPolicy::create(*parts.models, parts.num_blocks, parts.hf_config, parts.scheduler));
  } else if (offline) {
    policy = std::make_unique<PolicyInLoop<OfflinePolicy>>(VL_TRY(
        OfflinePolicy::create(models, parts.num_blocks, parts.hf_config, parts.scheduler, attention, sample_infos)));
  } else {
    policy = std::make_unique<FifoDecoderPolicy>(
        VL_TRY(FifoPolicy::create(models, parts.num_blocks, parts.hf_config, parts.scheduler, attention)));
  }
  // Follows the same order of choice as the policy above, so that the limits match the policy that
  // will apply them. Speculative and offline cannot both hold here.
  const FittingPolicy fitting =
      speculative ? FittingPolicy::Speculative : (offline ? FittingPolicy::Offline : FittingPolicy::Fifo);
  // Dereferences the scheduler configuration, so it belongs after the policy: FifoPolicy::create
  // has returned an error if there was none, and offline is true only with one.
  EngineLimits limits = VL_TRY(engine_limits(models, *parts.scheduler, parts.vocab_size, fitting));
  if (speculative) {
    limits.speculative_tokens = *parts.config->num_speculative_tokens;
    limits.draft = draft_reach(*parts.models->draft_models);
  }
  auto provider = std::make_shared<DecoderActionProvider>(
      DecoderActionProvider::create(models, std::move(parts.pool), std::move(interface)));
  // A copy, since the same configuration also goes to the generator itself in the next call.
  const SchedulerConfig config = *parts.scheduler;
  ForwardRunner forward = std::move(parts.forward);
  return HFCompatGenerator::create(parts.scheduler, std::move(limits), [&](RequestReceiver requests) {
    return run_scheduler_loop(config, std::move(policy), std::move(*provider), forward, std::move(requests));
  });
}

}  // namespace generator
