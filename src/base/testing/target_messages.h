// Test support: the messages of the events of one target, "<LEVEL> <message>", recorded while
// the recorder is installed as the process's subscriber (from its construction to its end).
#pragma once

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/event.h"

namespace base::testing {

class TargetMessages {
 public:
  explicit TargetMessages(std::string_view target)
      : recorder_(std::make_shared<Recorder>(target)), previous_(log::set_subscriber(recorder_)) {}
  TargetMessages(const TargetMessages&) = delete;
  TargetMessages& operator=(const TargetMessages&) = delete;
  ~TargetMessages() { log::set_subscriber(std::move(previous_)); }

  std::vector<std::string> messages() const { return recorder_->messages(); }

 private:
  class Recorder : public log::Subscriber {
   public:
    explicit Recorder(std::string_view target) : target_(target) {}
    void on_event(const log::Event& event) override {
      if (event.target != target_) return;
      const std::lock_guard lock(mutex_);
      messages_.push_back(fmt::format("{} {}", log::level_name(event.level), event.message));
    }
    void on_span_enter(const log::SpanData&) override {}
    void on_span_exit(const log::SpanData&) override {}
    std::vector<std::string> messages() {
      const std::lock_guard lock(mutex_);
      return messages_;
    }

   private:
    std::string target_;
    std::mutex mutex_;
    std::vector<std::string> messages_;
  };

  std::shared_ptr<Recorder> recorder_;
  std::shared_ptr<log::Subscriber> previous_;
};

}  // namespace base::testing
