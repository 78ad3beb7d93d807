// Test support: the telemetry spans the sprinter opens, captured as a tree.
#pragma once

#include <fmt/format.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/event.h"

namespace sprinter::test {

// The spans of the target "telemetry_uncategorized" while it lives (INFO enabled), as an
// indented tree in the order of their creation: name and fields.
class SpanCapture : public base::log::Subscriber {
 public:
  SpanCapture() : level_(base::log::max_level()) {
    base::log::set_max_level(base::log::LevelFilter::Info);
    previous_ = base::log::set_subscriber(std::shared_ptr<Subscriber>(this, [](Subscriber*) {}));
  }
  ~SpanCapture() override {
    base::log::set_subscriber(previous_);
    base::log::set_max_level(level_);
  }
  void on_event(const base::log::Event&) override {}
  void on_span_new(const base::log::SpanData& span) override {
    if (span.target != "telemetry_uncategorized") return;
    std::string line(std::string(span.name));
    for (const base::log::Field& field : span.fields) {
      line += fmt::format(" {}={}", field.name, base::log::field_text(field.value));
    }
    const std::lock_guard lock(mutex_);
    const auto parent = span.parent ? depth_.find(span.parent->id) : depth_.end();
    const size_t depth = parent == depth_.end() ? 0 : parent->second + 1;
    depth_[span.id] = depth;
    tree_ += std::string(2 * depth, ' ') + line + "\n";
    open_.insert(span.id);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  void on_span_close(const base::log::SpanData& span) override {
    const std::lock_guard lock(mutex_);
    open_.erase(span.id);
  }

  std::string tree() const {
    const std::lock_guard lock(mutex_);
    return tree_;
  }
  size_t open() const {
    const std::lock_guard lock(mutex_);
    return open_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::string tree_;
  std::map<uint64_t, size_t> depth_;
  std::set<uint64_t> open_;
  std::shared_ptr<Subscriber> previous_;
  base::log::LevelFilter level_;
};

}  // namespace sprinter::test
