#include "generator/scheduler/output_handling.h"

#include <fmt/format.h>

#include <utility>

#include "base/event.h"
#include "base/panic.h"
#include "generator/scheduler/policy_common.h"

namespace generator {

namespace {

// The replies of the innermost open hold on this thread; null without one.
thread_local std::vector<HeldReply>* t_held = nullptr;

// Reply slots were made on their callers' threads: a batch's replies ask for the slots of the
// replies a few places ahead, whose lines then come in while the replies before them go.
constexpr std::size_t kRepliesAhead = 4;

// The reply moves once, into the slot (or to the waiting receive).
void send_reply(base::async::OneshotSender<ForwardReply>&& output, ForwardReply&& reply) {
  auto sent = std::move(output).send(std::move(reply));
  if (!sent) {
    VL_ERROR(kPolicyCommonTarget, "failed to send forward output to requested task");
  }
}

}  // namespace

ReplyHold::ReplyHold() : outer_(std::exchange(t_held, &held_)) {}

ReplyHold::~ReplyHold() {
  t_held = outer_;
  for (HeldReply& held : held_) send_held(std::move(held));
}

std::vector<HeldReply> ReplyHold::take() { return std::exchange(held_, {}); }

void send_held(HeldReply&& held) { send_reply(std::move(held.output), std::move(held.reply)); }

void handle_forward_output(ForwardOutputMeta meta, const LogitsTensor& logits, RequestPool& pool) {
  VL_DEBUG(kPolicyCommonTarget,
           "Output logits shape: [{}], is_prefill: {}, logits_seq_length: [{}], valid_kv_cache_length: [{}]",
           fmt::join(logits.shape(), ", "), meta.is_prefill, fmt::join(meta.logits_seq_length, ", "),
           fmt::join(meta.valid_kv_cache_length, ", "));
  if (meta.is_prefill) {
    assert_eq(meta.replies.size(), std::size_t{1});
    assert_eq(meta.row_counts.size(), std::size_t{1});
    assert_eq(meta.logits_seq_length, std::vector<std::uint64_t>{1});
    assert_eq(meta.valid_kv_cache_length.size(), std::size_t{1});
    if (meta.sample_ids.empty()) base::panic_index_out_of_bounds("0", "0");
    LogitsTensor rows = logits.split_at(0, meta.row_counts.front());
    deliver_output(std::move(meta.replies.front()), {std::move(rows), std::move(meta.kv_indices)}, pool,
                   meta.sample_ids.front(), meta.valid_kv_cache_length.front());
    return;
  }
  assert_eq(meta.replies.size(), meta.row_counts.size());
  const std::size_t n = std::min(
      {meta.replies.size(), meta.sample_ids.size(), meta.logits_seq_length.size(), meta.valid_kv_cache_length.size()});
  // Each sample's rows cut when its reply goes, rather than all pieces first.
  // The layout is checked once for every piece.
  const bool in_place = logits.rows_cut_in_place();
  std::uint64_t offset = 0;
  I32Matrix none;
  for (std::size_t i = 0; i < n && i < kRepliesAhead; ++i) meta.replies[i].prefetch();
  for (std::size_t i = 0; i < n; ++i) {
    if (i + kRepliesAhead < n) meta.replies[i + kRepliesAhead].prefetch();
    const std::uint64_t rows = meta.row_counts[i];
    const std::uint64_t positions = meta.logits_seq_length[i];
    VL_DEBUG(kPolicyCommonTarget, "out kv indices: {}, seq_range: ..{}", meta.kv_indices.debug_text(), positions);
    I32Matrix& storage = i < meta.reply_storage.size() ? meta.reply_storage[i] : none;
    ForwardReply reply{in_place ? logits.split_rows_at(offset, rows) : logits.split_at(offset, rows),
                       meta.kv_indices.block(offset, offset + rows, 0, positions, std::move(storage))};
    deliver_output(std::move(meta.replies[i]), std::move(reply), pool, meta.sample_ids[i],
                   meta.valid_kv_cache_length[i]);
    offset += rows;
  }
}

void deliver_output(base::async::OneshotSender<ForwardReply>&& output, ForwardReply&& reply, RequestPool& pool,
                    SampleId id, std::uint64_t valid_kv_cache_length) {
  // Without chunked prompts (every decode step) the lookup is skipped.
  if (auto chunked = pool.chunked_samples.empty() ? pool.chunked_samples.end() : pool.chunked_samples.find(id);
      chunked != pool.chunked_samples.end()) {
    ChunkedSample& sample = chunked->second;
    assert_eq(sample.metadata.id, id);
    if (sample.output_placeholder) base::panic_assertion_failed("output_placeholder.is_none()");
    sample.kv_indices.append_cols(reply.kv_indices.block(0, reply.kv_indices.rows(), 0, valid_kv_cache_length));
    if (!sample.remaining_input_ids.empty()) {
      sample.output_placeholder.emplace(std::move(output));
      return;
    }
    reply.kv_indices = std::move(sample.kv_indices);
    pool.chunked_samples.erase(chunked);
  }
  if (t_held) {
    t_held->push_back({std::move(output), std::move(reply)});
  } else {
    send_reply(std::move(output), std::move(reply));
  }
  if (!pool.sent_to_frontend.insert(id)) {
    VL_ERROR(kPolicyCommonTarget, "sample {} was already sent to frontend", sample_id_text(id));
  }
}

}  // namespace generator
