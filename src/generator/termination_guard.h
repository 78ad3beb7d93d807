// Guards that make a fault unwinding one of the engine's tasks visible. The scheduler loop
// holds an EngineTerminationGuard, which logs the engine's termination; every generation task
// holds a FrontendTerminationGuard with its end of the request channel, which logs the same and
// closes the channel, so that waiting and later requests fail instead of waiting forever. A
// guard dropped while no exception is in flight (the task returned, or its frame was destroyed)
// does nothing; nor does either when its task unwinds from its own abort, which makes its
// awaits throw (the loop's abort, and every task's when the engine's runtime shuts down). The
// in-flight count, not a count taken at construction, tells a fault: a task's frame may be
// resumed, and dropped, on another thread than the one that made it.
#pragma once

#include <exception>
#include <string_view>

#include "base/async/channel.h"

namespace boost::system {
class system_error;
}

namespace generator {

// Whether `failure` is the operation_aborted that the awaits of an aborted task throw.
bool is_task_abort(const boost::system::system_error& failure) noexcept;

inline constexpr std::string_view kSchedulerTerminationTarget = "velmora_generator::scheduler::generator";
inline constexpr std::string_view kFrontendTerminationTarget = "velmora_generator::frontend";

// The ERROR event "Velmora LLM Engine terminated - pending/subsequent requests will fail".
void log_engine_terminated(std::string_view target);

class EngineTerminationGuard {
 public:
  EngineTerminationGuard() = default;
  EngineTerminationGuard(const EngineTerminationGuard&) = delete;
  EngineTerminationGuard& operator=(const EngineTerminationGuard&) = delete;
  ~EngineTerminationGuard() {
    if (!spared_ && std::uncaught_exceptions() > 0) log_engine_terminated(kSchedulerTerminationTarget);
  }

  void spare_if_aborted(const boost::system::system_error& failure) noexcept { spared_ = is_task_abort(failure); }

 private:
  bool spared_ = false;
};

template <class Request>
class FrontendTerminationGuard {
 public:
  explicit FrontendTerminationGuard(base::async::Sender<Request> requests) : requests_(std::move(requests)) {}
  FrontendTerminationGuard(const FrontendTerminationGuard&) = delete;
  FrontendTerminationGuard& operator=(const FrontendTerminationGuard&) = delete;
  ~FrontendTerminationGuard() {
    if (spared_ || std::uncaught_exceptions() == 0) return;
    log_engine_terminated(kFrontendTerminationTarget);
    requests_.close();
  }

  void spare_if_aborted(const boost::system::system_error& failure) noexcept { spared_ = is_task_abort(failure); }

  const base::async::Sender<Request>& requests() const noexcept { return requests_; }

 private:
  base::async::Sender<Request> requests_;
  bool spared_ = false;
};

}  // namespace generator
