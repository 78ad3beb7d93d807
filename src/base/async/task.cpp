/*
 * Implements the non-template side of tasks: a timed wait, the sorting of a task's escaped
 * exception into a JoinError, and the log entry for a panic nobody joined.
 */
#include "base/async/task.h"

#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>

#include "base/event.h"

namespace base::async {

Task<void> sleep_for(std::chrono::nanoseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

namespace detail {

JoinError join_error(std::exception_ptr failure, bool aborted) {
  try {
    // Rethrown so the handlers can sort it by type; system_error derives from std::exception, so
    // its handler must come first.
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& error) {
    // Both tests matter: operation_aborted without an abort request, as from a timer the task
    // itself cancelled, counts as Panicked.
    if (aborted && error.code() == boost::asio::error::operation_aborted) {
      return {JoinErrorKind::Cancelled, "task was cancelled"};
    }
    return {JoinErrorKind::Panicked, error.what()};
  } catch (const Panic& panic) {
    return {JoinErrorKind::Panicked, panic.message()};
  } catch (const std::exception& error) {
    return {JoinErrorKind::Panicked, error.what()};
  } catch (...) {
    return {JoinErrorKind::Panicked, "unknown exception"};
  }
}

void report_unjoined_panic(const JoinError& error) noexcept {
  // An exception leaving this noexcept function would terminate the process.
  try {
    VL_ERROR("base::async", "a task whose result nobody joined panicked: {}", error.message);
  } catch (...) {
    // Logging is best effort here: this runs in a destructor.
  }
}

}  // namespace detail

}  // namespace base::async
