// A task raced against a time bound.
//
//   std::optional<Item> item = co_await with_timeout(queue.recv(), 500ms);   // nullopt: timed out
//
// The task runs as a child of the caller's task, on its strand and in its task-local scopes.
// When the bound passes first the child is cancelled at its await, which it sees as an
// operation_aborted exception; a child that has already finished keeps its value.
#pragma once

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <exception>
#include <optional>
#include <utility>

#include "base/async/fork_executor.h"
#include "base/async/task.h"

namespace base::async {

namespace detail {

template <class T>
Task<void> store_value(Task<T> task, std::optional<T>& out) {
  out.emplace(co_await std::move(task));
}

}  // namespace detail

// The task's value, or nothing when `timeout` passed first. A timeout too long to add to the
// current time waits without a deadline. An exception of the task reaches the caller.
template <class T>
Task<std::optional<T>> with_timeout(Task<T> task, std::chrono::nanoseconds timeout) {
  namespace asio = boost::asio;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, timeout);
  std::optional<T> out;
  Task<void> storing = detail::store_value(std::move(task), out);
  auto [order, failure, timer_error] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(fork_executor(executor), std::move(storing), asio::deferred), timer.async_wait(asio::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  (void)timer_error;
  if (order[0] == 0 && failure) std::rethrow_exception(failure);
  co_return out;
}

}  // namespace base::async
