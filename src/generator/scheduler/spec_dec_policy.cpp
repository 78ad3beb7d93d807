/*
 * Runs two FIFO policies as one: create builds and links them, schedule splits a batch of messages
 * between them and joins their actions, and handle_output returns each result to the side that
 * owns its pipeline. The set of draft pipeline ids, filled once in create, is what decides that
 * last step.
 */
#include "generator/scheduler/spec_dec_policy.h"

#include "base/event.h"
#include "base/panic.h"
#include "generator/scheduler/policy_spans.h"

namespace generator {

base::Result<std::unique_ptr<SpecDecPolicy>, GeneratorError> SpecDecPolicy::create(
    const PreparedModels& models, std::uint64_t num_blocks, std::shared_ptr<const HfConfig> hf_config,
    const std::optional<SchedulerConfig>& config) {
  // A refused configuration comes back as an error the caller can handle, while a missing or empty
  // model table panics.
  if (config && config->is_offline) {
    return base::unexpected(generator_error::InternalError{"Spec dec is not supported for offline scenario fow now"});
  }
  if (!config) return base::unexpected(generator_error::InvalidConfiguration{"scheduler config must exist"});
  if (!models.draft_models || models.draft_models->empty()) base::panic("draft model must exist for spec dec");
  if (models.models.empty()) base::panic_index_out_of_bounds("0", "0");
  // The change is made on a copy, so a configured chunk size is dropped for both sides without
  // touching the caller's configuration.
  SchedulerConfig unchunked = *config;
  unchunked.prefill_chunk_size = std::nullopt;
  const ModelTable& drafts = *models.draft_models;
  // Each side takes its attention from the first chip entry of its own table, which exists because
  // empty tables were stopped above. The target gets a copy of hf_config and the draft takes the
  // original, so the target has to be built first.
  FifoPolicy target = VL_TRY(
      FifoPolicy::create(models.models, num_blocks, hf_config, unchunked, models.models.begin()->second.attention));
  FifoPolicy draft =
      VL_TRY(FifoPolicy::create(drafts, num_blocks, std::move(hf_config), unchunked, drafts.begin()->second.attention));
  // Each side refuses, as a FIFO policy does, fewer blocks than its own largest decode
  // attention. Both sides admit new samples by the target's: with fewer blocks than that, no
  // sample would ever be admitted, and the first would wait for ever.
  target.set_spec_dec_target();
  target.flush_partial_batches();
  draft.flush_partial_batches();
  draft.share_dispatch(target);
  std::unique_ptr<SpecDecPolicy> policy(new SpecDecPolicy(std::move(target), std::move(draft)));
  // Ids from every draft chip are needed here. They must differ from the target's ids, or a target
  // output would be handed to the draft side.
  for (const auto& [chip, model] : drafts) {
    for (const PipelineInfo& p : model.pipelines) policy->draft_pipelines_.insert(p.id);
  }
  return policy;
}

std::vector<DecoderAction> SpecDecPolicy::schedule(std::vector<RequestMessage> messages,
                                                   const DecoderInterface& interface, BufferPool& pool) {
  const base::log::Span span = schedule_span(messages.size());
  const base::log::SpanGuard entered = span.enter();
  // In arrival order, through the chip cycle the two sides share.
  Arrivals drafts;
  Arrivals targets;
  // The index is the position in the whole batch, not within one side: draft, target, draft gives
  // the draft side 0 and 2 and the target side 1. Moving the vector as a whole below keeps its
  // order, so these positions still name the same messages.
  for (std::size_t i = 0; i < messages.size(); ++i) {
    if (messages[i].request_metadata().is_draft) {
      draft_.route_into(messages[i], i, drafts);
    } else {
      target_.route_into(messages[i], i, targets);
    }
  }
  if (!drafts.at.empty() || !targets.at.empty()) {
    // Both sides refer to the same batch, so it is moved into shared ownership once instead of
    // being split or copied.
    const auto held = std::make_shared<std::vector<RequestMessage>>(std::move(messages));
    draft_.add_arrivals(held, drafts);
    target_.add_arrivals(held, targets);
  }
  // Draft actions are dispatched first, so they take room under the shared queue limit before the
  // target's do.
  std::vector<DecoderAction> actions = draft_.dispatch(interface, pool);
  for (DecoderAction& action : target_.dispatch(interface, pool)) actions.push_back(std::move(action));
  return actions;
}

void SpecDecPolicy::handle_output(ForwardOutputMeta meta, DecoderOutput output) {
  const base::log::Span span = handle_output_span();
  const base::log::SpanGuard entered = span.enter();
  if (!output.logits) base::panic_todo();
  (draft_pipelines_.contains(output.pipeline_id) ? draft_ : target_).take_output(std::move(meta), std::move(output));
}

std::vector<const BlockManager*> SpecDecPolicy::kv_blocks() const {
  std::vector<const BlockManager*> out;
  for (const FifoPolicy* side : {&target_, &draft_}) {
    // These pointers refer to managers held by the two sides, so they must not outlive this
    // policy.
    for (const auto& [chip, blocks] : side->block_managers()) out.push_back(&blocks);
  }
  return out;
}

}  // namespace generator
