// The async primitives without waiting (try operations, texts, limits) and with threads
// that block outside the runtime.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <sanitizer/asan_interface.h>

#include "base/async/channel.h"
#include "base/async/detail/step_memory.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/testing/panic_message.h"
#include "base/tests/async_probe.h"

#if defined(__SANITIZE_ADDRESS__)
#define VL_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define VL_TEST_ASAN 1
#endif
#endif
#ifndef VL_TEST_ASAN
#define VL_TEST_ASAN 0
#endif

namespace base::async {
namespace {

using base::testing::panic_message;

template <class R>
std::string show(const R& result) {
  if (!result) return debug_string(result.error());
  if constexpr (std::is_void_v<typename R::value_type>) {
    return "ok";
  } else {
    return fmt::format("{}", *result);
  }
}

// Runs operations on the ends of a channel of capacity 2: "send N" and "recv" try without
// waiting, "recv all" takes what is there ("[1 2]/Empty"), "clone" and "drop" add and drop a
// sender, "close" closes the receiver and "drop receiver" drops it.
std::string run_script(std::string_view script, bool bounded) {
  std::vector<std::function<Result<void, TrySendError<int>>(int)>> senders;
  std::optional<Receiver<int>> receiver;
  if (bounded) {
    auto [sender, ends] = channel<int>(2);
    senders.push_back([sender](int value) { return sender.try_send(value); });
    receiver.emplace(std::move(ends));
  } else {
    auto [sender, ends] = unbounded_channel<int>();
    senders.push_back([sender](int value) -> Result<void, TrySendError<int>> {
      Result<void, SendError<int>> sent = sender.send(value);
      if (!sent) return unexpected(TrySendError<int>{TrySendErrorKind::Closed, sent.error().value});
      return {};
    });
    receiver.emplace(std::move(ends));
  }
  std::vector<std::string> out;
  for (std::string_view rest = script; !rest.empty();) {
    const std::size_t end = std::min(rest.find(", "), rest.size());
    const std::string_view op = rest.substr(0, end);
    rest.remove_prefix(std::min(end + 2, rest.size()));
    if (op.starts_with("send ")) {
      out.push_back(show(senders.back()(std::stoi(std::string(op.substr(5))))));
    } else if (op == "recv") {
      out.push_back(show(receiver->try_recv()));
    } else if (op == "recv all") {
      std::vector<int> all{-1};  // taken messages are appended
      const bool disconnected = receiver->try_recv_all(all);
      out.push_back(fmt::format("[{}]/{}", fmt::join(all.begin() + 1, all.end(), " "),
                                disconnected ? "Disconnected" : "Empty"));
    } else if (op == "clone") {
      senders.push_back(senders.back());
      out.push_back("+");
    } else if (op == "drop") {
      senders.pop_back();
      out.push_back("-");
    } else if (op == "close") {
      receiver->close();
      out.push_back("closed");
    } else if (op == "drop receiver") {
      receiver.reset();
      out.push_back("-");
    }
  }
  return fmt::format("{}", fmt::join(out, ", "));
}

TEST(Channel, TryOperationsFollowTheCloseRules) {
  struct Case {
    const char* script;
    const char* bounded;
    const char* unbounded;
  };
  const Case cases[] = {
      {"recv, send 1, send 2, send 3, recv, send 3, recv, recv, recv", "Empty, ok, ok, Full(..), 1, ok, 2, 3, Empty",
       "Empty, ok, ok, ok, 1, ok, 2, 3, 3"},
      {"send 1, clone, drop, recv, recv, send 2, drop, recv, recv", "ok, +, -, 1, Empty, ok, -, 2, Disconnected",
       "ok, +, -, 1, Empty, ok, -, 2, Disconnected"},
      {"send 1, close, send 2, recv, recv", "ok, closed, Closed(..), 1, Disconnected",
       "ok, closed, Closed(..), 1, Disconnected"},
      {"send 1, drop receiver, send 2", "ok, -, Closed(..)", "ok, -, Closed(..)"},
      {"recv all, send 1, send 2, send 3, recv all, send 3, recv, recv all, drop, recv all",
       "[]/Empty, ok, ok, Full(..), [1 2]/Empty, ok, 3, []/Empty, -, []/Disconnected",
       "[]/Empty, ok, ok, ok, [1 2 3]/Empty, ok, 3, []/Empty, -, []/Disconnected"},
      {"send 1, close, recv all, recv all", "ok, closed, [1]/Disconnected, []/Disconnected",
       "ok, closed, [1]/Disconnected, []/Disconnected"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(run_script(c.script, true), c.bounded) << c.script;
    EXPECT_EQ(run_script(c.script, false), c.unbounded) << c.script;
  }
}

// The buffer is a ring that grows when full: messages keep their order across its wrap and
// across a growth while wrapped, and messages still buffered go with the dropped receiver.
TEST(Channel, BufferedMessagesKeepTheirOrderAcrossWrapAndGrowth) {
  auto [sender, receiver] = unbounded_channel<std::string>();
  std::deque<std::string> expected;
  int next = 0;
  // Sends and receives of varying lengths wrap the first ring of eight places, then grow it
  // with the oldest message in the middle of the ring, more than once.
  for (const auto& [sends, recvs] : std::vector<std::pair<int, int>>{{6, 3}, {10, 4}, {3, 9}, {30, 2}, {1, 20}}) {
    for (int i = 0; i < sends; ++i, ++next) {
      std::string message = fmt::format("message {} long enough for the heap", next);
      expected.push_back(message);
      ASSERT_TRUE(sender.send(std::move(message)));
    }
    for (int i = 0; i < recvs; ++i) {
      auto got = receiver.try_recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, expected.front());
      expected.pop_front();
    }
  }
  auto bounded = channel<std::string>(3);
  for (int round = 0; round < 5; ++round) {
    ASSERT_TRUE(bounded.first.try_send(fmt::format("a{}", round)));
    ASSERT_TRUE(bounded.first.try_send(fmt::format("b{}", round)));
    EXPECT_EQ(show(bounded.second.try_recv()), fmt::format("a{}", round));
    EXPECT_EQ(show(bounded.second.try_recv()), fmt::format("b{}", round));
  }
  EXPECT_EQ(expected.size(), 12U);
  {
    auto gone = std::move(receiver);
  }
  EXPECT_FALSE(sender.send("after the receiver"));
}

TEST(Channel, ArrivalsAndTheEndNotifyOneWait) {
  using namespace std::chrono_literals;
  Runtime runtime(2);
  block_on(runtime, []() -> Task<void> {
    for (const bool by_close : {false, true}) {
      auto [sender, receiver] = channel<int>(4);
      auto arrivals = std::make_shared<Notify>();
      receiver.notify_arrivals(arrivals);
      (void)sender.try_send(1);
      (void)sender.try_send(2);
      // Two arrivals leave one permit; after it, nothing is due.
      auto first = arrivals->wait_for(10s);
      const bool notified = co_await std::move(first);
      EXPECT_TRUE(notified);
      auto idle = arrivals->wait_for(20ms);
      const bool again = co_await std::move(idle);
      EXPECT_FALSE(again);
      EXPECT_EQ(show(receiver.try_recv()), "1");
      EXPECT_EQ(show(receiver.try_recv()), "2");
      if (by_close) {
        sender.close();
      } else {
        auto gone = std::move(sender);
      }
      auto end = arrivals->wait_for(10s);
      const bool ended = co_await std::move(end);
      EXPECT_TRUE(ended) << by_close;
      EXPECT_EQ(show(receiver.try_recv()), "Disconnected");
    }
  }());
}

// Draining a full channel lets the waiting sends in, in the order they came, and takes their
// messages too; each of those sends completes.
TEST(Channel, TakingAllLetsTheWaitingSendsInAndTakesThem) {
  using namespace std::chrono_literals;
  Runtime runtime(2);
  block_on(runtime, []() -> Task<void> {
    auto [sender, receiver] = channel<int>(2);
    (void)sender.try_send(1);
    (void)sender.try_send(2);
    std::vector<JoinHandle<bool>> waiting;
    for (int value : {3, 4}) {
      waiting.push_back(spawn([](Sender<int> to, int sent) -> Task<bool> {
        auto sending = to.send(sent);
        auto done = co_await std::move(sending);
        co_return done.has_value();
      }(sender, value)));
      // Each send queues before the next one starts.
      auto pause = sleep_for(20ms);
      co_await std::move(pause);
    }
    std::vector<int> all;
    EXPECT_FALSE(receiver.try_recv_all(all));
    EXPECT_EQ(all, (std::vector<int>{1, 2, 3, 4}));
    for (JoinHandle<bool>& send : waiting) {
      auto joining = send.join();
      auto sent = co_await std::move(joining);
      EXPECT_TRUE(sent.has_value() && *sent);
    }
  }());
}

// A message whose copies can be made to fail, and whose moves may throw, so that a list of
// them copies when it grows.
struct FragileMessage {
  explicit FragileMessage(int v) : value(v) {}
  FragileMessage(const FragileMessage& other) : value(other.value) {
    if (copies_fail) throw std::bad_alloc();
  }
  FragileMessage(FragileMessage&& other) noexcept(false) : value(other.value) {}
  FragileMessage& operator=(const FragileMessage&) = default;
  FragileMessage& operator=(FragileMessage&&) = default;

  int value;
  static inline bool copies_fail = false;
};

// A list that cannot grow for the messages leaves them, and the send waiting for room, in the
// channel: the next take gets every one and the send completes.
TEST(Channel, TakingAllIntoAListThatCannotGrowLosesNothing) {
  using namespace std::chrono_literals;
  Runtime runtime(2);
  block_on(runtime, []() -> Task<void> {
    auto [sender, receiver] = channel<FragileMessage>(2);
    (void)sender.try_send(FragileMessage(1));
    (void)sender.try_send(FragileMessage(2));
    JoinHandle<bool> waiting = spawn([](Sender<FragileMessage> to) -> Task<bool> {
      auto sending = to.send(FragileMessage(3));
      auto done = co_await std::move(sending);
      co_return done.has_value();
    }(sender));
    auto pause = sleep_for(20ms);
    co_await std::move(pause);

    std::vector<FragileMessage> all{FragileMessage(0)};
    all.shrink_to_fit();
    FragileMessage::copies_fail = true;
    EXPECT_THROW(receiver.try_recv_all(all), std::bad_alloc);
    FragileMessage::copies_fail = false;
    EXPECT_FALSE(receiver.try_recv_all(all));
    std::vector<int> values;
    for (const FragileMessage& message : all) values.push_back(message.value);
    EXPECT_EQ(values, (std::vector<int>{0, 1, 2, 3}));
    auto joining = waiting.join();
    auto sent = co_await std::move(joining);
    EXPECT_TRUE(sent.has_value() && *sent);
  }());
}

// Threads that send at the same moment, as a step's replies all send their next requests, meet
// at the channel's lock while its receiver takes: every message arrives once, each sender's in
// its order.
TEST(Channel, SendersRacingTheReceiverLoseNothingAndKeepTheirOrder) {
  constexpr int kSenders = 6;
  constexpr int kEach = 3000;
  auto [sender, receiver] = channel<std::pair<int, int>>(kSenders * kEach);
  std::atomic<int> ready{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&ready, s, to = sender] {
      ready.fetch_add(1);
      while (ready.load() < kSenders) {
      }
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(to.try_send({s, i}));
    });
  }
  std::vector<int> next(kSenders, 0);
  std::vector<std::pair<int, int>> taken;
  int received = 0;
  while (received < kSenders * kEach) {
    (void)receiver.try_recv_all(taken);
    for (const auto& [s, i] : taken) {
      ASSERT_EQ(i, next[s]) << "sender " << s;
      ++next[s];
    }
    received += static_cast<int>(taken.size());
    taken.clear();
  }
  for (std::thread& thread : senders) thread.join();
  EXPECT_EQ(next, std::vector<int>(kSenders, kEach));
  EXPECT_FALSE(receiver.try_recv());
}

TEST(Oneshot, TryOperationsFollowTheCloseRules) {
  {
    auto [sender, receiver] = oneshot<int>();
    EXPECT_EQ(show(receiver.try_recv()), "Empty");
    EXPECT_EQ(show(std::move(sender).send(1)), "ok");
    EXPECT_EQ(show(receiver.try_recv()), "1");
    EXPECT_EQ(show(receiver.try_recv()), "Disconnected");
  }
  {
    auto [sender, receiver] = oneshot<int>();
    {
      auto gone = std::move(sender);
    }
    EXPECT_EQ(show(receiver.try_recv()), "Disconnected");
  }
  {
    auto [sender, receiver] = oneshot<int>();
    receiver.close();
    EXPECT_TRUE(sender.is_closed());
    const auto refused = std::move(sender).send(2);
    EXPECT_EQ(show(refused), "SendError(..)");
    EXPECT_EQ(refused.error().value, 2);
    EXPECT_EQ(show(receiver.try_recv()), "Disconnected");
  }
}

// A sent lvalue is copied and stays the caller's; a refused rvalue comes back whole, even
// when it can only move.
TEST(Oneshot, SendCopiesAnLvalueAndGivesBackARefusedValue) {
  {
    auto [sender, receiver] = oneshot<std::string>();
    const std::string text(40, 'k');
    EXPECT_EQ(show(std::move(sender).send(text)), "ok");
    EXPECT_EQ(text, std::string(40, 'k'));
    EXPECT_EQ(receiver.try_recv().value(), text);
  }
  {
    auto [sender, receiver] = oneshot<std::unique_ptr<int>>();
    receiver.close();
    auto refused = std::move(sender).send(std::make_unique<int>(3));
    ASSERT_FALSE(refused.has_value());
    ASSERT_NE(refused.error().value, nullptr);
    EXPECT_EQ(*refused.error().value, 3);
  }
}

// The sender's side takes no lock while no receive waits. A send or a drop racing a receive
// that queues, a close or a receive cancelled at once: the value goes to the receiver once or
// comes back to the sender, never both and never neither, and a drop leaves nothing. The
// sending thread lives through all rounds and starts each one on a spin, so that the two
// sides meet within the few instructions between the sender's look at the state and its
// publication.
TEST(Oneshot, ASenderRacingTheReceiverDeliversOnceOrGivesBack) {
  Runtime runtime(2);
  using Value = std::unique_ptr<int>;
  enum class Receiving : std::uint8_t { Blocking, Close, CancelledAtOnce };
  constexpr int kRounds = 2000;
  for (const bool drop : {false, true}) {
    for (const Receiving receiving : {Receiving::Blocking, Receiving::Close, Receiving::CancelledAtOnce}) {
      std::optional<OneshotSender<Value>> sender;
      std::optional<Result<void, SendError<Value>>> sent;
      std::atomic<int> started{-1};
      std::atomic<int> finished{-1};
      std::thread sending([&] {
        for (int round = 0; round < kRounds; ++round) {
          while (started.load() != round) {
          }
          if (drop) {
            sender.reset();
          } else {
            sent.emplace(std::move(*sender).send(std::make_unique<int>(round)));
          }
          finished.store(round);
        }
      });
      for (int round = 0; round < kRounds; ++round) {
        const std::string what =
            fmt::format("drop {}, receiving {}, round {}", drop, static_cast<int>(receiving), round);
        auto [ends, receiver] = oneshot<Value>();
        sender.emplace(std::move(ends));
        sent.reset();
        int delivered = 0;
        const auto take = [&](const Result<Value, RecvError>& value) {
          if (!value) return;
          ++delivered;
          EXPECT_EQ(**value, round) << what;
        };
        started.store(round);
        if (receiving == Receiving::Blocking) {
          const Result<Value, RecvError> value = receiver.blocking_recv();
          EXPECT_NE(value.has_value(), drop) << what;
          take(value);
        } else if (receiving == Receiving::Close) {
          receiver.close();
        } else {
          testing::Probe<Result<Value, RecvError>> probe(runtime);
          receiver.recv(probe.token());
          probe.cancel();
          auto outcome = block_on(runtime, probe.outcome());
          if (!outcome.cancelled) take(outcome.value);
        }
        while (finished.load() != round) {
        }
        sender.reset();
        if (Result<Value, TryRecvError> rest = receiver.try_recv()) take(Result<Value, RecvError>(std::move(*rest)));
        const bool given_back = sent && !*sent;
        if (given_back) EXPECT_EQ(*sent->error().value, round) << what;
        EXPECT_EQ(delivered + (given_back ? 1 : 0), drop ? 0 : 1) << what;
      }
      sending.join();
    }
  }
}

// Blocks kept per thread serve later requests of their size only, hold the whole size asked
// for (ASan sees a write past a block), and go back to the allocator when the thread ends
// (LeakSanitizer sees a kept block left behind), also when another thread freed them.
TEST(StepMemory, KeptBlocksHoldTheirSizeAndLeaveWithTheirThread) {
  struct Block {
    void* memory;
    std::size_t size;
    unsigned char mark;
  };
  const auto fill = [](std::vector<Block>& blocks, std::size_t size, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) {
      const auto mark = static_cast<unsigned char>(blocks.size());
      void* memory = detail::allocate_step_memory(size);
      std::memset(memory, mark, size);
      blocks.push_back({memory, size, mark});
    }
  };
  const auto check_and_free = [](std::vector<Block>& blocks) {
    for (const Block& block : blocks) {
      const auto* bytes = static_cast<const unsigned char*>(block.memory);
      for (std::size_t i = 0; i < block.size; ++i) ASSERT_EQ(bytes[i], block.mark) << block.size;
    }
    for (const Block& block : blocks) detail::free_step_memory(block.memory, block.size);
    blocks.clear();
  };
  // More blocks of a size than a thread keeps, sizes at both sides of each step, and sizes it
  // does not keep.
  constexpr std::size_t kSizes[] = {1, 63, 64, 65, 200, 448, 449, 511, 512, 513, 4096};
  std::vector<Block> blocks;
  for (int round = 0; round < 3; ++round) {
    for (const std::size_t size : kSizes) fill(blocks, size, 300);
    check_and_free(blocks);
  }
  // Made here, freed (and kept) by a thread that then ends; this thread's kept ones serve the
  // next round.
  for (const std::size_t size : kSizes) fill(blocks, size, 8);
  std::thread([&] { check_and_free(blocks); }).join();
  for (const std::size_t size : kSizes) fill(blocks, size, 8);
  check_and_free(blocks);
#if VL_TEST_ASAN
  // A kept block stays poisoned but for its link: a use after free is still reported.
  auto* kept = static_cast<unsigned char*>(detail::allocate_step_memory(200));
  EXPECT_FALSE(__asan_address_is_poisoned(kept + 199));
  detail::free_step_memory(kept, 200);
  EXPECT_TRUE(__asan_address_is_poisoned(kept + 8));
  EXPECT_TRUE(__asan_address_is_poisoned(kept + 199));
  EXPECT_EQ(detail::allocate_step_memory(200), kept);
  EXPECT_FALSE(__asan_address_is_poisoned(kept + 199));
  detail::free_step_memory(kept, 200);
#endif
}

TEST(Semaphore, TryAcquireGivesBackOnDropAndNeverJumpsTheQueue) {
  Runtime runtime(2);
  Semaphore semaphore(3);
  std::optional<Permits> two = semaphore.try_acquire(2);
  ASSERT_TRUE(two);
  EXPECT_EQ(semaphore.available_permits(), 1u);
  EXPECT_FALSE(semaphore.try_acquire(2));

  // A request for all three waits; the free permit is not handed to try_acquire meanwhile.
  JoinHandle<Result<Permits, AcquireError>> all = spawn(runtime, semaphore.acquire(3));
  while (semaphore.try_acquire(0)) std::this_thread::yield();  // until the request is queued
  EXPECT_FALSE(semaphore.try_acquire(1));
  two.reset();
  EXPECT_EQ(block_on(runtime, all.join()).value()->count(), 3u);
  EXPECT_EQ(semaphore.available_permits(), 3u);

  semaphore.add_permits(1);
  EXPECT_EQ(semaphore.available_permits(), 4u);
  semaphore.close();
  EXPECT_TRUE(semaphore.is_closed());
  EXPECT_FALSE(semaphore.try_acquire(1));
}

TEST(Semaphore, AHolderExtendsItsHoldAheadOfAWaitingWriter) {
  Runtime runtime(2);
  Semaphore semaphore(4);
  std::optional<Permits> reader = semaphore.try_acquire(1);
  JoinHandle<Result<Permits, AcquireError>> writer = spawn(runtime, semaphore.acquire(4));
  while (semaphore.try_acquire(0)) std::this_thread::yield();
  EXPECT_FALSE(semaphore.try_acquire(1));
  std::optional<Permits> second = reader->try_clone();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->count(), 1u);
  reader.reset();
  EXPECT_FALSE(writer.is_finished());
  second.reset();
  EXPECT_EQ(block_on(runtime, writer.join()).value()->count(), 4u);
}

// Permits taken and given back without the mutex race requests that queue: no request is
// left waiting with permits free, no more permits are held than exist, and all come back.
TEST(Semaphore, FreePermitsRacingQueuedRequestsAreNeitherLostNorDoubled) {
  Runtime runtime(2);
  Semaphore semaphore(2);
  std::atomic<size_t> held{0};
  std::atomic<bool> overdrawn{false};
  const auto hold = [&](const Permits& permits) {
    if (held.fetch_add(permits.count()) + permits.count() > 2) overdrawn = true;
    held.fetch_sub(permits.count());
  };
  std::vector<std::thread> threads;
  for (size_t thread = 0; thread < 4; ++thread) {
    threads.emplace_back([&, thread] {
      for (size_t i = 0; i < 1500; ++i) {
        if ((i + thread) % 3 == 0) {
          // One thread in two asks for every permit: it holds back the single takes.
          const Result<Permits, AcquireError> permits = block_on(runtime, semaphore.acquire(thread % 2 + 1));
          hold(*permits);
        } else if (const std::optional<Permits> permits = semaphore.try_acquire(1)) {
          hold(*permits);
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_FALSE(overdrawn);
  EXPECT_EQ(semaphore.available_permits(), 2u);
}

// A close that finds nobody queued takes no mutex; a request queuing at that moment must
// still see the close rather than wait for ever.
TEST(Semaphore, ACloseRacingARequestThatQueuesFailsTheRequest) {
  Runtime runtime(2);
  for (int round = 0; round < 200; ++round) {
    Semaphore semaphore(1);
    const std::optional<Permits> held = semaphore.try_acquire(1);
    std::thread waiter([&] { EXPECT_FALSE(block_on(runtime, semaphore.acquire(1))); });
    if (round % 2 == 0) std::this_thread::yield();
    semaphore.close();
    waiter.join();
  }
}

TEST(AsyncPrimitives, LimitsStopWithTheirTexts) {
  EXPECT_EQ(panic_message([] { (void)channel<int>(0); }), "mpsc bounded channel requires buffer > 0");
  EXPECT_EQ(panic_message([] { Semaphore(Semaphore::kMaxPermits + 1); }),
            fmt::format("a semaphore holds at most {} permits, {} asked", Semaphore::kMaxPermits,
                        Semaphore::kMaxPermits + 1));
  Semaphore semaphore(Semaphore::kMaxPermits);
  EXPECT_EQ(panic_message([&] { semaphore.add_permits(1); }),
            fmt::format("a semaphore holds at most {} permits", Semaphore::kMaxPermits));
}

TEST(AsyncPrimitives, ThreadsOutsideTheRuntimeBlockUntilTheOtherSideActs) {
  Runtime runtime(2);
  auto [requests, inbox] = channel<int>(1);
  auto [reply, answer] = oneshot<int>();
  std::thread worker([inbox = std::move(inbox), reply = std::move(reply)]() mutable {
    int sum = 0;
    while (std::optional<int> value = inbox.blocking_recv()) sum += *value;
    EXPECT_TRUE(std::move(reply).send(sum));
  });
  block_on(runtime, [](Sender<int> requests) -> Task<void> {
    for (int i = 1; i <= 100; ++i) EXPECT_TRUE(co_await requests.send(i));
  }(std::move(requests)));
  EXPECT_EQ(answer.blocking_recv().value(), 5050);
  worker.join();

  auto [full, drained] = channel<int>(1);
  ASSERT_TRUE(full.blocking_send(1));
  std::thread receiver([&drained] { EXPECT_EQ(drained.blocking_recv(), 1); });
  EXPECT_TRUE(full.blocking_send(2));  // waits until the first is taken
  receiver.join();
  EXPECT_EQ(drained.try_recv().value(), 2);
}

TEST(AsyncPrimitives, BlockingInsideATaskStops) {
  Runtime runtime(1);
  auto [sender, receiver] = channel<int>(1);
  const std::string stopped = block_on(runtime, [](Receiver<int>& receiver) -> Task<std::string> {
    co_return panic_message([&] { (void)receiver.blocking_recv(); });
  }(receiver));
  EXPECT_EQ(stopped, "Receiver::blocking_recv would block a thread that runs tasks");
}

TEST(AsyncPrimitives, ErrorsRenderWithoutTheirPayload) {
  EXPECT_EQ(debug_string(SendError<int>{1}), "SendError(..)");
  EXPECT_EQ(debug_string(TrySendError<int>{TrySendErrorKind::Full, 1}), "Full(..)");
  EXPECT_EQ(debug_string(TrySendError<int>{TrySendErrorKind::Closed, 1}), "Closed(..)");
  EXPECT_EQ(debug_string(RecvError{}), "RecvError(())");
  EXPECT_EQ(debug_string(AcquireError{}), "AcquireError(())");
  EXPECT_EQ(debug_string(TryRecvError::Disconnected), "Disconnected");
}

}  // namespace
}  // namespace base::async
