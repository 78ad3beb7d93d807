/*
 * Turns waiting encoder requests into prefill actions and sends each caller its own part of the
 * logits. schedule() adds the new messages to the pending list, works out the free places of the
 * devices and takes batches from the end of that list; requests that find no place stay for a
 * later call. An action carries the reply routes of its requests, which handle_output() uses when
 * the result arrives. The load per device links the two: it rises by one per action and falls by
 * one per output, so each action's output must be handled exactly once.
 */
#include "generator/scheduler/offline_bert_policy.h"

#include <fmt/format.h>

#include <algorithm>
#include <random>

#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/kernels/logits_kernels.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

namespace {

constexpr std::string_view kOfflineBertTarget = "velmora_generator::scheduler::scheduling_policy::bert::offline";
constexpr std::string_view kRoundRobinSpanName = "generator::scheduler::bert::round_robin";

std::mt19937_64& shuffle_engine() {
  // One engine per thread, seeded on the thread's first call, so shuffling needs no lock.
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine;
}

// Row k of the inputs belongs to batch[k]. The caller must keep the batch within the pipeline's
// batch size and each request within its attention size, since the loops over the requests do not
// compare against the view's shape.
void write_batch_inputs(const BertInputs& inputs, const std::vector<BertRequest>& batch) {
  const auto ids = inputs.input_ids.view();
  const auto types = inputs.token_type_ids.view();
  const auto mask = inputs.attention_mask.view();
  const auto positions = inputs.position_ids.view();
  const std::uint64_t width = ids.shape[1];
  // Tokens, types and mask are cleared over the whole batch, so that rows without a request and
  // the places after a short request hold zeros and stay masked out.
  for (std::uint64_t b = 0; b < ids.shape[0]; ++b) {
    for (std::uint64_t j = 0; j < width; ++j) {
      ids.at({b, j}) = 0;
      types.at({b, j}) = 0;
      for (std::uint64_t i = 0; i < width; ++i) mask.at({b, j, i}) = 0;
    }
  }
  for (std::uint64_t k = 0; k < batch.size(); ++k) {
    const BertForward& payload = batch[k].payload;
    const std::uint64_t len = payload.input_ids.size();
    if (payload.token_type_ids.size() != len)
      base::panic_assert_eq_failed(fmt::format("{}", len), fmt::format("{}", payload.token_type_ids.size()));
    for (std::uint64_t j = 0; j < len; ++j) {
      ids.at({k, j}) = payload.input_ids[j];
      types.at({k, j}) = payload.token_type_ids[j];
      positions.at({k, j}) = 1;
      // Ones fill only the len x len corner: a request of 3 tokens in a width of 8 sets 9 mask
      // entries of its row, and padding is neither a source nor a target of attention.
      for (std::uint64_t i = 0; i < len; ++i) mask.at({k, j, i}) = 1;
    }
    // Positions come from a running sum over the ones just written, less one: for 4 tokens, 1 1 1
    // 1 becomes 1 2 3 4 and then 0 1 2 3. The view covers this one row, cut to len, with the
    // strides of the full array.
    ArrayView<std::int32_t, 2> row{&positions.at({k, 0}), {1, len}, positions.strides};
    cumsum_inplace(row, 1);
    for (std::uint64_t j = 0; j < len; ++j) positions.at({k, j}) -= 1;
  }
}

}  // namespace

OfflineBertPolicy::OfflineBertPolicy(const ModelTable& models, const std::optional<SchedulerConfig>& config,
                                     const AttentionKind& attention) {
  VL_INFO(kOfflineBertTarget, "Offline bert scheduler created");
  if (!std::holds_alternative<attention_kind::EncoderOnly>(attention)) {
    base::panic("Balancing scheduler can only be use for encoder-only models");
  }
  if (models.empty()) base::panic_index_out_of_bounds("0", "0");
  if (!config) base::panic("scheduler config must exist");
  queue_limit_ = config->npu_queue_limit;
  // The pipelines of the table's first entry are used for the devices of all entries, so their ids
  // must mean the same on each device.
  pipelines_ = models.begin()->second.pipelines;
  std::ranges::stable_sort(pipelines_, [](const PipelineInfo& a, const PipelineInfo& b) {
    if (a.is_prefill != b.is_prefill) return !a.is_prefill;
    return llm_common::Bucket::cmp(a.bucket, b.bucket) < 0;
  });
  for (const auto& [index, model] : models) {
    // Devices start with no load. An entry is needed for each device that can appear in an output,
    // because load_of() stops for an unknown one.
    for (const sprinter::Device& device : model.devices) loads_.emplace_back(device, 0);
  }
}

std::optional<std::uint64_t> OfflineBertPolicy::largest_attention() const {
  std::optional<std::uint64_t> largest;
  for (const PipelineInfo& p : pipelines_) {
    if (p.is_prefill) largest = std::max(largest.value_or(0), p.bucket.attention_size);
  }
  return largest;
}

// Picks the tightest prefill size that holds the request. With sizes 128 and 384, 128 tokens give
// 128, 200 give 384, and 385 stop.
std::uint64_t OfflineBertPolicy::attention_of(const BertRequest& request) const {
  const std::uint64_t len = request.payload.input_ids.size();
  std::optional<std::uint64_t> best;
  for (const PipelineInfo& p : pipelines_) {
    if (p.is_prefill && p.bucket.attention_size >= len && (!best || p.bucket.attention_size < *best)) {
      best = p.bucket.attention_size;
    }
  }
  if (!best) base::panic("Some bucket must exist");
  return *best;
}

std::uint64_t& OfflineBertPolicy::load_of(const sprinter::Device& device) {
  const auto found = std::ranges::find(loads_, device, &std::pair<sprinter::Device, std::uint64_t>::first);
  if (found == loads_.end()) base::panic_no_entry_for_key();
  return found->second;
}

std::vector<DecoderAction> OfflineBertPolicy::schedule(std::vector<RequestMessage> messages,
                                                       const BertInterface& interface, BufferPool& pool) {
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget, "schedule");
  span.field("name", kRoundRobinSpanName)
      .field("cat", "Generator")
      .field("tid", kPolicySpanTid)
      .field("requests_len", std::uint64_t{messages.size()});
  const base::log::SpanGuard entered = span.enter();
  for (RequestMessage& message : messages) {
    auto* bert = std::get_if<BertRequest>(&message);
    if (bert == nullptr) base::panic_unreachable("unexpected scheduler request");
    pending_.push_back(std::move(*bert));
  }
  std::vector<std::pair<sprinter::Device, std::uint64_t>> free;
  for (const auto& [device, load] : loads_) {
    // Not more than the host buffer sets still free for the device.
    const std::uint64_t places = load < queue_limit_ ? std::min(queue_limit_ - load, pool.free_slots(device)) : 0;
    if (places > 0) free.emplace_back(device, places);
  }
  // The devices are served one after another until the requests run out, so in a fixed order the
  // first ones would get the work whenever there is little of it.
  std::ranges::shuffle(free, shuffle_engine());
  std::vector<DecoderAction> actions;
  for (const auto& [device, places] : free) {
    for (std::uint64_t n = 0; n < places && !pending_.empty(); ++n) {
      std::vector<BertRequest> batch;
      batch.push_back(std::move(pending_.back()));
      pending_.pop_back();
      const std::uint64_t attention = attention_of(batch.front());
      std::optional<std::uint64_t> batch_size;
      for (const PipelineInfo& p : pipelines_) {
        if (p.bucket.attention_size == attention)
          batch_size = std::min(batch_size.value_or(p.bucket.batch_size), p.bucket.batch_size);
      }
      if (!batch_size) base::panic("Such bucket must exist");
      // Only the end of the list is looked at, so the first request of another size closes the
      // batch. With sizes 128 and 384 and a batch size of 4, waiting lengths 100, 300, 320 give a
      // batch of 320 and 300; 100 opens the next one. A batch that is not full is sent anyway.
      while (batch.size() < *batch_size && !pending_.empty()) {
        if (attention_of(pending_.back()) != attention) break;
        batch.push_back(std::move(pending_.back()));
        pending_.pop_back();
      }
      const auto pipeline = std::ranges::find_if(pipelines_, [&](const PipelineInfo& p) {
        return p.is_prefill && p.bucket.batch_size == *batch_size && p.bucket.attention_size == attention;
      });
      if (pipeline == pipelines_.end()) base::panic("Such bucket must exist");
      base::log::Span create(base::log::Level::Info, kPolicySpanTarget, "create_input");
      // The device text is formatted only when the span is recorded.
      if (create.is_enabled()) {
        create.field("attention_size", attention)
            .field("batch_size", *batch_size)
            .field("pipeline_id", pipeline->id)
            .field("device", fmt::format("{:?}", base::dbg(device)))
            .field("name", kRoundRobinSpanName)
            .field("cat", "Generator")
            .field("tid", kPolicySpanTid);
      }
      const base::log::SpanGuard creating = create.enter();
      DecoderAction action{pipeline->id, device, pool.acquire_buffers(pipeline->id, device), {}};
      write_batch_inputs(interface.bert_views(pipeline->id, action.buffers.inputs), batch);
      // Routes are added in row order, which lets handle_output() match route k with output row k.
      // Moving the reply end out of the request leaves its payload intact, so the token count can
      // still be read.
      EncoderRouting routing;
      for (std::uint64_t k = 0; k < batch.size(); ++k) {
        routing.routes.push_back({std::move(batch[k].output), k, batch[k].payload.input_ids.size()});
      }
      action.meta.device = device;
      action.meta.is_prefill = true;
      action.meta.encoder = std::move(routing);
      ++load_of(device);
      actions.push_back(std::move(action));
    }
  }
  return actions;
}

void OfflineBertPolicy::handle_output(ForwardOutputMeta meta, DecoderOutput output) {
  base::log::Span span(base::log::Level::Info, kPolicySpanTarget, "handle_output");
  span.field("name", kRoundRobinSpanName).field("cat", "Generator").field("tid", kPolicySpanTid);
  const base::log::SpanGuard entered = span.enter();
  // The place is given back before the output is examined, and it is open to the next schedule()
  // call.
  --load_of(meta.device);
  if (!output.logits) base::panic_unreachable("only 1seg models are supported");
  if (!meta.encoder) base::panic_unreachable("an encoder action without its routing");
  std::vector<BertReply> rows = output.logits->split_per_index();
  // Output rows past the last route belong to unfilled batch rows and are dropped.
  for (std::size_t k = 0; k < meta.encoder->routes.size() && k < rows.size(); ++k) {
    EncoderRoute& route = meta.encoder->routes[k];
    const SliceSpec cut[] = {SliceSpec::range(0, static_cast<std::int64_t>(route.count)), SliceSpec::all()};
    BertReply reply = std::move(rows[k]).slice(cut);
    // A failed send is only logged, so the other requests of the batch still get their replies.
    if (!std::move(route.output).send(std::move(reply))) {
      VL_ERROR(kOfflineBertTarget, "failed to send forward output to requested task");
    }
  }
}

}  // namespace generator
