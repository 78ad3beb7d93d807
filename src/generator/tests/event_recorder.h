// Test support: the events emitted while a recorder is installed, as "LEVEL target: message".
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"

namespace generator::test {

class EventRecorder : public base::log::Subscriber {
 public:
  void on_event(const base::log::Event& event) override {
    const std::lock_guard lock(mutex_);
    lines_.push_back(fmt::format("{} {}: {}", base::log::level_name(event.level), event.target, event.message));
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Installs a recorder for its scope.
class RecordedEvents {
 public:
  RecordedEvents() : recorder_(std::make_shared<EventRecorder>()), previous_(base::log::set_subscriber(recorder_)) {}
  ~RecordedEvents() { base::log::set_subscriber(previous_); }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  std::vector<std::string> lines() const { return recorder_->lines(); }

 private:
  std::shared_ptr<EventRecorder> recorder_;
  std::shared_ptr<base::log::Subscriber> previous_;
};

}  // namespace generator::test
