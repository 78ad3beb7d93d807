// The executor for a coroutine co_spawned beside the running one rather than awaited in its
// place: the same strand, task-locals and span, on a task context of its own (a context is
// run by one coroutine thread at a time; see in_span). Any other executor comes back as it is.
//
//   boost::asio::co_spawn(base::async::fork_executor(co_await boost::asio::this_coro::executor),
//                         side_work(), boost::asio::detached);
#pragma once

#include <boost/asio/any_io_executor.hpp>

namespace base::async {

boost::asio::any_io_executor fork_executor(const boost::asio::any_io_executor& current);

}  // namespace base::async
