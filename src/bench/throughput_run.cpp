#include "bench/throughput_run.h"

#include <filesystem>
#include <future>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "bench/query_inputs.h"
#include "bench/spinner.h"
#include "rt-core/queue.h"

namespace bench {

namespace {

constexpr const char* kThroughputTarget = "velmora_bench::model_bench";

// The submitted queries not completed yet, by the tag they were submitted under (the id of
// their first work).
struct PendingQueries {
  std::mutex mutex;
  std::unordered_map<uint64_t, QueryKey> by_tag;
};

std::vector<uint64_t> input_sizes(const rt_common::ModelIoMetadata& io) {
  std::vector<uint64_t> sizes;
  for (const rt_common::TensorDesc& desc : io.input_descs()) {
    const std::optional<uint64_t> size = desc.byte_size();
    if (!size) base::panic("an input of the model has no host buffer size");
    sizes.push_back(*size);
  }
  return sizes;
}

base::async::Task<base::Result<InstantList, base::Report>> submit_queries(rt_core::Submitter submitter,
                                                                          std::shared_ptr<BenchStats> stats,
                                                                          Loadgen loadgen,
                                                                          std::shared_ptr<PendingQueries> pending,
                                                                          uint64_t capacity) {
  const std::vector<uint64_t> sizes = input_sizes(submitter.io());
  InstantList submissions;
  submissions.reserve(capacity);
  stats->start_inference_phase();
  while (std::optional<WorkBatch> batch = co_await loadgen.recv_works()) {
    if (batch->size() != stats->batch_size()) {
      base::panic_assert_eq_failed(std::to_string(batch->size()), std::to_string(stats->batch_size()));
    }
    const Instant started = Clock::now();
    base::Result<QueryInputs, base::Report> query = QueryInputs::make(*batch, sizes);
    if (!query) {
      (void)co_await submitter.close();
      co_return base::unexpected(std::move(query).error());
    }
    stats->add_wasted_time(saturating_elapsed(started, Clock::now()));
    const uint64_t tag = query->key().front();
    submissions.emplace_back(query->key(), Clock::now());
    std::vector<rt_common::RtBuffer> inputs = query->take_inputs();
    {
      const std::lock_guard lock(pending->mutex);
      pending->by_tag.insert_or_assign(tag, query->key());
    }
    auto submitting = submitter.submit(std::move(inputs), tag);
    base::Result<void, rt_common::RuntimeCoreError> submitted = co_await std::move(submitting);
    if (!submitted) {
      (void)co_await submitter.close();
      co_return base::unexpected(base::Report(fmt::format("{}", submitted.error())));
    }
  }
  // The end of the session's input is the end of its output: once the last completion has
  // been received, the receiving side has nothing more.
  (void)co_await submitter.close();
  co_return submissions;
}

bool has_pending(PendingQueries& pending) {
  const std::lock_guard lock(pending.mutex);
  return !pending.by_tag.empty();
}

std::optional<QueryKey> take_pending(PendingQueries& pending, uint64_t tag) {
  const std::lock_guard lock(pending.mutex);
  auto node = pending.by_tag.extract(tag);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

base::Result<void, base::Report> acknowledge(const Loadgen& loadgen, const QueryKey& key, bool ok) {
  AckMessage acks;
  acks.reserve(key.size());
  for (const uint64_t id : key) acks.push_back(WorkAck{id, ok});
  return loadgen.complete(std::move(acks));
}

// After a failed request: every pending query is acknowledged as failed and the generator is
// told to stop, so that it drains and closes its channels and the submission task ends.
void fail_pending(PendingQueries& pending, const Loadgen& loadgen, std::atomic<bool>& running) {
  running.store(false);
  std::unordered_map<uint64_t, QueryKey> failed;
  {
    const std::lock_guard lock(pending.mutex);
    failed.swap(pending.by_tag);
  }
  for (const auto& [tag, key] : failed) (void)acknowledge(loadgen, key, false);
}

using GeneratorEnd = std::future<base::Result<std::string, base::Report>>;

// A run dropped before its end (its awaitable cancelled) goes on a worker of the task runtime,
// which must not wait there for the generator's thread: that thread ends only once the
// submission task lets go of its handle, and that task needs a worker to end. The task is
// aborted, and the wait goes to a thread of its own.
class DroppedMidway {
 public:
  DroppedMidway(const base::async::JoinHandle<base::Result<InstantList, base::Report>>& submitting,
                GeneratorEnd& generator)
      : submitting_(submitting), generator_(generator) {}
  DroppedMidway(const DroppedMidway&) = delete;
  DroppedMidway& operator=(const DroppedMidway&) = delete;
  ~DroppedMidway() {
    if (ended_) return;
    submitting_.abort();
    try {
      std::thread([generator = std::move(generator_)] { generator.wait(); }).detach();
    } catch (const std::system_error&) {
      // Without a thread the wait stays where it was.
    }
  }

  void ended() { ended_ = true; }

 private:
  const base::async::JoinHandle<base::Result<InstantList, base::Report>>& submitting_;
  GeneratorEnd& generator_;
  bool ended_ = false;
};

}  // namespace

base::async::Task<base::Result<InstantLists, base::Report>> run_throughput_road(
    rt_core::Runtime runtime, rt_core::RunnerConfig runner, std::string model_path, Loadgen loadgen,
    std::shared_ptr<BenchStats> stats, std::shared_ptr<std::atomic<bool>> running, uint64_t capacity) {
  std::vector<rt_core::ModelSource> sources{rt_core::ModelSource(std::filesystem::path(model_path))};
  auto registering = rt_core::register_models(runner, std::move(sources));
  base::Result<rt_core::Session, rt_common::RuntimeCoreError> session = co_await std::move(registering);
  if (!session) {
    (void)co_await runtime.close();
    co_return base::unexpected(base::Report(fmt::format("{}", session.error())));
  }
  auto [submitter, receiver] = rt_core::make_queue(std::move(*session), 0);
  const auto pending = std::make_shared<PendingQueries>();
  InstantLists lists;
  std::optional<base::Report> failure;
  // The generator's thread ends once its channels are closed or every handle of them is gone;
  // the handles go before the wait for that thread.
  GeneratorEnd generator = loadgen.spawn();
  {
    const Loadgen handle = std::move(loadgen);
    base::async::JoinHandle<base::Result<InstantList, base::Report>> submitting =
        base::async::spawn(submit_queries(std::move(submitter), stats, handle, pending, capacity));
    DroppedMidway dropped(submitting, generator);
    Spinner spinner;
    lists.completions.reserve(capacity);
    for (;;) {
      auto receiving = receiver.recv();
      base::Result<std::optional<rt_core::Completion>, rt_core::FailedRequest> next = co_await std::move(receiving);
      if (next && !*next) {
        // The session has ended: after the last submission, or before it when it failed.
        if (!failure && has_pending(*pending)) {
          failure.emplace("the completion queue closed before the last query completed");
        }
        fail_pending(*pending, handle, *running);
        break;
      }
      if (next) {
        const Instant completed = Clock::now();
        std::optional<QueryKey> key = take_pending(*pending, (*next)->tag);
        // A query acknowledged as failed already is no longer measured.
        if (!key) continue;
        stats->add_wasted_time(saturating_elapsed(completed, Clock::now()));
        if (base::Result<void, base::Report> acked = acknowledge(handle, *key, true); !acked) {
          failure.emplace(std::move(acked).error());
          fail_pending(*pending, handle, *running);
          break;
        }
        spinner.tick(*key);
        lists.completions.emplace_back(std::move(*key), completed);
        stats->add_completed_request();
        continue;
      }
      VL_ERROR(kThroughputTarget, "failed to run the benchmark: {:?}", base::dbg(next.error().error));
      if (!failure) failure.emplace(fmt::format("{}", next.error().error));
      fail_pending(*pending, handle, *running);
    }
    stats->end_inference_phase();
    base::async::JoinResult<base::Result<InstantList, base::Report>> submitted = co_await submitting.join();
    dropped.ended();
    if (!failure) {
      if (!submitted) {
        failure.emplace(fmt::format("the submission task failed: {}", submitted.error().message));
      } else if (!*submitted) {
        failure.emplace(std::move(*submitted).error());
      } else {
        lists.submissions = std::move(**submitted);
      }
    }
    if (!co_await receiver.close()) {
      VL_WARN(kThroughputTarget, "Completion queue shuts down abnormally");
    }
  }
  if (!co_await runtime.close()) {
    VL_WARN(kThroughputTarget, "Runtime shuts down abnormally");
  }
  // A fault that stopped the generator is the run's. Its thread has ended or is ending: it
  // closed its channels, which ended the submission task and the session.
  (void)generator.get();
  if (failure) co_return base::unexpected(std::move(*failure));
  co_return lists;
}

}  // namespace bench
