// The forward output of a decoder-only batch, cut into per-sample pieces: each sample's rows
// of the logits (views of the batch's buffer) and the KV-cache blocks of its new positions go
// back to its generation task, or into its chunked-prefill state while prompt is left.
#pragma once

#include <vector>

#include "generator/scheduler/request_pool.h"

namespace generator {

// A reply that deliver_output held back, to be sent by send_held.
struct HeldReply {
  base::async::OneshotSender<ForwardReply> output;
  ForwardReply reply;
};

// While a hold is open on a thread, deliver_output there holds its replies back instead of
// sending them (what it does to the pool is done at once), so that the loop can send them from
// other threads, where the tasks they answer go on; a hold that ends sends what nobody took.
// Holds nest: the innermost takes the replies.
class ReplyHold {
 public:
  ReplyHold();
  ReplyHold(const ReplyHold&) = delete;
  ReplyHold& operator=(const ReplyHold&) = delete;
  ~ReplyHold();

  // Room for `count` replies, so that holding a step's many does not move them as it grows.
  void reserve(std::size_t count) { held_.reserve(count); }
  // The replies held so far, in the order deliver_output saw them.
  std::vector<HeldReply> take();

 private:
  std::vector<HeldReply> held_;
  std::vector<HeldReply>* outer_;
};

// Sends a held reply; a task that is gone is an ERROR event, as deliver_output logs it.
void send_held(HeldReply&& held);

// Stops on records that do not fit one another (a prefill of other than one sample, reply and
// row counts of different lengths).
void handle_forward_output(ForwardOutputMeta meta, const LogitsTensor& logits, RequestPool& pool);

// Sends the reply, or folds a chunk's output into the sample's chunked state. A task that is
// gone is an ERROR event, not a failure.
void deliver_output(base::async::OneshotSender<ForwardReply>&& output, ForwardReply&& reply, RequestPool& pool,
                    SampleId id, std::uint64_t valid_kv_cache_length);

}  // namespace generator
