#include "telemetry/span_processor.h"

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <limits>
#include <mutex>
#include <string>
#include <thread>

#include "base/event.h"
#include "base/forks.h"

namespace telemetry {

namespace {

struct QueueSettings {
  size_t capacity;
  size_t batch_size;
  std::optional<std::chrono::milliseconds> delay;  // none: export as soon as a batch is full
  std::string thread_name;
};

QueueSettings queue_settings(const std::optional<BatchSettings>& settings) {
  if (!settings) return {std::numeric_limits<size_t>::max(), 1, std::nullopt, "opentelemetry-exporter"};
  const size_t capacity = std::max<size_t>(settings->max_queue_size, 1);
  return {capacity, std::clamp<size_t>(settings->max_export_batch_size, 1, capacity), settings->scheduled_delay,
          "opentelemetry-batch-exporter"};
}

// Runs one call of the exporter; a failure, or a broken invariant inside it, is reported.
template <class F>
void run_reported(F&& call) {
  try {
    if (ExportResult result = call(); !result) report_trace_error(result.error().message());
  } catch (const std::exception& error) {
    report_trace_error(error.what());
  }
}

}  // namespace

void report_trace_error(std::string_view text) {
  const std::string line = fmt::format("OpenTelemetry trace error occurred. {}\n", text);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

class TracerProvider::Worker {
 public:
  Worker(std::unique_ptr<SpanExporter> exporter, QueueSettings settings)
      : exporter_(std::move(exporter)), settings_(std::move(settings)), thread_([this] { run(); }) {}

  ~Worker() { shutdown(); }

  // In a forked child the worker's thread is in the parent: its queue is drained by no one,
  // its lock may be held for good, and its exporter writes the parent's files.
  bool forked() const { return forks_ != base::forks_so_far(); }

  void push(SpanData span) {
    if (forked()) return;
    {
      std::unique_lock lock(mutex_);
      if (stopping_) return;
      if (queue_.size() >= settings_.capacity) {
        lock.unlock();
        report_trace_error("cannot send span to the batch span processor because the channel is full");
        return;
      }
      queue_.push_back(std::move(span));
      if (queue_.size() < settings_.batch_size) return;
    }
    wake_.notify_one();
  }

  void shutdown() {
    if (forked()) return;
    {
      const std::lock_guard lock(mutex_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  // Called under the lock: a queue that fits in one batch is taken whole, in constant time.
  std::vector<SpanData> take_batch() {
    std::vector<SpanData> batch;
    if (queue_.size() <= settings_.batch_size) {
      batch.swap(queue_);
      return batch;
    }
    const auto end = queue_.begin() + static_cast<ptrdiff_t>(settings_.batch_size);
    batch.assign(std::make_move_iterator(queue_.begin()), std::make_move_iterator(end));
    queue_.erase(queue_.begin(), end);
    return batch;
  }

  void run() {
    base::log::set_thread_name(settings_.thread_name);
    auto deadline = std::chrono::steady_clock::now();
    std::unique_lock lock(mutex_);
    while (true) {
      if (settings_.delay) deadline = std::chrono::steady_clock::now() + *settings_.delay;
      const auto ready = [&] { return stopping_ || queue_.size() >= settings_.batch_size; };
      if (settings_.delay) {
        wake_.wait_until(lock, deadline, ready);
      } else {
        wake_.wait(lock, ready);
      }
      if (stopping_) break;
      while (!queue_.empty()) {
        std::vector<SpanData> batch = take_batch();
        lock.unlock();
        run_reported([&] { return exporter_->export_spans(std::move(batch)); });
        lock.lock();
        if (queue_.size() < settings_.batch_size) break;
      }
    }
    while (!queue_.empty()) {
      std::vector<SpanData> batch = take_batch();
      lock.unlock();
      run_reported([&] { return exporter_->export_spans(std::move(batch)); });
      lock.lock();
    }
    lock.unlock();
    run_reported([&] { return exporter_->shutdown(); });
    exporter_.reset();
  }

  const std::uint64_t forks_ = base::forks_so_far();
  std::unique_ptr<SpanExporter> exporter_;
  const QueueSettings settings_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::vector<SpanData> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

TracerProvider::TracerProvider(std::unique_ptr<SpanExporter> exporter, std::optional<BatchSettings> settings)
    : worker_(std::make_unique<Worker>(std::move(exporter), queue_settings(settings))) {}

TracerProvider::~TracerProvider() {
  // A forked child leaves the parent's worker as it is, its thread and exporter untouched.
  if (worker_->forked()) {
    (void)worker_.release();
    return;
  }
  shutdown();
}

void TracerProvider::on_end(SpanData span) { worker_->push(std::move(span)); }

void TracerProvider::shutdown() { worker_->shutdown(); }

}  // namespace telemetry
