// Test support: the events emitted while a recorder is installed, as "LEVEL target: message",
// and the spans announced, as "target name" and their creation fields' texts (or, with
// `named_spans`, as "target name" and "field=text" per field; with `span_parents`, as "name in
// parent name", or "name" for a span without a parent).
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
  void on_span_new(const base::log::SpanData& span) override {
    std::string line = fmt::format("{} {}", span.target, span.name);
    for (const base::log::Field& field : span.fields) line += " " + base::log::field_text(field.value);
    std::vector<std::string> named{fmt::format("{} {}", span.target, span.name)};
    for (const base::log::Field& field : span.fields) {
      named.push_back(fmt::format("{}={}", field.name, base::log::field_text(field.value)));
    }
    std::string parented(span.name);
    if (span.parent) parented += fmt::format(" in {}", span.parent->name);
    const std::lock_guard lock(mutex_);
    spans_.push_back(std::move(line));
    named_spans_.push_back(std::move(named));
    span_parents_.push_back(std::move(parented));
  }

  std::vector<std::string> lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<std::string> spans() const {
    const std::lock_guard lock(mutex_);
    return spans_;
  }
  std::vector<std::vector<std::string>> named_spans() const {
    const std::lock_guard lock(mutex_);
    return named_spans_;
  }
  std::vector<std::string> span_parents() const {
    const std::lock_guard lock(mutex_);
    return span_parents_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
  std::vector<std::string> spans_;
  std::vector<std::vector<std::string>> named_spans_;
  std::vector<std::string> span_parents_;
};

// Installs a recorder for its scope.
class RecordedEvents {
 public:
  RecordedEvents() : recorder_(std::make_shared<EventRecorder>()), previous_(base::log::set_subscriber(recorder_)) {}
  ~RecordedEvents() { base::log::set_subscriber(previous_); }
  RecordedEvents(const RecordedEvents&) = delete;
  RecordedEvents& operator=(const RecordedEvents&) = delete;

  std::vector<std::string> lines() const { return recorder_->lines(); }
  std::vector<std::string> spans() const { return recorder_->spans(); }
  std::vector<std::vector<std::string>> named_spans() const { return recorder_->named_spans(); }
  std::vector<std::string> span_parents() const { return recorder_->span_parents(); }

 private:
  std::shared_ptr<EventRecorder> recorder_;
  std::shared_ptr<base::log::Subscriber> previous_;
};

}  // namespace generator::test
