#include "generator/scheduler/scheduler_loop.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <deque>
#include <mutex>
#include <utility>

#include "base/async/notify.h"
#include "base/async/task_set.h"
#include "base/async/wake_batch.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/scheduler/output_handling.h"
#include "generator/termination_guard.h"
#include "sprinter/buffer/storage.h"

namespace generator {

namespace {

constexpr std::string_view kTarget = kSchedulerTerminationTarget;
constexpr std::string_view kProviderTarget = "velmora_generator::scheduler::action_provider";

// The replies of a step go out in parts of this many, each part from one thread that then runs
// the tasks it answered; the loop's thread takes parts for up to this long and waits for the
// others' within it.
constexpr std::chrono::microseconds kAnswerBudget{1000};
constexpr std::size_t kAnswersPerThread = 16;
// While the replies of a step of many requests come this soon after its schedule, other threads
// stand by for the replies of the next (for twice as long as a step takes, at most four times
// this): a wake-up would start them tens of microseconds late, and a step asks nobody then.
constexpr std::chrono::microseconds kStandByGap{250};

// A finished forward task: its output record and context, and the pass's outcome or the text
// of the fault that ended it.
struct ForwardDone {
  ForwardOutputMeta meta;
  ActionContext action;
  std::optional<ForwardOutcome> outcome;
  std::string failure;
};

// A finished release task: the action whose buffers are free, or a fault.
struct ReleaseDone {
  ActionContext action;
  std::string failure;
};

// Where forward and release tasks report; each report wakes the loop, and so does every
// request that arrives in the channel.
struct LoopInbox {
  std::mutex mutex;
  std::deque<ForwardDone> forwards;
  std::deque<ReleaseDone> releases;
  std::shared_ptr<base::async::Notify> wake = std::make_shared<base::async::Notify>();

  template <class T>
  void push(std::deque<T>& queue, T item) {
    {
      const std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    wake->notify_one();
  }
  // The queue's reports into `into`, emptied first: the two trade their room, so that taking
  // makes no new queue every iteration.
  template <class T>
  void take(std::deque<T>& queue, std::deque<T>& into) {
    into.clear();
    const std::lock_guard lock(mutex);
    into.swap(queue);
  }
  bool empty() {
    const std::lock_guard lock(mutex);
    return forwards.empty() && releases.empty();
  }
};

std::string fault_text(std::exception_ptr fault) {
  try {
    std::rethrow_exception(std::move(fault));
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

// The runtime going aborts the loop with every task, and the loop may learn of it only as the
// aborted tasks' ends reach it: the callers let go of their senders (the channel may close with
// their blocks still held) and the passes under way fail. Those are the abort's, not faults and
// not the loop's normal end: the loop ends as aborted at once, without scheduling or checking.
void stop_if_aborted() {
  if (base::async::abort_requested()) throw boost::system::system_error(boost::asio::error::operation_aborted);
}

base::async::Task<void> forward_task(ForwardRunner forward, ForwardTaskContext context, ForwardOutputMeta meta,
                                     std::shared_ptr<LoopInbox> inbox) {
  ForwardDone done{std::move(meta), context.action, std::nullopt, {}};
  std::optional<sprinter::ForwardTracingMeta> tracing;
  if (!done.meta.encoder) tracing = tracing_meta(done.meta);
  try {
    auto running = forward(std::move(context), std::move(tracing));
    ForwardOutcome outcome = co_await std::move(running);
    done.outcome.emplace(std::move(outcome));
  } catch (...) {
    done.failure = fault_text(std::current_exception());
    if (done.failure.empty()) done.failure = "forward task failed";
  }
  inbox->push(inbox->forwards, std::move(done));
}

// The outputs of a finished pass that generation tasks may still view, and the action whose
// buffers they are.
struct AnsweredOutputs {
  std::vector<UntypedShapedTensor> outputs;
  ActionContext action;
};

// The index of the first output from `from` on that a holder still views (a write lock taken
// and let go at once tells), the count when none is. A lock fault other than a holder goes
// into `failure`.
std::size_t first_viewed(const std::vector<UntypedShapedTensor>& outputs, std::size_t from, std::string& failure) {
  for (; from < outputs.size(); ++from) {
    auto lock = outputs[from].buffer.try_write(sprinter::Storage::Counted::No);
    if (lock) continue;
    if (!std::holds_alternative<sprinter::lock_error::InUse>(lock.error())) {
      failure = fmt::format("{}", lock.error());
      continue;
    }
    return from;
  }
  return outputs.size();
}

// Waits until no holder is left on the outputs from `next` on (logits views that generation
// tasks keep), then reports the action's buffers free. The wait is a write lock taken in the
// lock's order and let go at once: the last holder's release wakes the task.
base::async::Task<void> release_task(AnsweredOutputs answered, std::size_t next, std::shared_ptr<LoopInbox> inbox) {
  ReleaseDone done{answered.action, {}};
  std::vector<UntypedShapedTensor>& outputs = answered.outputs;
  while (next < outputs.size()) {
    auto waiting = sprinter::Storage::write(outputs[next].buffer.storage(), sprinter::Storage::Counted::No);
    (void)co_await std::move(waiting);
    next = first_viewed(outputs, next + 1, done.failure);
  }
  outputs.clear();
  inbox->push(inbox->releases, std::move(done));
}

void check_blocks_reclaimed(const DecoderPolicy& policy) {
  for (const BlockManager* blocks : policy.kv_blocks()) {
    const std::vector<BlockId> allocated = blocks->allocated_blocks();
    // The block states and the free stack are kept apart: they must agree.
    const std::uint64_t free = blocks->free_count();
    if (free > blocks->num_blocks() || allocated.size() != blocks->num_blocks() - free) {
      base::panic_assert_eq_failed(fmt::format("{}", allocated.size()),
                                   fmt::format("{} - {}", blocks->num_blocks(), free),
                                   "allocated blocks are the total minus the free ones");
    }
    if (!allocated.empty()) {
      base::panic(fmt::format("{} blocks are not reclaimed\n{:?}", allocated.size(), base::dbg(allocated)));
    }
  }
}

}  // namespace

std::vector<DecoderAction> DecoderPolicy::schedule_step(std::vector<RequestMessage>& messages,
                                                        const DecoderInterface& interface, BufferPool& pool) {
  const std::size_t count = messages.size();
  std::vector<RequestMessage> taken = std::exchange(messages, {});
  messages.reserve(count);
  return schedule(std::move(taken), interface, pool);
}

std::vector<const BlockManager*> held_blocks(const BlockManagerTable& table) {
  std::vector<const BlockManager*> out;
  for (const auto& [chip, blocks] : table) out.push_back(&blocks);
  return out;
}

DecoderActionProvider DecoderActionProvider::create(const ModelTable& models, BufferPool pool,
                                                    std::unique_ptr<const DecoderInterface> interface) {
  for (const auto& [index, model] : models) {
    VL_INFO(kProviderTarget, "Preparing Backend (DeviceIndex({}): {}):", index, fmt::join(model.devices, ", "));
    for (const PipelineInfo& p : model.pipelines) {
      VL_INFO(kProviderTarget,
              " - [Pipeline {}] {} batch: {}, attn_size: {}, {} segments per device (total: {} devices)", p.id,
              p.is_prefill ? "prefill" : "decode", p.bucket.batch_size, p.bucket.attention_size, 1,
              model.devices.size());
    }
  }
  return {std::move(pool), std::move(interface)};
}

ForwardRunner backend_forward(std::shared_ptr<const PreparedBackend> backend) {
  return [backend = std::move(backend)](ForwardTaskContext context, std::optional<sprinter::ForwardTracingMeta> meta) {
    return forward(backend, std::move(context), std::move(meta));
  };
}

namespace {

base::async::Task<void> loop_iterations(std::unique_ptr<DecoderPolicy> policy, DecoderActionProvider provider,
                                        ForwardRunner forward, RequestReceiver requests) {
  auto inbox = std::make_shared<LoopInbox>();
  base::async::TaskSet<void> tasks;
  base::async::Runtime& runtime = base::async::Runtime::current();
  std::vector<RequestMessage> pending;
  std::deque<ForwardDone> finished;
  std::deque<ReleaseDone> released;
  std::size_t in_flight = 0;
  bool open = true;
  // When the last step of many requests was scheduled, and how long its replies took to come.
  std::optional<std::chrono::steady_clock::time_point> scheduled_many;
  std::optional<std::chrono::steady_clock::duration> reply_gap;
  const auto take_requests = [&] {
    if (open && requests.try_recv_all(pending)) open = false;
  };
  // One wait for everything: a request, a finished forward, a release. Requests sent before
  // the channel notifies are taken by the first drain.
  requests.notify_arrivals(inbox->wake);
  for (;;) {
    stop_if_aborted();
    // The tasks report through the inbox and catch what they throw: their own ends carry
    // nothing and are let go of, so that the set holds only the tasks still running.
    while (tasks.try_join_next()) {
    }
    take_requests();
    if (pending.empty() && inbox->empty()) {
      if (!open && in_flight == 0) break;
      auto waking = inbox->wake->wait();
      co_await std::move(waking);
      stop_if_aborted();
      take_requests();
    }
    // An iteration's processing time, for the trace; the span is never entered.
    base::log::Span iteration(base::log::Level::Info, "telemetry_core", "scheduler_iteration");
    if (iteration.is_enabled()) {
      iteration.field("cat", "Generator").field("tid", std::uint64_t{90100}).field("name", "scheduler_iteration");
    }
    // Whether the policy has anything new to schedule: a spurious wake-up leaves it as it was.
    bool changed = false;
    inbox->take(inbox->releases, released);
    for (ReleaseDone& done : released) {
      if (!done.failure.empty()) base::panic(done.failure);
      provider.pool.release_buffers(done.action);
      changed = true;
    }
    released.clear();
    std::vector<AnsweredOutputs> answered;
    {
      // The generation tasks that the outputs answer go on now, before the policy schedules,
      // here and (when they are many) on a few other threads that share their turns: their next
      // requests are then in the channel, to be scheduled in this same turn, rather than each
      // waking a thread of its own and the loop once per request.
      base::async::WakeBatch woken(kAnswersPerThread);
      auto replies = std::make_shared<std::vector<HeldReply>>();
      {
        ReplyHold hold;
        inbox->take(inbox->forwards, finished);
        std::size_t due = 0;
        for (const ForwardDone& done : finished) due += done.meta.replies.size();
        hold.reserve(due);
        for (ForwardDone& done : finished) {
          --in_flight;
          changed = true;
          if (!done.failure.empty()) base::panic(done.failure);
          DecoderOutput output{std::nullopt, done.action.pipeline_id};
          if (auto* outputs = std::get_if<std::vector<UntypedShapedTensor>>(&*done.outcome)) {
            output.logits.emplace(provider.interface->logits_view(done.action.pipeline_id, *outputs));
            answered.push_back({std::move(*outputs), done.action});
          }
          policy->handle_output(std::move(done.meta), std::move(output));
        }
        finished.clear();
        *replies = hold.take();
      }
      if (scheduled_many && !reply_gap && replies->size() >= 2 * kAnswersPerThread) {
        reply_gap = std::chrono::steady_clock::now() - *scheduled_many;
      }
      // The replies go out in parts, each from the thread that then runs the turns of the tasks
      // it answered; other wake-ups (encoder replies) run as before.
      base::async::run_parts_shared(
          replies->size(), kAnswersPerThread,
          [replies](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) send_held(std::move((*replies)[i]));
          },
          kAnswerBudget);
      woken.run_shared(kAnswerBudget);
    }
    // Buffers that no generation task views any more are free at once; a release task waits for
    // the holders of the others.
    for (AnsweredOutputs& outputs : answered) {
      std::string failure;
      const std::size_t next = first_viewed(outputs.outputs, 0, failure);
      if (!failure.empty()) base::panic(failure);
      if (next == outputs.outputs.size()) {
        provider.pool.release_buffers(outputs.action);
      } else {
        tasks.spawn(runtime, release_task(std::move(outputs), next, inbox));
      }
    }
    take_requests();
    if (pending.empty() && !changed) continue;
    const std::size_t drained = pending.size();
    if (drained >= 2 * kAnswersPerThread) {
      const auto now = std::chrono::steady_clock::now();
      // A runtime of two threads asks nobody: its one other thread, spinning through the
      // loop's serial part, slowed the step more than its start-up delay did.
      if (reply_gap && *reply_gap < kStandByGap && runtime.worker_threads() > 2) {
        const auto step = std::min<std::chrono::steady_clock::duration>(now - *scheduled_many, 2 * kStandByGap);
        base::async::stand_by(drained / kAnswersPerThread - 1, 2 * step);
      }
      scheduled_many = now;
      reply_gap.reset();
    }
    // The drained requests go to the policy, and the next ones find room for as many; an
    // iteration that drained none (the one that answers a step, where the answered tasks go on
    // on other threads or later) keeps that room for the iteration that takes their requests.
    std::vector<RequestMessage> none;
    std::vector<DecoderAction> actions =
        policy->schedule_step(drained > 0 ? pending : none, *provider.interface, provider.pool);
    // A lone forward task starts here, at once, rather than waiting for a thread to take it up:
    // a pass that has nothing to wait for (the host's, the mock's) reports before the loop
    // would sleep, and one that waits for its device goes on wherever its wake-up runs. Of
    // several, the first's host work would hold the others back: each goes on on its own.
    base::async::WakeBatch started(1);
    for (DecoderAction& action : actions) {
      ForwardTaskContext context =
          new_forward_task_context(action.pipeline_id, action.device, std::move(action.buffers));
      tasks.spawn(runtime, forward_task(forward, std::move(context), std::move(action.meta), inbox));
      ++in_flight;
    }
    if (actions.size() == 1) started.run_here(kAnswerBudget);
  }
  stop_if_aborted();
  check_blocks_reclaimed(*policy);
  VL_INFO(kTarget, "scheduler loop is terminated");
}

}  // namespace

base::async::Task<void> run_scheduler_loop(SchedulerConfig config, std::unique_ptr<DecoderPolicy> policy,
                                           DecoderActionProvider provider, ForwardRunner forward,
                                           RequestReceiver requests) {
  VL_INFO(kTarget, "Starting scheduler loop with config: {:?}", base::dbg(config));
  EngineTerminationGuard guard;
  try {
    auto iterating = loop_iterations(std::move(policy), std::move(provider), std::move(forward), std::move(requests));
    co_await std::move(iterating);
  } catch (const boost::system::system_error& failure) {
    guard.spare_if_aborted(failure);
    throw;
  }
}

}  // namespace generator
