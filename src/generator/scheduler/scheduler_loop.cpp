#include "generator/scheduler/scheduler_loop.h"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>
#include <mutex>

#include "base/async/notify.h"
#include "base/async/task_set.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "generator/termination_guard.h"
#include "sprinter/buffer/storage.h"

namespace generator {

namespace {

constexpr std::string_view kTarget = kSchedulerTerminationTarget;
constexpr std::string_view kProviderTarget = "velmora_generator::scheduler::action_provider";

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

// Where forward and release tasks report; each report wakes the loop.
struct LoopInbox {
  std::mutex mutex;
  std::deque<ForwardDone> forwards;
  std::deque<ReleaseDone> releases;
  base::async::Notify wake;

  template <class T>
  void push(std::deque<T>& queue, T item) {
    {
      const std::lock_guard lock(mutex);
      queue.push_back(std::move(item));
    }
    wake.notify_one();
  }
  template <class T>
  std::deque<T> take(std::deque<T>& queue) {
    const std::lock_guard lock(mutex);
    std::deque<T> out;
    out.swap(queue);
    return out;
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

// Waits until no holder is left on any output buffer (a logits view a generation task
// keeps), then reports the action's buffers free. The wait is a write lock taken in the lock's
// order and let go at once: the last holder's release wakes the task.
base::async::Task<void> release_task(std::vector<UntypedShapedTensor> outputs, ActionContext action,
                                     std::shared_ptr<LoopInbox> inbox) {
  ReleaseDone done{action, {}};
  for (const UntypedShapedTensor& output : outputs) {
    auto lock = output.buffer.try_write();
    if (lock) continue;
    if (!std::holds_alternative<sprinter::lock_error::InUse>(lock.error())) {
      done.failure = fmt::format("{}", lock.error());
      continue;
    }
    auto waiting = sprinter::Storage::write(output.buffer.storage());
    (void)co_await std::move(waiting);
  }
  outputs.clear();
  inbox->push(inbox->releases, std::move(done));
}

void check_blocks_reclaimed(const DecoderPolicy& policy) {
  for (const BlockManager* blocks : policy.kv_blocks()) {
    const std::vector<BlockId> allocated = blocks->allocated_blocks();
    if (!allocated.empty()) {
      base::panic(fmt::format("{} blocks are not reclaimed\n{:?}", allocated.size(), base::dbg(allocated)));
    }
  }
}

}  // namespace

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
      VL_INFO(kProviderTarget, " - [Pipeline {}] {} batch: {}, attn_size: {}, {} segments per device (total: {} devices)",
              p.id, p.is_prefill ? "prefill" : "decode", p.bucket.batch_size, p.bucket.attention_size, 1,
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

base::async::Task<void> run_scheduler_loop(SchedulerConfig config, std::unique_ptr<DecoderPolicy> policy,
                                           DecoderActionProvider provider, ForwardRunner forward,
                                           RequestReceiver requests) {
  namespace asio = boost::asio;
  VL_INFO(kTarget, "Starting scheduler loop with config: {:?}", base::dbg(config));
  const EngineTerminationGuard guard;
  auto inbox = std::make_shared<LoopInbox>();
  base::async::TaskSet<void> tasks;
  base::async::Runtime& runtime = base::async::Runtime::current();
  std::vector<RequestMessage> pending;
  std::size_t in_flight = 0;
  bool open = true;
  // The two waits of the loop complete on its own executor: a wait without one would
  // complete on Asio's system threads, a hop to another thread and back for every wake-up.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  for (;;) {
    if (inbox->empty()) {
      if (open) {
        auto receiving = requests.recv(asio::bind_executor(executor, asio::deferred));
        auto waking = inbox->wake.wait(asio::bind_executor(executor, asio::deferred));
        auto group = asio::experimental::make_parallel_group(std::move(receiving), std::move(waking));
        auto waiting = group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        auto [order, recv_error, message, wake_error] = co_await std::move(waiting);
        (void)wake_error;
        if (message) {
          pending.push_back(std::move(*message));
        } else if (order[0] == 0 && !recv_error) {
          open = false;
        }
      } else if (in_flight == 0) {
        break;
      } else {
        auto waking = inbox->wake.wait();
        co_await std::move(waking);
      }
    }
    for (ReleaseDone& done : inbox->take(inbox->releases)) {
      if (!done.failure.empty()) base::panic(done.failure);
      provider.pool.release_buffers(done.action);
    }
    while (open) {
      auto next = requests.try_recv();
      if (next) {
        pending.push_back(std::move(*next));
      } else {
        if (next.error() == base::async::TryRecvError::Disconnected) open = false;
        break;
      }
    }
    for (ForwardDone& done : inbox->take(inbox->forwards)) {
      --in_flight;
      if (!done.failure.empty()) base::panic(done.failure);
      DecoderOutput output{std::nullopt, done.action.pipeline_id};
      if (auto* outputs = std::get_if<std::vector<UntypedShapedTensor>>(&*done.outcome)) {
        output.logits.emplace(provider.interface->logits_view(done.action.pipeline_id, *outputs));
        tasks.spawn(runtime, release_task(std::move(*outputs), done.action, inbox));
      }
      policy->handle_output(std::move(done.meta), std::move(output));
    }
    std::vector<DecoderAction> actions = policy->schedule(std::move(pending), *provider.interface, provider.pool);
    pending = std::vector<RequestMessage>();
    for (DecoderAction& action : actions) {
      ForwardTaskContext context = new_forward_task_context(action.pipeline_id, action.device, std::move(action.buffers));
      tasks.spawn(runtime, forward_task(forward, std::move(context), std::move(action.meta), inbox));
      ++in_flight;
    }
  }
  check_blocks_reclaimed(*policy);
  VL_INFO(kTarget, "scheduler loop is terminated");
}

}  // namespace generator
