// Test support for the async primitives: short texts of the waits' outcomes, and a Probe,
// which starts an operation with a callback completion, so that the operation is queued (or
// done) when the starting call returns, and keeps its outcome for the test to await. Its completion runs on a runtime's
// threads, and it can cancel the operation from the test's thread.
#pragma once

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/async/errors.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/debug.h"

namespace base::async::testing {

template <class V = std::monostate>
class Probe {
 public:
  struct Outcome {
    bool cancelled = false;  // completed with operation_aborted
    V value;
  };

  explicit Probe(Runtime& runtime) : executor_(runtime.executor()) {
    auto [sender, receiver] = oneshot<Outcome>();
    sender_.emplace(std::move(sender));
    receiver_.emplace(std::move(receiver));
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  // The completion token of the probed operation (use once).
  auto token() {
    return boost::asio::bind_cancellation_slot(
        signal_.slot(),
        boost::asio::bind_executor(executor_, [sender = std::move(*sender_), done = &done_]<class... Values>(
                                                  boost::system::error_code error, Values&&... values) mutable {
          done->store(true);
          (void)std::move(sender).send(
              Outcome{error == boost::asio::error::operation_aborted, V(std::forward<Values>(values)...)});
        }));
  }

  // Whether the operation has completed (its completion has run).
  bool done() const { return done_.load(); }
  void cancel() { signal_.emit(boost::asio::cancellation_type::terminal); }

  Task<Outcome> outcome() {
    Result<Outcome, RecvError> outcome = co_await receiver_->recv();
    co_return std::move(outcome).value();
  }

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::cancellation_signal signal_;
  std::atomic<bool> done_{false};
  std::optional<OneshotSender<Outcome>> sender_;
  std::optional<OneshotReceiver<Outcome>> receiver_;
};

// The outcomes of the primitives' waits as short texts.
inline std::string show(const std::optional<int>& message) { return message ? std::to_string(*message) : "end"; }
inline std::string show(const Result<void, SendError<int>>& sent) {
  return sent ? "sent" : fmt::format("SendError({})", sent.error().value);
}
inline std::string show(const Result<int, RecvError>& value) {
  return value ? std::to_string(*value) : debug_string(value.error());
}
inline std::string show(const Result<Permits, AcquireError>& permits) {
  return permits ? fmt::format("{} permits", permits->count()) : debug_string(permits.error());
}

// Steps of a scenario, joined with ", "; safe from several threads.
class Trace {
 public:
  template <class... Args>
  void operator()(fmt::format_string<Args...> format, Args&&... args) {
    std::lock_guard lock(mutex_);
    steps_.push_back(fmt::format(format, std::forward<Args>(args)...));
  }
  std::string str() {
    std::lock_guard lock(mutex_);
    return fmt::format("{}", fmt::join(steps_, ", "));
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> steps_;
};

}  // namespace base::async::testing
