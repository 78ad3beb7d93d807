// Wake-ups gathered by a WakeBatch: run on the thread that woke them, or handed on, never lost.
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

#include <sched.h>

#include "base/async/channel.h"
#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/async/timeout.h"
#include "base/async/wake_batch.h"

namespace base::async {
namespace {

using namespace std::chrono_literals;

// Tasks that each wait for one value, then note the thread they went on.
struct Waiters {
  std::vector<OneshotSender<int>> wake;
  std::vector<std::thread::id> ran_on;
  std::atomic<int> ran{0};
  // How long each waiter's turn takes once woken: turn_times[i] where given, else turn_time.
  std::chrono::milliseconds turn_time{0};
  std::vector<std::chrono::milliseconds> turn_times;
  // Each waiter's index once it went on.
  std::pair<UnboundedSender<int>, Receiver<int>> done = unbounded_channel<int>();

  explicit Waiters(std::size_t n) : ran_on(n) {}

  // Spawns the waiters inside a batch and runs them here up to their waits: when this
  // returns, every one of them waits.
  void spawn_waiting() {
    WakeBatch batch(16);
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
      auto [sender, receiver] = oneshot<int>();
      wake.push_back(std::move(sender));
      spawn(wait_one(std::move(receiver), i));
    }
    batch.run_here(1h);
  }

  Task<void> wait_one(OneshotReceiver<int> receiver, std::size_t i) {
    auto receiving = receiver.recv();
    const Result<int, RecvError> value = co_await std::move(receiving);
    EXPECT_TRUE(value.has_value());
    std::this_thread::sleep_for(i < turn_times.size() ? turn_times[i] : turn_time);
    ran_on[i] = std::this_thread::get_id();
    ++ran;
    (void)done.first.send(static_cast<int>(i));
  }

  void wake_all() {
    for (OneshotSender<int>& sender : wake) (void)std::move(sender).send(1);
    wake.clear();
  }

  Task<bool> all_finished() {
    for (std::size_t i = 0; i < ran_on.size(); ++i) {
      auto receiving = done.second.recv();
      const std::optional<int> one = co_await std::move(receiving);
      if (!one) co_return false;
    }
    co_return true;
  }
};

// Whether this process may run on fewer than `count` processors, which tests of threads that
// help each other need.
bool fewer_processors_than(int count) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  return sched_getaffinity(0, sizeof(allowed), &allowed) != 0 || CPU_COUNT(&allowed) < count;
}

// Runs `task` on a worker of `runtime`, where a WakeBatch gathers, to its end.
void on_a_worker(Runtime& runtime, Task<void> task) {
  block_on(runtime, spawn(runtime, std::move(task)).join()).value();
}

TEST(WakeBatch, RunsTheTasksItWokeOnThisThreadWhenAsked) {
  Waiters waiters(6);
  Runtime runtime(4);
  on_a_worker(runtime, [](Waiters& w) -> Task<void> {
    w.spawn_waiting();
    const auto here = std::this_thread::get_id();
    {
      WakeBatch batch(16);
      w.wake_all();
      // Gathered: nothing runs until asked, however long the other threads idle.
      std::this_thread::sleep_for(20ms);
      EXPECT_EQ(w.ran.load(), 0);
      batch.run_here(1h);
      EXPECT_EQ(w.ran.load(), 6);
    }
    for (const std::thread::id id : w.ran_on) EXPECT_EQ(id, here);
    auto finishing = w.all_finished();
    const bool finished = co_await std::move(finishing);
    EXPECT_TRUE(finished);
  }(waiters));
}

TEST(WakeBatch, HandsOnWhatItDidNotRunAndOutlivesAFailingTurn) {
  // A spent budget runs the first task here and hands the rest on; the end of a scope hands on
  // everything it gathered.
  for (const bool run_some : {true, false}) {
    Waiters waiters(40);
    Runtime runtime(4);
    on_a_worker(runtime, [](Waiters& w, bool some) -> Task<void> {
      w.spawn_waiting();
      const auto here = std::this_thread::get_id();
      {
        WakeBatch batch(16);
        w.wake_all();
        if (some) {
          batch.run_here(0ns);
          EXPECT_GE(w.ran.load(), 1);
        }
      }
      auto finishing = w.all_finished();
      const bool finished = co_await std::move(finishing);
      EXPECT_TRUE(finished);
      if (some) EXPECT_EQ(w.ran_on[0], here);
    }(waiters, run_some));
    EXPECT_EQ(waiters.ran.load(), 40);
  }

  // A task whose gathered turn throws: the turn after it still runs.
  Waiters waiters(1);
  Runtime runtime(4);
  on_a_worker(runtime, [](Waiters& w) -> Task<void> {
    auto [executor_out, executor_in] = oneshot<boost::asio::any_io_executor>();
    auto [release, released] = oneshot<int>();
    JoinHandle<void> other =
        spawn([](OneshotSender<boost::asio::any_io_executor> out, OneshotReceiver<int> in) -> Task<void> {
          const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
          (void)std::move(out).send(executor);
          auto receiving = in.recv();
          (void)co_await std::move(receiving);
        }(std::move(executor_out), std::move(released)));
    auto receiving = executor_in.recv();
    auto sent = co_await std::move(receiving);
    const boost::asio::any_io_executor executor = sent.value();
    w.spawn_waiting();
    {
      WakeBatch batch(16);
      boost::asio::post(executor, [] { throw std::runtime_error("a failing step"); });
      w.wake_all();
      batch.run_here(1h);
      EXPECT_EQ(w.ran.load(), 1);
    }
    (void)std::move(release).send(1);
    auto joining = other.join();
    const JoinResult<void> joined = co_await std::move(joining);
    EXPECT_TRUE(joined.has_value());
    auto finishing = w.all_finished();
    const bool finished = co_await std::move(finishing);
    EXPECT_TRUE(finished);
  }(waiters));
}

TEST(WakeBatch, SharedTurnsHaveAllRunWhenTheBudgetLasts) {
  struct Case {
    std::size_t tasks;
    std::chrono::milliseconds turn_time;
    std::chrono::nanoseconds budget;
    bool all_at_return;  // every turn has run when run_shared returns
    bool helped;         // some turn ran on another thread
  };
  const Case cases[] = {
      {40, 3ms, 1h, true, true},     // two parts: another thread helps
      {6, 0ms, 1h, true, false},     // less than two parts: all here, as run_here
      {40, 0ms, 0ns, false, false},  // the first here, the others left to the helpers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks);
    Waiters waiters(c.tasks);
    waiters.turn_time = c.turn_time;
    Runtime runtime(4);
    on_a_worker(runtime, [](Waiters& w, const Case& c) -> Task<void> {
      w.spawn_waiting();
      const auto here = std::this_thread::get_id();
      {
        WakeBatch batch(16);
        w.wake_all();
        batch.run_shared(c.budget);
        if (c.all_at_return) EXPECT_EQ(w.ran.load(), static_cast<int>(c.tasks));
        EXPECT_GE(w.ran.load(), 1);
      }
      auto finishing = w.all_finished();
      const bool finished = co_await std::move(finishing);
      EXPECT_TRUE(finished);
      EXPECT_EQ(w.ran_on[0], here) << "the first turn runs here";
      const auto elsewhere = std::count_if(w.ran_on.begin(), w.ran_on.end(), [&](auto id) { return id != here; });
      // On one processor nobody helps: the runtime asks no more threads than it may run on.
      if (c.helped && !fewer_processors_than(2)) EXPECT_GT(elsewhere, 0);
      if (c.tasks < 32) EXPECT_EQ(elsewhere, 0);
    }(waiters, c));
    EXPECT_EQ(waiters.ran.load(), static_cast<int>(c.tasks));
  }
}

// Four parts of slow turns on a runtime of four threads: each further part gets a thread of its
// own, though the helpers are asked for one after another.
TEST(WakeBatch, SharedTurnsGetAHelperForEachFurtherPart) {
  if (fewer_processors_than(4)) GTEST_SKIP() << "fewer than four processors";
  constexpr std::size_t kTasks = 64;
  Waiters waiters(kTasks);
  waiters.turn_time = 3ms;
  Runtime runtime(4);
  on_a_worker(runtime, [](Waiters& w) -> Task<void> {
    w.spawn_waiting();
    {
      WakeBatch batch(16);
      w.wake_all();
      batch.run_shared(1h);
      EXPECT_EQ(w.ran.load(), static_cast<int>(kTasks));
    }
    std::vector<std::thread::id> threads = w.ran_on;
    std::sort(threads.begin(), threads.end());
    EXPECT_EQ(std::unique(threads.begin(), threads.end()) - threads.begin(), 4);
    auto finishing = w.all_finished();
    EXPECT_TRUE(co_await std::move(finishing));
  }(waiters));
}

// Parts that wake tasks: each woken task goes on at once, on the thread that ran the part that
// woke it (the first of a part always) or on one with nothing else left, while the budget lasts;
// nothing is lost when it does not.
TEST(WakeBatch, SharedPartsRunTheTasksTheyWokeOnTheirOwnThread) {
  struct Case {
    std::size_t tasks;
    std::chrono::milliseconds turn_time;
    std::chrono::nanoseconds budget;
    bool all_at_return;  // every part and the turns it woke have run when the call returns
    bool helped;         // some part ran on another thread
  };
  const Case cases[] = {
      {40, 3ms, 1h, true, true},     // three parts: other threads help
      {12, 0ms, 1h, true, false},    // one part: all here, in order
      {40, 0ms, 0ns, false, false},  // the first part here, the others left to the helpers
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tasks);
    Waiters waiters(c.tasks);
    waiters.turn_time = c.turn_time;
    std::vector<std::thread::id> woken_on(c.tasks);
    std::vector<int> runs(c.tasks, 0);
    Runtime runtime(4);
    on_a_worker(runtime, [](Waiters& w, std::vector<std::thread::id>& on, std::vector<int>& runs,
                            const Case& c) -> Task<void> {
      w.spawn_waiting();
      const auto here = std::this_thread::get_id();
      auto wake = std::make_shared<std::vector<OneshotSender<int>>>(std::move(w.wake));
      run_parts_shared(
          c.tasks, 16,
          [wake, &on, &runs](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) {
              on[i] = std::this_thread::get_id();
              ++runs[i];
              (void)std::move((*wake)[i]).send(1);
            }
          },
          c.budget);
      if (c.all_at_return) EXPECT_EQ(w.ran.load(), static_cast<int>(c.tasks));
      auto finishing = w.all_finished();
      const bool finished = co_await std::move(finishing);
      EXPECT_TRUE(finished);
      EXPECT_EQ(on[0], here) << "the first part runs here";
      for (std::size_t i = 0; i < c.tasks; ++i) {
        EXPECT_EQ(runs[i], 1) << i;
        if (!c.all_at_return) continue;
        if (i % 16 == 0) EXPECT_EQ(w.ran_on[i], on[i]) << "task " << i << " went on where it was woken";
        EXPECT_TRUE(std::find(on.begin(), on.end(), w.ran_on[i]) != on.end())
            << "task " << i << " went on on a thread that ran a part";
      }
      const auto elsewhere = std::count_if(on.begin(), on.end(), [&](auto id) { return id != here; });
      // On one processor nobody helps: the runtime asks no more threads than it may run on.
      if (c.helped && !fewer_processors_than(2)) EXPECT_GT(elsewhere, 0);
      if (c.tasks < 32) EXPECT_EQ(elsewhere, 0);
    }(waiters, woken_on, runs, c));
    EXPECT_EQ(waiters.ran.load(), static_cast<int>(c.tasks));
  }
  // Outside the runtime's threads the parts run here, in order.
  Runtime runtime(2);
  std::vector<std::size_t> firsts;
  block_on(runtime, [](std::vector<std::size_t>& firsts) -> Task<void> {
    run_parts_shared(40, 16, [&firsts](std::size_t first, std::size_t) { firsts.push_back(first); }, 1h);
    co_return;
  }(firsts));
  EXPECT_EQ(firsts, (std::vector<std::size_t>{0, 16, 32}));
}

// A thread that has no part left takes over the turns that another part's thread has not come
// to yet: here the slow turns of the second part, while this thread's own part was slow to wake
// its tasks and the helper took the second one meanwhile.
TEST(WakeBatch, SharedPartsTakeOverTheTurnsAnotherPartLeft) {
  if (fewer_processors_than(2)) GTEST_SKIP() << "fewer than two processors";
  constexpr std::size_t kTasks = 32;
  Waiters waiters(kTasks);
  for (std::size_t i = 0; i < kTasks; ++i) waiters.turn_times.push_back(i < 16 ? 0ms : 5ms);
  Runtime runtime(4);
  on_a_worker(runtime, [](Waiters& w) -> Task<void> {
    w.spawn_waiting();
    auto wake = std::make_shared<std::vector<OneshotSender<int>>>(std::move(w.wake));
    run_parts_shared(
        kTasks, 16,
        [wake](std::size_t first, std::size_t end) {
          if (first == 0) std::this_thread::sleep_for(20ms);
          for (std::size_t i = first; i < end; ++i) (void)std::move((*wake)[i]).send(1);
        },
        1h);
    EXPECT_EQ(w.ran.load(), static_cast<int>(kTasks));
    std::vector<std::thread::id> slow(w.ran_on.begin() + 16, w.ran_on.end());
    std::sort(slow.begin(), slow.end());
    EXPECT_GE(std::unique(slow.begin(), slow.end()) - slow.begin(), 2) << "two threads shared the slow turns";
    auto finishing = w.all_finished();
    EXPECT_TRUE(co_await std::move(finishing));
  }(waiters));
  EXPECT_EQ(waiters.ran.load(), static_cast<int>(kTasks));
}

// A thread that ran parts of one shared run takes the same parts first in the next. Here the
// helper comes while this thread is slow in a part: the first time in the second part, which
// leaves it the third; the second time in the first part, when the next part nobody took is the
// second, and the helper takes the one it ran before.
TEST(WakeBatch, SharedPartsGoBackToTheThreadThatRanThem) {
  if (fewer_processors_than(2)) GTEST_SKIP() << "fewer than two processors";
  Runtime runtime(2);
  on_a_worker(runtime, []() -> Task<void> {
    const auto here = std::this_thread::get_id();
    // The parts that the other thread ran, in the order it began them.
    const auto helper_parts = [here](std::size_t slow) {
      std::mutex mutex;
      std::vector<std::size_t> elsewhere;
      run_parts_shared(
          3, 1,
          [&](std::size_t k, std::size_t) {
            if (std::this_thread::get_id() != here) {
              const std::lock_guard lock(mutex);
              elsewhere.push_back(k);
            }
            if (k == slow) std::this_thread::sleep_for(100ms);
          },
          1h);
      return elsewhere;
    };
    const std::vector<std::size_t> first = helper_parts(1);
    const std::vector<std::size_t> second = helper_parts(0);
    EXPECT_FALSE(first.empty()) << "the helper came";
    EXPECT_FALSE(second.empty()) << "the helper came again";
    if (!first.empty() && !second.empty()) {
      EXPECT_NE(std::find(first.begin(), first.end(), second.front()), first.end())
          << "it began with part " << second.front() << ", not one of those it ran before";
    }
    co_return;
  }());
}

// The turns that run_parts_shared runs gather their sends: each thread's go to the channel
// together when its turns are through, before run_parts_shared returns, and after them what the
// thread sends next. A channel with no room queues them as waiting sends; a closed one drops them.
constexpr std::size_t kGatheringTasks = 40;

TEST(WakeBatch, SharedTurnsGatherTheirSends) {
  struct Case {
    std::size_t capacity;
    bool closed;
    bool send_after;  // each task then sends with try_send as well
  };
  const Case cases[] = {{100, false, true}, {8, false, false}, {100, true, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.capacity);
    using Message = std::pair<std::size_t, std::shared_ptr<int>>;
    auto [sender, receiver] = channel<Message>(c.capacity);
    if (c.closed) receiver.close();
    const auto kept = std::make_shared<int>(0);
    std::atomic<int> gathered{0};
    std::atomic<int> sent_after{0};
    Runtime runtime(4);
    on_a_worker(runtime, [](Sender<Message>& to, Receiver<Message>& from, const Case& c,
                            const std::shared_ptr<int>& kept, std::atomic<int>& gathered,
                            std::atomic<int>& sent_after) -> Task<void> {
      constexpr std::size_t kTasks = kGatheringTasks;
      Message outside{kTasks, kept};
      EXPECT_FALSE(to.gather(outside));
      EXPECT_EQ(outside.second, kept) << "left as it was";
      std::vector<OneshotSender<int>> wake;
      {
        WakeBatch batch(16);
        for (std::size_t i = 0; i < kTasks; ++i) {
          auto [waker, wait] = oneshot<int>();
          wake.push_back(std::move(waker));
          // The sender by reference: a dropped copy would hand on what its thread gathered.
          spawn([](OneshotReceiver<int> waiting, std::size_t i, const Sender<Message>& to, std::shared_ptr<int> kept,
                   std::atomic<int>& gathered, std::atomic<int>& sent_after, bool send_after) -> Task<void> {
            auto receiving = waiting.recv();
            (void)co_await std::move(receiving);
            Message message{2 * i, kept};
            if (to.gather(message)) ++gathered;
            if (send_after && to.try_send(Message{2 * i + 1, kept})) ++sent_after;
          }(std::move(wait), i, to, kept, gathered, sent_after, c.send_after));
        }
        batch.run_here(1h);
      }
      auto shared = std::make_shared<std::vector<OneshotSender<int>>>(std::move(wake));
      run_parts_shared(
          kTasks, 16,
          [shared](std::size_t first, std::size_t end) {
            for (std::size_t i = first; i < end; ++i) (void)std::move((*shared)[i]).send(1);
          },
          1h);
      EXPECT_EQ(gathered.load(), static_cast<int>(kTasks));
      std::vector<Message> got;
      if (c.capacity < kTasks) {
        EXPECT_FALSE(to.try_send(Message{0, nullptr})) << "the messages beyond its room wait as sends";
      }
      (void)from.try_recv_all(got);
      if (c.closed) {
        EXPECT_TRUE(got.empty());
        co_return;
      }
      const std::size_t per_task = c.send_after ? 2 : 1;
      EXPECT_EQ(got.size(), per_task * kTasks) << "all in the channel when run_parts_shared returns";
      if (got.size() != per_task * kTasks) co_return;
      EXPECT_EQ(sent_after.load(), c.send_after ? static_cast<int>(kTasks) : 0);
      std::vector<std::size_t> at(2 * kTasks, got.size());
      for (std::size_t k = 0; k < got.size(); ++k) at[got[k].first] = k;
      for (std::size_t i = 0; i < kTasks; ++i) {
        EXPECT_LT(at[2 * i], got.size()) << i;
        if (c.send_after) EXPECT_LT(at[2 * i], at[2 * i + 1]) << "task " << i << "'s gathered message goes first";
      }
    }(sender, receiver, c, kept, gathered, sent_after));
    EXPECT_EQ(kept.use_count(), 1) << "nothing kept or leaked";
  }
}

// Threads asked to stand by take their parts of each shared run at once while their time
// lasts, with nobody asked; once it is up they have left, and a shared run asks for helpers as
// before. A run offered while standing threads time out loses no part either way.
TEST(WakeBatch, ThreadsStandingByTakeTheNextSharedParts) {
  if (fewer_processors_than(4)) GTEST_SKIP() << "fewer than four processors";
  constexpr std::size_t kParts = 4;
  // The threads that ran the parts of one shared run; with `together`, each part waits (a
  // while at most) until every part has started, so that a part goes to each thread that comes.
  const auto shared_run = [](bool together) {
    std::vector<std::thread::id> on(kParts);
    std::vector<int> runs(kParts, 0);
    std::atomic<std::size_t> started{0};
    run_parts_shared(
        kParts, 1,
        [&](std::size_t first, std::size_t) {
          on[first] = std::this_thread::get_id();
          ++runs[first];
          ++started;
          const auto until = std::chrono::steady_clock::now() + 2s;
          while (together && started.load() < kParts && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(100us);
          }
        },
        1h);
    for (std::size_t k = 0; k < kParts; ++k) EXPECT_EQ(runs[k], 1) << "part " << k;
    std::sort(on.begin(), on.end());
    return std::unique(on.begin(), on.end()) - on.begin();
  };
  struct Case {
    std::chrono::microseconds within;  // how long the threads stand by
    const char* what;
  };
  const Case cases[] = {{300ms, "standing by"}, {1h, "standing until the runtime ends"}, {1us, "left"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Runtime runtime(4);
    on_a_worker(runtime, [](const Case& c, const decltype(shared_run)& run) -> Task<void> {
      stand_by(kParts - 1, c.within);
      // Every thread asked is there (or has left) before the parts are offered.
      std::this_thread::sleep_for(50ms);
      EXPECT_EQ(run(true), static_cast<std::ptrdiff_t>(kParts));
      EXPECT_EQ(run(true), static_cast<std::ptrdiff_t>(kParts)) << "a second run";
      co_return;
    }(c, shared_run));
  }
  // Offers that meet threads whose time is just up.
  Runtime runtime(4);
  on_a_worker(runtime, [](const decltype(shared_run)& run) -> Task<void> {
    for (int i = 0; i < 200; ++i) {
      stand_by(kParts - 1, std::chrono::microseconds(i % 5 * 20));
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 7 * 15);
      while (std::chrono::steady_clock::now() < until) {
      }
      EXPECT_GE(run(false), 1);
    }
    co_return;
  }(shared_run));
  // Outside the runtime's threads nobody is asked.
  stand_by(kParts - 1, 10s);
}

// While one thread stands by, the workers beside it and the asking task's wait apart from the
// event loop once back from a handler: what is posted meanwhile, from a task or from outside,
// still runs, and dropping the runtime brings them back at once, long before the standing ends.
TEST(WakeBatch, WorkersBesideThoseStandingByWaitApartUntilTheRuntimeEnds) {
  constexpr int kPosts = 200;
  std::atomic<int> ran{0};
  const auto ran_all = [&ran](int count) {
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         ran.load() < count && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
    }
    return ran.load() == count;
  };
  const auto started = std::chrono::steady_clock::now();
  {
    Runtime runtime(6);
    on_a_worker(runtime, [](std::atomic<int>& ran) -> Task<void> {
      stand_by(1, 1h);
      for (int i = 0; i < kPosts; ++i) boost::asio::post(Runtime::current().executor(), [&ran] { ++ran; });
      co_return;
    }(ran));
    EXPECT_TRUE(ran_all(kPosts)) << "posted by a task";
    for (int i = 0; i < kPosts; ++i) boost::asio::post(runtime.executor(), [&ran] { ++ran; });
    EXPECT_TRUE(ran_all(2 * kPosts)) << "posted from outside";
  }
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10min) << "the runtime waited for the standing to end";
}

TEST(WakeBatch, GathersNothingOutsideTheRuntimesThreads) {
  Waiters waiters(3);
  Runtime runtime(2);
  on_a_worker(runtime, [](Waiters& w) -> Task<void> {
    w.spawn_waiting();
    co_return;
  }(waiters));
  // Inside block_on the batch wakes the tasks as ever: they finish before its scope ends.
  const std::optional<bool> finished = block_on(runtime, [](Waiters& w) -> Task<std::optional<bool>> {
    const WakeBatch batch(16);
    w.wake_all();
    auto finishing = with_timeout(w.all_finished(), 10s);
    co_return co_await std::move(finishing);
  }(waiters));
  EXPECT_EQ(finished, std::optional<bool>(true));
  EXPECT_EQ(waiters.ran.load(), 3);
}

}  // namespace
}  // namespace base::async
