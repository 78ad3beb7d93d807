#include "bench/loadgen.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>
#include <utility>

#include "base/async/task.h"
#include "base/panic.h"
#include "bench/loadgen_state.h"
#include "npu-ir-common/buffer/value_samplers.h"

namespace bench {

namespace {

constexpr const char* kClosedSend = "sending into a closed channel";
constexpr const char* kClosedRecv = "receiving from an empty and closed channel";

void close_active_period(LoadgenStatus& status, Instant now) {
  if (const std::optional<Instant> since = std::exchange(status.active_since, std::nullopt)) {
    status.active_duration = checked_add(status.active_duration, saturating_elapsed(*since, now));
  }
}

base::async::Task<base::Result<void, base::Report>> wait_for_ack(LoadgenState& state) {
  std::optional<AckMessage> acks = co_await state.ack_rx.recv();
  if (!acks) co_return base::unexpected(base::Report(kClosedRecv));
  state.apply_acks(*acks);
  co_return base::Result<void, base::Report>();
}

base::async::Task<base::Result<std::string, base::Report>> run_loadgen(
    std::shared_ptr<base::async::Mutex<LoadgenState>> shared) {
  base::async::MutexGuard<LoadgenState> held = co_await shared->lock();
  LoadgenState& state = *held;
  LoadgenStatus& status = state.status;
  const Pacer pacer(state.workload_config);
  if (status.begin) base::panic("a load generator runs once");
  status.begin = Clock::now();
  while (experiment_continues(state.experiment, status, Clock::now())) {
    const PacingDecision decision = pacer.decide(status, Clock::now());
    if (const auto* sleep = std::get_if<SleepFor>(&decision)) {
      close_active_period(status, Clock::now());
      co_await base::async::sleep_for(sleep->duration);
      continue;
    }
    if (std::holds_alternative<WaitForAck>(decision)) {
      if (auto waited = co_await wait_for_ack(state); !waited) {
        state.close_channels();
        co_return base::unexpected(std::move(waited).error());
      }
    } else {
      WorkBatch batch = state.generate_works();
      if (!status.active_since) status.active_since = Clock::now();
      if (!co_await state.work_tx->send(std::move(batch))) {
        state.close_channels();
        co_return base::unexpected(base::Report(kClosedSend));
      }
    }
    std::optional<AckMessage> acks = co_await state.ack_rx.recv();
    if (!acks) break;
    state.apply_acks(*acks);
  }
  while (status.submitted != status.completed) {
    if (auto waited = co_await wait_for_ack(state); !waited) co_return base::unexpected(std::move(waited).error());
  }
  const Instant end = Clock::now();
  close_active_period(status, end);
  if (status.end) base::panic("a load generator ends once");
  status.end = end;
  state.close_channels();
  co_return Loadgen::summary_text(state);
}

}  // namespace

uint64_t InputOrder::held(uint64_t at) const {
  const auto found = displaced_.find(at);
  return found == displaced_.end() ? at : found->second;
}

uint64_t InputOrder::at(uint64_t position) {
  if (position >= count_) base::panic_index_out_of_bounds(fmt::format("{}", count_), fmt::format("{}", position));
  npu_ir_common::ValueRng& rng = npu_ir_common::thread_value_rng();
  while (drawn_.size() <= position) {
    const uint64_t step = drawn_.size();
    const uint64_t chosen = step + (count_ - step > 1 ? rng.below(count_ - step) : 0);
    const uint64_t value = held(chosen);
    if (chosen != step) displaced_.insert_or_assign(chosen, held(step));
    displaced_.erase(step);
    drawn_.push_back(value);
  }
  return drawn_[position];
}

WorkBatch LoadgenState::generate_works() {
  WorkBatch batch;
  batch.reserve(works_per_batch);
  for (uint64_t i = 0; i < works_per_batch; ++i) {
    const uint64_t id = status.submitted;
    if (!status.work_queue.insert(id).second) base::panic_assertion_failed("self.work_queue.insert(id)");
    ++status.submitted;
    batch.push_back(Work{id, input_order.at(id % input_order.count())});
  }
  return batch;
}

void LoadgenState::apply_acks(const AckMessage& acks) {
  for (const WorkAck& ack : acks) {
    if (status.work_queue.erase(ack.id) == 0) base::panic_assertion_failed("self.work_queue.remove(&id)");
    ++status.completed;
    if (!ack.ok) ++status.failed;
  }
}

void LoadgenState::close_channels() {
  work_tx.reset();
  ack_rx.close();
}

Loadgen::Loadgen(ExperimentConfig experiment, WorkloadConfig workload, std::optional<uint64_t> input_count,
                 std::optional<uint64_t> batch_size, std::shared_ptr<std::atomic<bool>> running)
    : Loadgen(base::async::channel<WorkBatch>(1), base::async::unbounded_channel<AckMessage>()) {
  const uint64_t inputs = std::max<uint64_t>(input_count.value_or(1), 1);
  // Nothing else holds the state yet.
  const std::optional<base::async::MutexGuard<LoadgenState>> held = state_->try_lock();
  LoadgenState& state = **held;
  state.input_order = InputOrder(inputs);
  state.experiment = experiment;
  state.status.running = std::move(running);
  state.workload_config = workload;
  state.works_per_batch = std::max<uint64_t>(batch_size.value_or(1), 1);
}

Loadgen::Loadgen(WorkChannel work, AckChannel acks)
    : work_rx_(std::make_shared<base::async::Receiver<WorkBatch>>(std::move(work.second))),
      ack_tx_(std::move(acks.first)),
      state_(std::make_shared<base::async::Mutex<LoadgenState>>(
          LoadgenState{{}, {}, {}, NoLimit{}, std::move(work.first), std::move(acks.second), 1})) {}

std::future<base::Result<std::string, base::Report>> Loadgen::spawn() const {
  try {
    return std::async(std::launch::async, [state = state_] {
      try {
        base::async::Runtime runtime(1);
        return base::async::block_on(runtime, run_loadgen(state));
      } catch (...) {
        // A generator stopped by a fault (a Panic, memory for a batch it cannot have) closes
        // its channels, so that its consumers' loops end instead of waiting for batches that
        // never come; the fault stays the thread's result. Its run has let go of the lock.
        if (std::optional<base::async::MutexGuard<LoadgenState>> held = state->try_lock()) (*held)->close_channels();
        throw;
      }
    });
  } catch (const std::system_error&) {
    base::panic("failed to spawn thread");
  }
}

base::async::Task<std::optional<WorkBatch>> Loadgen::recv_works() const { co_return co_await work_rx_->recv(); }

base::Result<void, base::Report> Loadgen::complete(AckMessage acks) const {
  if (!ack_tx_.send(std::move(acks))) return base::unexpected(base::Report(kClosedSend));
  return {};
}

std::string Loadgen::summary_text(const LoadgenState& state) {
  return "Summary of workload generator:\n* Experiment config:\n  " + debug_text(state.experiment) +
         "\n* Workload config:\n  " + debug_text(state.workload_config) +
         "\n* Loadgen status:" + status_text(state.status);
}

base::async::Task<base::Result<void, base::Report>> serve_queries(Loadgen loadgen, QueryBackend& backend) {
  while (std::optional<WorkBatch> batch = co_await loadgen.recv_works()) {
    const bool ok = co_await backend.run_query(*batch);
    AckMessage acks;
    acks.reserve(batch->size());
    for (const Work& work : *batch) acks.push_back(WorkAck{work.id, ok});
    if (auto sent = loadgen.complete(std::move(acks)); !sent) co_return sent;
  }
  co_return base::Result<void, base::Report>();
}

}  // namespace bench
