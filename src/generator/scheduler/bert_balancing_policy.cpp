/*
 * Turns BERT requests into device actions and sends their output rows back. schedule stores new
 * messages by token count, counts the places the slots have left, lets pack_requests take at most
 * that many requests out of storage, and has pack_action fill a buffer set for each pack. The slot
 * index travels in the action's encoder routing, and handle_output uses it to lower the level that
 * schedule raised, so a slot stays loaded until its action's output comes back. slots_ is filled
 * only in create, which keeps those indices valid.
 */
#include "generator/scheduler/bert_balancing_policy.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/backend/forward_pass.h"
#include "generator/scheduler/policy_common.h"
#include "generator/scheduler/policy_spans.h"
#include "generator/scheduler/slot_planning.h"

namespace generator {

namespace {

constexpr std::string_view kBalancingSpanName = "generator::scheduler::bert::balancing";

base::log::Span policy_span(std::string_view name) {
  return std::move(base::log::Span(base::log::Level::Info, kPolicySpanTarget, name)
                       .field("name", kBalancingSpanName)
                       .field("cat", "Generator")
                       .field("tid", kPolicySpanTid));
}

std::uint64_t traced_fill_level(const std::vector<std::uint64_t>& levels, std::uint64_t fill_volume) {
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget, "target_fill_level");
  // The levels are formatted only while the span is enabled, so an untraced step does not pay for
  // the string.
  if (span.is_enabled()) {
    span.field("levels", fmt::format("[{}]", fmt::join(levels, ", ")))
        .field("fill_volume", fill_volume)
        .field("name", kBalancingSpanName)
        .field("cat", "Generator")
        .field("tid", kPolicySpanTid);
  }
  const base::log::SpanGuard entered = span.enter();
  return target_fill_level(levels, fill_volume);
}

// Every element of the request's square and of its rows set, everything else of the bucket
// cleared; positions past the request stay as they were (the mask hides them).
void write_pack_inputs(const BertInputs& inputs, const PackRequest::Element& entry) {
  const auto ids = inputs.input_ids.view();
  const auto types = inputs.token_type_ids.view();
  const auto mask = inputs.attention_mask.view();
  const auto positions = inputs.position_ids.view();
  const std::uint64_t width = ids.shape[1];
  const std::uint64_t len = entry.input_ids.size();
  // Checked before the first write, since the loops below index the tensors by these sizes. The
  // positions may be narrower than the width because only the first len of them are written.
  if (len > width || types.shape[1] != width || mask.shape[1] != width || mask.shape[2] != width ||
      positions.shape[1] < len || entry.token_type_ids.size() != len) {
    base::panic_assertion_failed("the pack fits its bucket's inputs");
  }
  // Runs to the full width so that nothing the buffers held before remains past the request. Three
  // tokens in a bucket of 5 give three ids and two zeros, positions 0 to 2, and a mask with a 3 x
  // 3 block of ones and 16 zeros.
  for (std::uint64_t j = 0; j < width; ++j) {
    ids.at({0, j}) = j < len ? entry.input_ids[j] : 0;
    types.at({0, j}) = j < len ? entry.token_type_ids[j] : 0;
    if (j < len) positions.at({0, j}) = static_cast<std::int32_t>(j);
  }
  for (std::uint64_t i = 0; i < width; ++i) {
    for (std::uint64_t j = 0; j < width; ++j) mask.at({0, i, j}) = i < len && j < len ? 1 : 0;
  }
}

}  // namespace

std::string PackRequest::debug_text() const {
  return fmt::format("PackRequest {{ pipeline_id: PipelineId({}), bucket_size: {}, elements.len(): {} }}", pipeline_id,
                     bucket_size, elements.size());
}

base::Result<BalancingBertScheduler, GeneratorError> BalancingBertScheduler::create(
    const ModelTable& models, const std::optional<SchedulerConfig>& config, const AttentionKind& attention) {
  if (!std::holds_alternative<attention_kind::EncoderOnly>(attention)) {
    base::panic("Balancing scheduler can only be use for encoder-only models");
  }
  if (!config) return base::unexpected(generator_error::InvalidConfiguration{"scheduler config must exist"});
  if (models.empty()) base::panic_index_out_of_bounds("0", "0");
  BalancingBertScheduler policy;
  // Only the first entry's pipelines are read, while the slots below cover the devices of every
  // entry, so these ids are used on all of them. A pipeline that does not qualify is logged and
  // left out, which can leave buckets_ empty.
  for (const PipelineInfo& p : models.begin()->second.pipelines) {
    if (!p.is_prefill) {
      VL_WARN(kBalancingTarget, "Non-prefill pipeline passed to BERT scheduler: {}", pipeline_text(p));
    } else if (p.bucket.batch_size != 1) {
      VL_WARN(kBalancingTarget, "Balancing BERT scheduler cannot use batch_size != {} pipeline: {}", 1,
              pipeline_text(p));
    } else {
      policy.buckets_.emplace_back(p.id, p.bucket.attention_size);
    }
  }
  // pack_requests takes the first bucket that fits and largest_bucket reads the last one, so both
  // depend on this ascending order. Among equal sizes the earlier pipeline of the table is used.
  std::ranges::stable_sort(policy.buckets_, {}, &std::pair<PipelineId, std::uint64_t>::second);
  for (const auto& [index, model] : models) {
    for (const sprinter::Device& device : model.devices) policy.slots_.push_back({0, device});
  }
  policy.queue_limit_ = config->npu_queue_limit;
  return policy;
}

std::optional<std::uint64_t> BalancingBertScheduler::largest_bucket() const {
  if (buckets_.empty()) return std::nullopt;
  return buckets_.back().second;
}

std::vector<DecoderAction> BalancingBertScheduler::schedule(std::vector<RequestMessage> messages,
                                                            const BertInterface& interface, BufferPool& pool) {
  base::log::Span span = policy_span("schedule");
  span.field("requests_len", std::uint64_t{messages.size()}).field("storage_len", stored_);
  const base::log::SpanGuard entered = span.enter();
  for (RequestMessage& message : messages) {
    if (auto* bert = std::get_if<BertRequest>(&message)) {
      storage_[bert->payload.input_ids.size()].push_back(std::move(*bert));
      ++stored_;
    } else {
      VL_ERROR(kBalancingTarget, "Non-BERT request arrived to Balancing BERT scheduler: {}", message.debug_text());
    }
  }
  messages.clear();
  std::uint64_t max_request = 0;
  std::vector<std::uint64_t> levels;
  // The inner min keeps the unsigned subtraction from wrapping if a level is above the limit. With
  // a limit of 3, a slot at level 1 with one free buffer set has min(2, 1) = 1 place and is
  // entered as level 2, not 1.
  for (const Slot& slot : slots_) {
    // Host buffer sets still viewed by answered requests count as load, so that the pool is
    // never asked for more sets than it has free.
    const std::uint64_t places =
        std::min(queue_limit_ - std::min(slot.level, queue_limit_), pool.free_slots(slot.device));
    max_request += places;
    levels.push_back(queue_limit_ - places);
  }
  std::vector<PackRequest> packs = pack_requests(max_request);
  // When the packs use up every place, the target is the limit itself: under a limit of 4, levels
  // 1 and 3 leave 3 + 1 places, and four packs fill them. This also covers a step with no places,
  // where both sides are 0.
  const std::uint64_t target = packs.size() == max_request ? queue_limit_ : traced_fill_level(levels, packs.size());
  const std::vector<std::uint64_t> fills = fill_to_target(levels, target, packs.size());
  std::vector<DecoderAction> actions;
  auto next = packs.begin();
  // The packs have already left storage_, and one not placed here is not put back, so the fills
  // have to add up to packs.size(). The iterator runs on across slots, giving the longest requests
  // to the first slots that are filled.
  for (std::size_t i = 0; i < fills.size(); ++i) {
    for (std::uint64_t n = 0; n < fills[i] && next != packs.end(); ++n, ++next) {
      actions.push_back(pack_action(std::move(*next), i, interface, pool));
      ++slots_[i].level;
    }
  }
  return actions;
}

std::vector<PackRequest> BalancingBertScheduler::pack_requests(std::uint64_t max_request) {
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget, "pack_requests");
  span.field("max_request", max_request)
      .field("name", kBalancingSpanName)
      .field("cat", "Generator")
      .field("tid", kPolicySpanTid);
  const base::log::SpanGuard entered = span.enter();
  std::vector<PackRequest> packs;
  while (packs.size() < max_request && !storage_.empty()) {
    auto longest = std::prev(storage_.end());
    BertRequest request = std::move(longest->second.back());
    longest->second.pop_back();
    // An empty list must not stay in the map: the next round would call back() on it, and
    // storage_.empty() would no longer mean that nothing waits.
    if (longest->second.empty()) storage_.erase(longest);
    --stored_;
    const std::uint64_t len = request.payload.input_ids.size();
    // With buckets of 128 and 384, a request of 128 tokens gets the first and one of 129 the
    // second.
    const auto bucket =
        std::ranges::find_if(buckets_, [&](const std::pair<PipelineId, std::uint64_t>& b) { return b.second >= len; });
    if (bucket == buckets_.end())
      base::panic(fmt::format("Cannot find pipeline bucket for BERT request of size {}", len));
    PackRequest pack;
    pack.elements.push_back(
        {std::move(request.payload.input_ids), std::move(request.payload.token_type_ids), std::move(request.output)});
    pack.pipeline_id = bucket->first;
    pack.bucket_size = bucket->second;
    packs.push_back(std::move(pack));
  }
  return packs;
}

DecoderAction BalancingBertScheduler::pack_action(PackRequest pack, std::size_t slot, const BertInterface& interface,
                                                  BufferPool& pool) {
  const sprinter::Device& device = slots_[slot].device;
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget, "pack_action");
  if (span.is_enabled()) {
    span.field("request", pack.debug_text())
        .field("device", fmt::format("{:?}", base::dbg(device)))
        .field("device_idx", std::uint64_t{slot})
        .field("name", "scheduler::bert::balancing::pack_action")
        .field("cat", "Generator");
  }
  const base::log::SpanGuard entered = span.enter();
  // Takes one buffer set of the device; schedule has already limited the slot's packs to the sets
  // the pool reported free.
  DecoderAction action{pack.pipeline_id, device, pool.acquire_buffers(pack.pipeline_id, device), {}};
  EncoderRouting routing{{}, slot};
  {
    const BertInputs inputs = interface.bert_views(pack.pipeline_id, action.buffers.inputs);
    // Each element is written from position 0 and routed from row 0, which relies on pack_requests
    // putting exactly one element in a pack. A second one would overwrite the first.
    for (PackRequest::Element& entry : pack.elements) {
      write_pack_inputs(inputs, entry);
      routing.routes.push_back({std::move(entry.output), 0, entry.input_ids.size()});
    }
  }
  action.meta.device = device;
  action.meta.is_prefill = true;
  action.meta.encoder = std::move(routing);
  return action;
}

void BalancingBertScheduler::handle_output(ForwardOutputMeta meta, DecoderOutput output) {
  const base::log::Span span = policy_span("handle_output");
  const base::log::SpanGuard entered = span.enter();
  if (!output.logits) base::panic_unreachable("only 1seg models are supported");
  // Output without encoder routing is reported as an index equal to the number of slots, the first
  // one out of range.
  if (!meta.encoder || meta.encoder->slot >= slots_.size()) {
    base::panic_index_out_of_bounds(fmt::format("{}", slots_.size()),
                                    fmt::format("{}", meta.encoder ? meta.encoder->slot : slots_.size()));
  }
  --slots_[meta.encoder->slot].level;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
  // A request of 37 tokens gives the pair (0, 37). The replies are matched to the routes by index
  // below, so the ranges must keep the order of the routes.
  for (const EncoderRoute& route : meta.encoder->routes) ranges.emplace_back(route.first, route.first + route.count);
  std::vector<BertReply> rows = output.logits->split_ranges(ranges);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // A failed send is only logged: the slot's level is already lowered and the remaining replies
    // still go out.
    if (!std::move(meta.encoder->routes[i].output).send(std::move(rows[i]))) {
      VL_ERROR(kBalancingTarget, "failed to send forward output to requested task");
    }
  }
}

}  // namespace generator
