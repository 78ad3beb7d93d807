#include "generator/scheduler/engine_assembly.h"

#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/spec_dec_policy.h"

namespace generator {

namespace {

GeneratorError internal(std::string text) { return generator_error::InternalError{std::move(text)}; }

}  // namespace

base::Result<std::shared_ptr<HFCompatGenerator>, GeneratorError> assemble_engine(EngineParts parts) {
  const ModelKind kind = model_kind_from_qname(parts.config->model_qname);
  if (parts.draft_config != nullptr && !parts.config->num_speculative_tokens) {
    return base::unexpected(generator_error::InvalidConfiguration{
        "a draft model needs num_speculative_tokens in the target's generator configuration"});
  }
  const bool offline = parts.scheduler && parts.scheduler->is_offline;
  std::unique_ptr<const DecoderInterface> interface;
  switch (kind) {
    case ModelKind::GptJ:
      interface = std::make_unique<DecoderOnlyMlperfBeamInterface>(DecoderOnlyMlperfBeamInterface::create(*parts.models));
      break;
    case ModelKind::Llama:
      interface = std::make_unique<DecoderOnlyInterface>(DecoderOnlyInterface::create(*parts.models));
      break;
    case ModelKind::Llama3SpecDec:
      if (offline) return base::unexpected(internal("Spec dec is not supported for offline scenario fow now"));
      interface =
          std::make_unique<DecoderOnlyDraftTargetInterface>(DecoderOnlyDraftTargetInterface::create(*parts.models));
      break;
    default: return base::unexpected(internal("unsupported model"));
  }
  if (offline) return base::unexpected(internal("the offline policy is not available in this engine"));
  const ModelTable& models = parts.models->models;
  if (models.empty()) return base::unexpected(generator_error::InvalidConfiguration{"the engine has no pipelines"});
  const bool speculative = kind == ModelKind::Llama3SpecDec && parts.config->num_speculative_tokens;
  if (speculative && !parts.models->draft_models) {
    return base::unexpected(generator_error::InvalidConfiguration{"num_speculative_tokens is set but no draft model"});
  }
  std::unique_ptr<DecoderPolicy> policy;
  if (speculative) {
    policy = VL_TRY(SpecDecPolicy::create(*parts.models, parts.num_blocks, parts.hf_config, parts.scheduler));
  } else {
    policy = std::make_unique<FifoDecoderPolicy>(VL_TRY(FifoPolicy::create(
        models, parts.num_blocks, parts.hf_config, parts.scheduler, models.begin()->second.attention)));
  }
  EngineLimits limits = VL_TRY(engine_limits(models, *parts.scheduler, parts.vocab_size));
  if (speculative) limits.speculative_tokens = *parts.config->num_speculative_tokens;
  auto provider = std::make_shared<DecoderActionProvider>(
      DecoderActionProvider::create(models, std::move(parts.pool), std::move(interface)));
  const SchedulerConfig config = *parts.scheduler;
  ForwardRunner forward = std::move(parts.forward);
  return HFCompatGenerator::create(parts.scheduler, limits, [&](RequestReceiver requests) {
    return run_scheduler_loop(config, std::move(policy), std::move(*provider), forward, std::move(requests));
  });
}

}  // namespace generator
