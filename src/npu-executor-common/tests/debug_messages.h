// The messages of one log target's DEBUG events while a test's body runs (the code under
// test logs on the calling thread).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/event.h"

namespace npu_executor_common::testing {

// The messages of one target's events.
class TargetEvents : public base::log::Subscriber {
 public:
  explicit TargetEvents(std::string_view target) : target_(target) {}
  void on_event(const base::log::Event& event) override {
    if (event.target == target_) messages.push_back(event.message);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> messages;

 private:
  std::string_view target_;
};

// The messages of `target`'s DEBUG events while `body` runs.
template <class Body>
std::vector<std::string> debug_messages(std::string_view target, Body body) {
  const auto events = std::make_shared<TargetEvents>(target);
  const std::shared_ptr<base::log::Subscriber> previous = base::log::set_subscriber(events);
  const base::log::LevelFilter previous_level = base::log::max_level();
  base::log::set_max_level(base::log::LevelFilter::Debug);
  body();
  base::log::set_subscriber(previous);
  base::log::set_max_level(previous_level);
  return events->messages;
}

}  // namespace npu_executor_common::testing
