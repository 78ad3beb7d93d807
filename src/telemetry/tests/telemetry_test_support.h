// Helpers shared by the telemetry tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/testing/temp_dir.h"
#include "telemetry/span_data.h"
#include "telemetry/span_processor.h"

namespace telemetry::test {

using namespace std::chrono_literals;

// Spans as the exporter received them, batch by batch, and the thread that exported them.
struct ExportLog {
  std::mutex mutex;
  std::vector<std::vector<SpanData>> batches;
  std::vector<std::string> threads;
  bool shut_down = false;

  std::vector<SpanData> spans() {
    const std::lock_guard lock(mutex);
    std::vector<SpanData> all;
    for (const auto& batch : batches) all.insert(all.end(), batch.begin(), batch.end());
    return all;
  }
};

class CollectingExporter final : public SpanExporter {
 public:
  explicit CollectingExporter(std::shared_ptr<ExportLog> log) : log_(std::move(log)) {}
  ExportResult export_spans(std::vector<SpanData> batch) override {
    const std::lock_guard lock(log_->mutex);
    log_->threads.emplace_back(base::log::thread_name().value_or("?"));
    log_->batches.push_back(std::move(batch));
    return {};
  }
  ExportResult shutdown() override {
    const std::lock_guard lock(log_->mutex);
    log_->shut_down = true;
    return {};
  }

 private:
  std::shared_ptr<ExportLog> log_;
};

// Makes `subscriber` the process's subscriber, recording every level, until the end of the
// scope.
class ScopedSubscriber {
 public:
  explicit ScopedSubscriber(std::shared_ptr<base::log::Subscriber> subscriber)
      : previous_level_(base::log::max_level()), previous_(base::log::set_subscriber(std::move(subscriber))) {
    base::log::set_max_level(base::log::LevelFilter::Trace);
  }
  ~ScopedSubscriber() {
    base::log::set_subscriber(previous_);
    base::log::set_max_level(previous_level_);
  }
  ScopedSubscriber(const ScopedSubscriber&) = delete;
  ScopedSubscriber& operator=(const ScopedSubscriber&) = delete;

 private:
  base::log::LevelFilter previous_level_;
  std::shared_ptr<base::log::Subscriber> previous_;
};

// Installs itself as the process's subscriber for its lifetime and keeps the events it sees
// as "LEVEL target: message".
class EventCapture final : public base::log::Subscriber {
 public:
  EventCapture() : installed_(std::shared_ptr<Subscriber>(this, [](Subscriber*) {})) {}
  void on_event(const base::log::Event& event) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", base::log::level_name(event.level), event.target, event.message));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  std::vector<std::string> lines() {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
  ScopedSubscriber installed_;
};

// Whether this process is the child that runs the body `name`, selected by `variable`.
inline bool in_child(const char* variable, std::string_view name) {
  const char* child = std::getenv(variable);
  return child != nullptr && child == name;
}

// A finished span with the given id and attributes, from `start` to `end` after the epoch.
inline SpanData make_span(std::string name, uint64_t span_id, std::vector<KeyValue> attributes = {},
                          std::chrono::nanoseconds start = 1s, std::chrono::nanoseconds end = 2s) {
  SpanData span;
  span.name = std::move(name);
  span.span_context = {TraceId{1}, span_id};
  span.start_time = SystemTime(start);
  span.end_time = SystemTime(end);
  span.attributes = std::move(attributes);
  return span;
}

using TempDir = base::testing::TempDir;

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace telemetry::test
