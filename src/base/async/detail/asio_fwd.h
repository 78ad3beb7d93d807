// Declarations of the few Asio and Boost.System names that the light headers of base/async
// mention, so that a header which only names a channel or a semaphore stays free of Asio.
// Code that awaits includes base/async/task.h, which brings the definitions.
#pragma once

namespace boost::system {
class error_code;
}  // namespace boost::system

namespace boost::asio {
class any_io_executor;
template <typename T, typename Executor>
class awaitable;
template <typename Executor>
struct use_awaitable_t;
}  // namespace boost::asio

namespace base::async {

// A coroutine of the task runtime; its result is T.
template <class T>
using Task = boost::asio::awaitable<T, boost::asio::any_io_executor>;

// The completion token of every wait when none is given: the wait is co_awaited in a Task.
using DefaultToken = boost::asio::use_awaitable_t<boost::asio::any_io_executor>;

}  // namespace base::async
