// The engine's scheduler loop: the one task that owns the scheduling policy. It collects the
// request messages of the generation tasks, lets the policy turn them into actions fitted to
// the compiled buckets, runs one forward task per action, and hands each finished pass back to
// the policy, which answers the waiting generation tasks.
//
// Forward tasks and release tasks (which give an action's pooled buffers back once nobody
// views its outputs any more) report to the loop through one inbox; they and every request
// that arrives wake it through one notification, so that buffers that come free also start the
// requests waiting for them. Each iteration takes every message, output and release that is
// ready; the replies to the generation tasks that the outputs answer go out in parts, from the
// loop's thread and (when they are many) a few others, each thread running at once the tasks it
// answered (for a bounded time), so that their next requests join the same iteration; then the
// policy schedules once. An output's buffers that no task views any more
// by then are free at once, the others wait in a release task.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.h"
#include "generator/backend/backend.h"
#include "generator/backend/forward_pass.h"
#include "generator/model_interface/model_interface.h"
#include "generator/scheduler/fifo_policy.h"
#include "generator/scheduler_config.h"

namespace generator {

// What the loop needs of a decoder-only policy.
class DecoderPolicy {
 public:
  virtual ~DecoderPolicy() = default;
  virtual std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                              BufferPool& pool) = 0;
  // The loop's step: `schedule` of every message of `messages`, which it leaves empty with room
  // for as many.
  virtual std::vector<DecoderAction> schedule_step(std::vector<RequestMessage>& messages,
                                                   const DecoderInterface& interface, BufferPool& pool);
  virtual void handle_output(ForwardOutputMeta meta, DecoderOutput output) = 0;
  // The KV-cache block managers, checked when the loop ends.
  virtual std::vector<const BlockManager*> kv_blocks() const = 0;
};

// The blocks of a policy's block managers, for its kv_blocks.
std::vector<const BlockManager*> held_blocks(const BlockManagerTable& table);

// A policy in the loop. Its schedule step views the provider's interface as `Interface`,
// which the engine assembly pairs with the policy (the BERT interface for the encoder
// policies); a policy without block managers holds none.
template <class Policy, class Interface = DecoderInterface>
class PolicyInLoop final : public DecoderPolicy {
 public:
  explicit PolicyInLoop(Policy policy) : policy_(std::move(policy)) {}
  std::vector<DecoderAction> schedule(std::vector<RequestMessage> messages, const DecoderInterface& interface,
                                      BufferPool& pool) override {
    return policy_.schedule(std::move(messages), static_cast<const Interface&>(interface), pool);
  }
  std::vector<DecoderAction> schedule_step(std::vector<RequestMessage>& messages, const DecoderInterface& interface,
                                           BufferPool& pool) override {
    if constexpr (requires { policy_.schedule_step(messages, static_cast<const Interface&>(interface), pool); }) {
      return policy_.schedule_step(messages, static_cast<const Interface&>(interface), pool);
    } else {
      return DecoderPolicy::schedule_step(messages, interface, pool);
    }
  }
  void handle_output(ForwardOutputMeta meta, DecoderOutput output) override {
    policy_.handle_output(std::move(meta), std::move(output));
  }
  std::vector<const BlockManager*> kv_blocks() const override {
    if constexpr (requires { policy_.block_managers(); }) {
      return held_blocks(policy_.block_managers());
    } else {
      return {};
    }
  }

 private:
  Policy policy_;
};

using FifoDecoderPolicy = PolicyInLoop<FifoPolicy>;

// The action provider of the decoder interfaces: the host buffer pool and the model interface
// that views a pipeline's buffers and finds its logits.
struct DecoderActionProvider {
  BufferPool pool;
  std::unique_ptr<const DecoderInterface> interface;

  // Logs "Preparing Backend ({}: {}):" per model-table entry and one line per pipeline.
  static DecoderActionProvider create(const ModelTable& models, BufferPool pool,
                                      std::unique_ptr<const DecoderInterface> interface);
};

// The forward pass of one action, as the backend runs it.
using ForwardRunner =
    std::function<base::async::Task<ForwardOutcome>(ForwardTaskContext, std::optional<sprinter::ForwardTracingMeta>)>;

ForwardRunner backend_forward(std::shared_ptr<const PreparedBackend> backend);

// Runs until the request channel is closed and empty and no forward task is left; then a
// policy still holding KV-cache blocks stops with "{} blocks are not reclaimed\n{}". A fatal
// stop anywhere logs the engine's termination and closes the request channel.
base::async::Task<void> run_scheduler_loop(SchedulerConfig config, std::unique_ptr<DecoderPolicy> policy,
                                           DecoderActionProvider provider, ForwardRunner forward,
                                           RequestReceiver requests);

}  // namespace generator
