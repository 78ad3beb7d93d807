// The close, cancellation and fairness rules of the async primitives, each a scenario run
// many times on a runtime of eight threads (completions land on any of them), and a
// stress test of a bounded channel.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/rw_lock.h"
#include "base/async/semaphore.h"
#include "base/async/task.h"
#include "base/async/task_set.h"
#include "base/tests/async_probe.h"

namespace base::async {
namespace {

using testing::Probe;
using testing::show;
using testing::Trace;

// Constructed on the first call and shared from then on by the scenarios, their probes and the
// stress test. A scenario and the completion of its probe can therefore run on different threads
// at the same time.
Runtime& eight_threads() {
  static Runtime runtime(8);
  return runtime;
}

std::string show(std::monostate) { return "woken"; }
// V sits in a nested name and cannot be deduced, so callers write show<V>(...). The cancelled flag
// is tested first, because the value of an aborted wait says nothing about a result.
template <class V>
std::string show(const typename Probe<V>::Outcome& outcome) {
  return outcome.cancelled ? "cancelled" : show(outcome.value);
}
// Holds the probe by reference, so the probe must outlive this task. Await it once per probe: the
// outcome travels through a one-shot channel, which delivers a single value.
template <class V>
Task<std::string> outcome_of(Probe<V>& probe) {
  co_return show<V>(co_await probe.outcome());
}
// A snapshot that does not wait. "waiting" is a stable text only where nothing done so far can
// complete the operation, so the scenarios call it at such points. The probe sets its flag before
// it sends the outcome, so "done" is certain once the outcome was awaited.
template <class V>
std::string state_of(const Probe<V>& probe) {
  return probe.done() ? "done" : "waiting";
}

using SendResult = Result<void, SendError<int>>;
using Acquired = Result<Permits, AcquireError>;

Task<std::string> buffered_messages_outlive_the_senders() {
  Trace trace;
  auto [sender, receiver] = channel<int>(4);
  {
    // The copy dies with this block, which leaves `sender` as the last one; the channel must stay
    // open for the second send.
    Sender<int> copy = sender;
    trace("{}", show(co_await copy.send(1)));
  }
  trace("{}", show(co_await sender.send(2)));
  {
    // Moving into a local of a short block destroys the sender at the closing brace, while the
    // name `sender` stays in scope. The other scenarios drop their channel ends the same way.
    auto gone = std::move(sender);
  }
  for (std::optional<int> next; (next = co_await receiver.recv());) trace("{}", show(next));
  // The loop above already swallowed one end without tracing it. Asking again shows that the end
  // is repeated, and puts the single "end" in the trace.
  trace("{}", show(co_await receiver.recv()));
  co_return trace.str();
}

Task<std::string> last_sender_ends_a_waiting_receive() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  Probe<std::optional<int>> receive(eight_threads());
  // The callback form queues the receive before the call returns, so dropping the sender below is
  // sure to meet a waiting receive. A plain co_await would suspend the scenario here with nobody
  // left to drop the sender.
  receiver.recv(receive.token());
  trace("receive {}", state_of(receive));
  {
    auto gone = std::move(sender);
  }
  trace("{}", co_await outcome_of(receive));
  co_return trace.str();
}

Task<std::string> waiting_senders_are_served_in_order() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  // Fills the only slot, so that the three sends below have to queue.
  trace("{}", show(co_await sender.send(0)));
  Probe<SendResult> first(eight_threads()), second(eight_threads()), third(eight_threads());
  sender.send(1, first.token());
  sender.send(2, second.token());
  sender.send(3, third.token());
  // Reads error() without a check, so this attempt has to fail: the slot is taken and three
  // senders are ahead of it.
  trace("try_send {}", debug_string(sender.try_send(4).error()));
  // Each receive frees the slot for the oldest waiting sender. Four receives give 0 from the
  // buffer, then 1, 2 and 3 in the order of the calls.
  for (int i = 0; i < 4; ++i) trace("{}", show(co_await receiver.recv()));
  // The order in which function arguments are evaluated is unspecified. That does no harm here,
  // since the three texts are the same.
  trace("{} {} {}", co_await outcome_of(first), co_await outcome_of(second), co_await outcome_of(third));
  co_return trace.str();
}

Task<std::string> send_to_a_dropped_receiver_gives_the_message_back() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  {
    auto gone = std::move(receiver);
  }
  trace("closed {}", sender.is_closed());
  trace("{}", show(co_await sender.send(5)));
  co_return trace.str();
}

Task<std::string> dropped_receiver_fails_waiting_senders() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  // The 0 takes the slot and has been reported as sent; only the waiting 7 comes back when the
  // receiver goes.
  trace("{}", show(co_await sender.send(0)));
  Probe<SendResult> waiting(eight_threads());
  sender.send(7, waiting.token());
  trace("send {}", state_of(waiting));
  {
    auto gone = std::move(receiver);
  }
  trace("{}", co_await outcome_of(waiting));
  co_return trace.str();
}

Task<std::string> closed_receiver_keeps_what_is_buffered() {
  Trace trace;
  // Room for two with one message sent, so the refusal below comes from the close and not from a
  // full buffer.
  auto [sender, receiver] = channel<int>(2);
  trace("{}", show(co_await sender.send(1)));
  receiver.close();
  const auto refused = sender.try_send(2);
  // The error's text hides the message as "(..)", so the value handed back is traced separately.
  trace("try_send {} gives back {}", debug_string(refused.error()), refused.error().value);
  trace("{}", show(co_await receiver.recv()));
  trace("{}", show(co_await receiver.recv()));
  co_return trace.str();
}

// Runs the same rule on a channel and on a one-shot: close() ends the queued receive although both
// senders are still alive, and later sends return their own value, 1 and 2.
Task<std::string> closing_ends_a_waiting_receive() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  auto [reply, answer] = oneshot<int>();
  Probe<std::optional<int>> receive(eight_threads());
  Probe<Result<int, RecvError>> answered(eight_threads());
  receiver.recv(receive.token());
  answer.recv(answered.token());
  receiver.close();
  answer.close();
  trace("{}, {}", co_await outcome_of(receive), co_await outcome_of(answered));
  trace("{}, {}", show(co_await sender.send(1)), show(std::move(reply).send(2)));
  co_return trace.str();
}

Task<std::string> cancelled_send_gives_up_its_place() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  trace("{}", show(co_await sender.send(0)));
  Probe<SendResult> cancelled(eight_threads()), next(eight_threads());
  sender.send(1, cancelled.token());
  sender.send(2, next.token());
  cancelled.cancel();
  // Waits for the cancellation to finish before any receive frees the slot. Otherwise the freed
  // slot could still go to message 1; as it is, the receives give 0 and then 2.
  trace("{}", co_await outcome_of(cancelled));
  trace("{}", show(co_await receiver.recv()));
  trace("{}", show(co_await receiver.recv()));
  trace("{}", co_await outcome_of(next));
  co_return trace.str();
}

Task<std::string> cancelled_receive_takes_nothing() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  Probe<std::optional<int>> cancelled(eight_threads());
  // The receive only borrows the receiver, which is why it can be used again after the
  // cancellation to fetch the 9.
  receiver.recv(cancelled.token());
  cancelled.cancel();
  trace("{}", co_await outcome_of(cancelled));
  trace("{}", show(co_await sender.send(9)));
  trace("{}", show(co_await receiver.recv()));
  co_return trace.str();
}

Task<std::string> dropped_oneshot_sender_closes_the_receive() {
  Trace trace;
  auto [sender, receiver] = oneshot<int>();
  Probe<Result<int, RecvError>> receive(eight_threads());
  receiver.recv(receive.token());
  trace("receive {}", state_of(receive));
  {
    auto gone = std::move(sender);
  }
  trace("{}", co_await outcome_of(receive));
  co_return trace.str();
}

Task<std::string> oneshot_send_to_a_dropped_receiver_gives_the_value_back() {
  Trace trace;
  auto [sender, receiver] = oneshot<int>();
  {
    auto gone = std::move(receiver);
  }
  trace("closed {}", sender.is_closed());
  // A one-shot send consumes its sender, hence the std::move, and answers at once without a
  // co_await.
  trace("{}", show(std::move(sender).send(3)));
  co_return trace.str();
}

Task<std::string> cancelled_oneshot_receive_leaves_the_value() {
  Trace trace;
  auto [sender, receiver] = oneshot<int>();
  Probe<Result<int, RecvError>> cancelled(eight_threads());
  receiver.recv(cancelled.token());
  cancelled.cancel();
  trace("{}", co_await outcome_of(cancelled));
  trace("{}", show(std::move(sender).send(4)));
  trace("{}", show(co_await receiver.recv()));
  // The value can be taken once: the receive before this one got the 4, so this one ends with
  // RecvError.
  trace("{}", show(co_await receiver.recv()));
  co_return trace.str();
}

Task<std::string> reader_behind_a_waiting_writer_comes_after_it() {
  Trace trace;
  RwLock lock;
  std::optional<Permits> first = lock.try_read();
  Probe<Acquired> writer(eight_threads()), reader(eight_threads());
  lock.write(writer.token());
  lock.read(reader.token());
  // Only a reader holds the lock, yet this is refused because a writer is queued. Letting new
  // readers pass would allow them to starve the writer.
  trace("try_read {}", lock.try_read() ? "granted" : "refused");
  first.reset();
  {
    // Awaits outcome() rather than outcome_of(), which would return a text and release the
    // permits. `written` keeps the write lock until the closing brace, so the reader is sure to be
    // waiting when the next line looks.
    auto written = co_await writer.outcome();
    trace("writer {}, reader {}", show(written.value), state_of(reader));
  }
  trace("reader {}", co_await outcome_of(reader));
  co_return trace.str();
}

Task<std::string> cancelled_writer_lets_the_readers_through() {
  Trace trace;
  RwLock lock;
  // Held to the end of the scenario. The queued reader can share the lock with it, so the writer
  // ahead was all that kept that reader waiting.
  std::optional<Permits> first = lock.try_read();
  Probe<Acquired> writer(eight_threads()), reader(eight_threads());
  lock.write(writer.token());
  lock.read(reader.token());
  writer.cancel();
  trace("writer {}", co_await outcome_of(writer));
  trace("reader {}", co_await outcome_of(reader));
  co_return trace.str();
}

Task<std::string> closed_semaphore_fails_acquires() {
  Trace trace;
  Semaphore semaphore(1);
  std::optional<Permits> held = semaphore.try_acquire(1);
  Probe<Acquired> waiting(eight_threads());
  semaphore.acquire(1, waiting.token());
  semaphore.close();
  trace("{}", co_await outcome_of(waiting));
  // Gives the only permit back after the close, so the refusals below are due to the closed
  // semaphore and not to a lack of permits.
  held.reset();
  trace("try_acquire {}", semaphore.try_acquire(1) ? "granted" : "refused");
  trace("{}", show(co_await semaphore.acquire(1)));
  co_return trace.str();
}

Task<std::string> lockers_are_served_in_order() {
  Trace trace;
  Mutex<std::string> mutex;
  std::optional<MutexGuard<std::string>> held = mutex.try_lock();
  Probe<MutexGuard<std::string>> a(eight_threads()), b(eight_threads());
  mutex.lock(a.token());
  mutex.lock(b.token());
  trace("try_lock {}", mutex.try_lock() ? "granted" : "refused");
  held.reset();
  {
    // The guard lives in `first` until the closing brace, so b cannot get the mutex before its
    // state is traced. The final "ab" shows that both edits reached the same string, in order.
    auto first = co_await a.outcome();
    *first.value += "a";
    trace("a holds, b {}", state_of(b));
  }
  auto second = co_await b.outcome();
  *second.value += "b";
  trace("{}", *second.value);
  co_return trace.str();
}

Task<std::string> notify_one_wakes_the_oldest_or_leaves_one_permit() {
  Trace trace;
  Notify notify;
  Probe<> a(eight_threads()), b(eight_threads());
  notify.wait(a.token());
  notify.wait(b.token());
  notify.notify_one();
  trace("a {}", co_await outcome_of(a));
  trace("b {}", state_of(b));
  notify.notify_one();
  trace("b {}", co_await outcome_of(b));
  // Nobody waits at this point, so the two calls leave one permit between them, not two: c takes
  // it at once and d stays waiting.
  notify.notify_one();
  notify.notify_one();
  Probe<> c(eight_threads()), d(eight_threads());
  notify.wait(c.token());
  notify.wait(d.token());
  trace("c {}", co_await outcome_of(c));
  trace("d {}", state_of(d));
  // No further notify follows, so only the cancellation can end this wait.
  d.cancel();
  trace("d {}", co_await outcome_of(d));
  co_return trace.str();
}

Task<std::string> notify_waiters_wakes_only_those_waiting() {
  Trace trace;
  Notify notify;
  Probe<> before(eight_threads()), after(eight_threads()), since(eight_threads());
  notify.wait(before.token());
  // Read before notify_waiters(), so that wait_since() below can tell that a wake-up happened in
  // between and completes, though it starts after it. The plain wait `after` starts at the same
  // stage and stays waiting, as notify_waiters() leaves no permit.
  const std::uint64_t generation = notify.generation();
  notify.notify_waiters();
  trace("before {}", co_await outcome_of(before));
  notify.wait(after.token());
  notify.wait_since(generation, since.token());
  trace("since {}", co_await outcome_of(since));
  trace("after {}", state_of(after));
  // Must come before the notify_one() below. A wait still queued here would take that wake-up, and
  // the last timed wait would then find no permit and last up to an hour.
  after.cancel();
  trace("after {}", co_await outcome_of(after));
  trace("timed {}", co_await notify.wait_for(std::chrono::milliseconds(1)));
  notify.notify_one();
  // The permit from the line above ends this wait at once; the long limit makes sure that "true"
  // cannot be confused with a timeout.
  trace("timed {}", co_await notify.wait_for(std::chrono::hours(1)));
  co_return trace.str();
}

// Ends when `go` delivers, with an error when asked to.
Task<Result<void, std::string>> finish_when_told(Trace& trace, std::string name, OneshotReceiver<bool> go) {
  // The destructor traces the end of the task on both ways out, a normal return and an abort that
  // destroys the suspended coroutine. `trace` is a reference to the scenario's object, which must
  // outlive the task.
  struct Ending {
    Trace& trace;
    std::string name;
    ~Ending() { trace("{} ended", name); }
  } ending{trace, name};
  Result<bool, RecvError> fail = co_await go.recv();
  if (fail.value()) co_return unexpected(name + " failed");
  co_return Result<void, std::string>();
}

Task<std::string> first_error_aborts_the_other_tasks() {
  Trace trace;
  TaskSet<Result<void, std::string>> set;
  auto [go_a, a] = oneshot<bool>();
  auto [go_b, b] = oneshot<bool>();
  auto [go_c, c] = oneshot<bool>();
  set.spawn(finish_when_told(trace, "a", std::move(a)));
  set.spawn(finish_when_told(trace, "b", std::move(b)));
  set.spawn(finish_when_told(trace, "c", std::move(c)));
  (void)std::move(go_b).send(false);
  // Unwraps in layers: join_next() gives an optional, which holds the join's result, which holds
  // the task's own result. b was spawned second but is joined first, since a and c are still
  // waiting to be told.
  trace("b {}", (co_await set.join_next())->value() ? "ok" : "failed");
  (void)std::move(go_c).send(true);
  // c fails and a, which is never told to go, can end only by being aborted. "a ended" comes
  // before this call's own text in the expected trace, so the call has to return after the aborted
  // task is gone.
  const Result<void, std::string> first_error = co_await try_join_all(set);
  // The aborted task stays in the set as a result to be joined, here with the kind Cancelled;
  // after that the set is empty.
  const JoinError aborted = (co_await set.join_next())->error();
  trace("try_join_all {}, a {}", first_error.error(), debug_string(aborted.kind));
  trace("left {}", set.size());
  co_return trace.str();
}

Task<std::string> dropping_a_task_set_aborts_its_tasks() {
  Trace trace;
  // `keep` stays alive to the end of the scenario, so the receive on `never` cannot end through a
  // dropped sender. Only the abort ends it.
  auto [keep, never] = oneshot<bool>();
  auto [ended, end] = oneshot<int>();
  {
    TaskSet<void> set;
    // The channel ends are passed as parameters, which are stored in the coroutine's frame.
    // Captures would belong to the temporary lambda, which is gone after this statement while the
    // task still runs.
    set.spawn([](OneshotReceiver<bool> never, OneshotSender<int> ended) -> Task<void> {
      struct Ending {
        OneshotSender<int> ended;
        ~Ending() { (void)std::move(ended).send(1); }
      } ending{std::move(ended)};
      (void)co_await never.recv();
    }(std::move(never), std::move(ended)));
  }
  // Waits for the report, so the scenario does not depend on the abort being finished when the
  // set's destructor returns. The 1 is sent by the destructor in the task's frame.
  trace("task ended {}", show(co_await end.recv()));
  co_return trace.str();
}

Task<std::string> dropping_a_runtime_cancels_its_tasks() {
  Trace trace;
  auto [sender, receiver] = channel<int>(1);
  auto [ended, end] = oneshot<int>();
  {
    // A runtime of its own, so that it can be destroyed at the end of the block while the scenario
    // goes on running on the shared one.
    Runtime runtime(2);
    spawn(runtime, [](Receiver<int> receiver, OneshotSender<int> ended) -> Task<void> {
      struct Ending {
        OneshotSender<int> ended;
        ~Ending() { (void)std::move(ended).send(2); }
      } ending{std::move(ended)};
      // Locals are destroyed in reverse order, and parameters after them. Left in the parameter,
      // the receiver would close only after the report, and is_closed() below could still see it
      // open.
      Receiver<int> mine = std::move(receiver);  // dropped before `ending` reports
      (void)co_await mine.recv();
    }(std::move(receiver), std::move(ended)));
  }
  trace("task ended {}", show(co_await end.recv()));
  trace("sender closed {}", sender.is_closed());
  co_return trace.str();
}

// One row of the table: the name labels failures, and the scenario's whole trace must equal the
// expected text exactly.
struct Rule {
  const char* name;
  Task<std::string> (*scenario)();
  const char* expected;
};

// A scenario runs only if it has a row here. The expected text is its steps joined with ", ": the
// row for the full channel reads as one send, a refused try_send, four receives, and the outcomes
// of the three waiting sends.
const Rule kRules[] = {
    {"buffered messages reach the receiver after the last sender is gone", buffered_messages_outlive_the_senders,
     "sent, sent, 1, 2, end"},
    {"a receive waiting when the last sender goes ends", last_sender_ends_a_waiting_receive, "receive waiting, end"},
    {"senders waiting on a full channel are served in order", waiting_senders_are_served_in_order,
     "sent, try_send Full(..), 0, 1, 2, 3, sent sent sent"},
    {"a send to a dropped receiver fails and gives the message back", send_to_a_dropped_receiver_gives_the_message_back,
     "closed true, SendError(5)"},
    {"dropping the receiver fails the waiting senders with their messages", dropped_receiver_fails_waiting_senders,
     "sent, send waiting, SendError(7)"},
    {"closing the receiver refuses sends but keeps what is buffered", closed_receiver_keeps_what_is_buffered,
     "sent, try_send Closed(..) gives back 2, 1, end"},
    {"closing a receiver ends its waiting receive", closing_ends_a_waiting_receive,
     "end, RecvError(()), SendError(1), SendError(2)"},
    {"a cancelled send gives up its place", cancelled_send_gives_up_its_place, "sent, cancelled, 0, 2, sent"},
    {"a cancelled receive takes nothing", cancelled_receive_takes_nothing, "cancelled, sent, 9"},
    {"a dropped one-shot sender wakes the receiver with a closed error", dropped_oneshot_sender_closes_the_receive,
     "receive waiting, RecvError(())"},
    {"a one-shot send to a dropped receiver gives the value back",
     oneshot_send_to_a_dropped_receiver_gives_the_value_back, "closed true, SendError(3)"},
    {"a cancelled one-shot receive leaves the value for a later one", cancelled_oneshot_receive_leaves_the_value,
     "cancelled, sent, 4, RecvError(())"},
    {"a reader queued behind a waiting writer is served after it", reader_behind_a_waiting_writer_comes_after_it,
     "try_read refused, writer 4294967295 permits, reader waiting, reader 1 permits"},
    {"a cancelled writer lets the readers behind it through", cancelled_writer_lets_the_readers_through,
     "writer cancelled, reader 1 permits"},
    {"closing a semaphore fails the waiting and later acquires", closed_semaphore_fails_acquires,
     "AcquireError(()), try_acquire refused, AcquireError(())"},
    {"lockers of a mutex are served in order", lockers_are_served_in_order, "try_lock refused, a holds, b waiting, ab"},
    {"notify_one wakes the oldest waiter or leaves one permit", notify_one_wakes_the_oldest_or_leaves_one_permit,
     "a woken, b waiting, b woken, c woken, d waiting, d cancelled"},
    {"notify_waiters wakes only those waiting; wait_since catches an earlier one",
     notify_waiters_wakes_only_those_waiting,
     "before woken, since woken, after waiting, after cancelled, timed false, timed true"},
    {"a task set joins in completion order and the first error aborts the rest", first_error_aborts_the_other_tasks,
     "b ended, b ok, c ended, a ended, try_join_all c failed, a Cancelled, left 0"},
    {"dropping a task set aborts its tasks", dropping_a_task_set_aborts_its_tasks, "task ended 1"},
    {"dropping a runtime cancels its tasks", dropping_a_runtime_cancels_its_tasks, "task ended 2, sender closed true"},
};

// With the 21 rows above this makes 4,200 runs, to give different interleavings of the threads a
// chance to show.
constexpr int kRepeats = 200;

TEST(AsyncRules, HoldOnEveryRunWithEightThreads) {
  Runtime& runtime = eight_threads();
  for (const Rule& rule : kRules) {
    SCOPED_TRACE(rule.name);
    for (int repeat = 0; repeat < kRepeats; ++repeat) {
      // The lambda has no captures and takes the rule by reference, which is sound because the
      // table is static. The scenario is spawned as a task of its own, and value() unwraps the
      // result of joining it.
      const std::string trace = block_on(runtime, [](const Rule& rule) -> Task<std::string> {
        co_return (co_await spawn(rule.scenario()).join()).value();
      }(rule));
      // Stops the whole test at the first mismatch, so later rules are not run; the message names
      // the rule and the repeat.
      ASSERT_EQ(trace, rule.expected) << "run " << repeat;
    }
  }
}

// Eight producers send 100k numbers each through a small channel: four threads with
// blocking sends and four tasks with awaited ones. Every number arrives once, and each
// producer's numbers arrive in the order it sent them.
TEST(AsyncRules, EightProducersLoseAndDuplicateNothing) {
  constexpr int kProducers = 8;
  constexpr int kSends = 100'000;
  Runtime& runtime = eight_threads();
  // Far smaller than the 800,000 messages, so the producers keep running into a full channel and
  // have to wait.
  auto [sender, receiver] = channel<int>(64);

  std::vector<std::thread> threads;
  std::vector<JoinHandle<void>> tasks;
  for (int producer = 0; producer < kProducers; ++producer) {
    if (producer % 2 == 0) {
      threads.emplace_back([sender, producer] {
        // A number encodes its producer and position: producer 3 sends 300042 as its 43rd message
        // (i = 42). ASSERT_TRUE returns from this lambda only, so a failure ends this producer and
        // not the test.
        for (int i = 0; i < kSends; ++i) ASSERT_TRUE(sender.blocking_send(producer * kSends + i));
      });
    } else {
      tasks.push_back(spawn(runtime, [](Sender<int> sender, int producer) -> Task<void> {
        // EXPECT_TRUE, because ASSERT_TRUE contains a plain return, which a coroutine does not
        // allow.
        for (int i = 0; i < kSends; ++i) EXPECT_TRUE(co_await sender.send(producer * kSends + i));
      }(sender, producer)));
    }
  }
  {
    // Drops the original sender. The receive loop below ends when the last sender is gone, so
    // keeping this one would leave it waiting forever.
    auto last = std::move(sender);
  }

  std::vector<int> count(kProducers * kSends);
  // Starts at -1 so that position 0 counts as being in order.
  std::vector<int> last(kProducers, -1);
  int out_of_order = 0;
  block_on(runtime, [&](Receiver<int> receiver) -> Task<void> {
    while (std::optional<int> number = co_await receiver.recv()) {
      ++count[*number];
      const int producer = *number / kSends;
      // Undoes the encoding: 300042 gives producer 3 and position 42. With "<=" a repeated
      // position counts as out of order, just like an earlier one.
      if (*number % kSends <= last[producer]) ++out_of_order;
      last[producer] = *number % kSends;
    }
  }(std::move(receiver)));
  // Joined only after the channel was drained. Joining first would hang: the producers would fill
  // the 64 places and wait for a receiver that has not started.
  for (std::thread& thread : threads) thread.join();
  for (JoinHandle<void>& task : tasks) ASSERT_TRUE(block_on(runtime, task.join()));

  // Counts the numbers seen exactly once. A lost number has the count 0 and a duplicate 2 or more,
  // so either one makes the total fall short of 800,000.
  EXPECT_EQ(std::count(count.begin(), count.end(), 1), kProducers * kSends);
  EXPECT_EQ(out_of_order, 0);
}

}  // namespace
}  // namespace base::async
