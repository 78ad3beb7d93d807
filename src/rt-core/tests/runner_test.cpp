// Runners against the host models: outputs matched to their calls, input checks, failures.
#include "rt-core/runner.h"

#include <chrono>
#include <functional>
#include <future>
#include <thread>

#include "rt-core/internal/lane.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

std::string failure(const base::Result<Outputs, RuntimeCoreError>& result) {
  return result ? "<outputs>" : fmt::format("{}", result.error());
}

TEST_F(RuntimeTest, ConcurrentCallsGetTheirOwnOutputs) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "add_one", 4);
    Runner runner = Runner::make(co_await std::move(registered), 0);
    std::vector<base::async::JoinHandle<base::Result<Outputs, RuntimeCoreError>>> calls;
    for (uint8_t i = 0; i < 64; ++i) {
      calls.push_back(
          base::async::spawn(runner.run(inputs({i, uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3)})).task()));
    }
    for (uint8_t i = 0; i < 64; ++i) {
      auto joined = co_await calls[i].join();
      RT_CO_ASSERT(joined && *joined && (*joined)->size() == 2);
      EXPECT_EQ(values((**joined)[0]),
                (std::vector<uint8_t>{uint8_t(i + 1), uint8_t(i + 2), uint8_t(i + 3), uint8_t(i + 4)}));
      EXPECT_EQ(values((**joined)[1]),
                (std::vector<uint8_t>{uint8_t(i + 2), uint8_t(i + 3), uint8_t(i + 4), uint8_t(i + 5)}));
    }
    EXPECT_TRUE(co_await runner.close());
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, InputsAreCheckedBeforeAnythingIsSent) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "add_one");
    const Runner runner = Runner::make(co_await std::move(registered), 0);
    const std::string bad_size = "bad input tensor size";
    const auto run = [&](std::vector<std::vector<uint8_t>> given) {
      std::vector<RtBuffer> buffers;
      for (auto& v : given) buffers.push_back(bytes(std::move(v)));
      return runner.run(std::move(buffers)).task();
    };
    for (auto given :
         {std::vector<std::vector<uint8_t>>{}, {{1, 2, 3}}, {{1, 2, 3, 4, 5}}, {{1, 2, 3, 4}, {1, 2, 3, 4}}}) {
      auto running = run(given);
      EXPECT_EQ(failure(co_await std::move(running)), bad_size) << given.size();
    }

    struct Case {
      std::vector<std::string> inputs;
      std::vector<uint8_t> bytes;
      std::vector<std::string> outputs;
      std::string result;
    };
    const Case cases[] = {
        {{"x"}, {1, 2, 3, 4}, {"z", "y"}, "<outputs>"},
        {{"x"}, {1, 2, 3}, {"y"}, bad_size},
        {{}, {}, {"y"}, bad_size},
        {{"x", "x"}, {1, 2, 3, 4}, {"y"}, bad_size},
        {{"w"}, {1, 2, 3, 4}, {"y"}, "failed to find tensor with name w in the given model"},
        {{"x"}, {1, 2, 3, 4}, {"y", "v"}, "failed to find tensor with name v in the given model"},
    };
    for (const Case& c : cases) {
      std::vector<std::pair<std::string, RtBuffer>> named;
      for (const std::string& name : c.inputs) named.emplace_back(name, bytes(c.bytes));
      auto running = runner.run(RunRequest::named(std::move(named), c.outputs)).task();
      auto result = co_await std::move(running);
      EXPECT_EQ(failure(result), c.result) << c.outputs.back();
      // The named outputs come in the order of the names.
      if (result) {
        EXPECT_EQ(values((*result)[0]), (std::vector<uint8_t>{3, 4, 5, 6}));
        EXPECT_EQ(values((*result)[1]), (std::vector<uint8_t>{2, 3, 4, 5}));
      }
    }
    // The other two forms of a request: inputs in order with outputs named, inputs named with
    // every output in the model's order.
    {
      std::vector<RtBuffer> positional;
      positional.push_back(bytes({1, 2, 3, 4}));
      auto running = runner.run(RunRequest(std::move(positional), std::nullopt, std::vector<std::string>{"z"})).task();
      auto result = co_await std::move(running);
      EXPECT_EQ(failure(result), "<outputs>");
      if (result) EXPECT_EQ(values(result->at(0)), (std::vector<uint8_t>{3, 4, 5, 6}));
      std::vector<RtBuffer> unknown;
      unknown.push_back(bytes({1, 2, 3, 4}));
      auto refused = runner.run(RunRequest(std::move(unknown), std::nullopt, std::vector<std::string>{"v"})).task();
      EXPECT_EQ(failure(co_await std::move(refused)), "failed to find tensor with name v in the given model");
      std::vector<RtBuffer> by_name;
      by_name.push_back(bytes({1, 2, 3, 4}));
      auto every = runner.run(RunRequest(std::move(by_name), std::vector<std::string>{"x"}, std::nullopt)).task();
      auto outputs = co_await std::move(every);
      EXPECT_EQ(failure(outputs), "<outputs>");
      if (outputs) {
        EXPECT_EQ(outputs->size(), 2U);
        EXPECT_EQ(values(outputs->at(0)), (std::vector<uint8_t>{2, 3, 4, 5}));
      }
    }
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, FailedInferencesReachTheirCallers) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    RunnerConfig config;
    config.runtime = rt;
    auto registering = register_models(config, sources(model("add_one"), model("fail"), model("panic")));
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    const SessionHandles handles = registered->handles;
    // Three runners over one session, by model index.
    Runner failing = Runner::make(Session{registered->runtime, registered->input, registered->output,
                                          std::move(registered->output_receiver), handles, registered->id},
                                  1);
    auto first = failing.run(inputs({1, 2, 3, 4})).task();
    EXPECT_EQ(failure(co_await std::move(first)), "runtime error: All NPU device is busy: npu0pe0");
    auto second = failing.run(inputs({1, 2, 3, 4})).task();
    EXPECT_EQ(failure(co_await std::move(second)), "runtime error: All NPU device is busy: npu0pe0");
    EXPECT_TRUE(co_await failing.close());

    auto again = session(rt, "panic");
    const Runner stopping = Runner::make(co_await std::move(again), 0);
    auto third = stopping.run(inputs({1, 2, 3, 4})).task();
    EXPECT_EQ(failure(co_await std::move(third)), "runtime error: Fatal error: the host model stopped");
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, ClosedSessionsRefuseCalls) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "add_one");
    const Runner runner = Runner::make(co_await std::move(registered), 0);
    EXPECT_TRUE(co_await runner.close());
    auto running = runner.run(inputs({1, 2, 3, 4})).task();
    EXPECT_EQ(failure(co_await std::move(running)), "session has been already terminated");
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, AbandonedCallsLeaveTheRunnerWorking) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "gate");
    const Runner runner = Runner::make(co_await std::move(registered), 0);
    auto abandoned = base::async::spawn(runner.run(inputs({1, 1, 1, 1})).task());
    auto waiting = base::async::spawn_blocking([&] { loader_->gate().await_waiting(1); });
    co_await std::move(waiting);
    abandoned.abort();
    auto joined = co_await abandoned.join();
    EXPECT_FALSE(joined.has_value());
    // Its outputs arrive after it is gone and are dropped; the next call gets its own.
    loader_->gate().open();
    auto running = runner.run(inputs({5, 6, 7, 8})).task();
    auto result = co_await std::move(running);
    RT_CO_ASSERT(result);
    EXPECT_EQ(values((*result)[0]), (std::vector<uint8_t>{6, 7, 8, 9}));
    EXPECT_TRUE(co_await rt.close());
  }());
}

// A model that awaits runs on the calling task: a call from a plain thread's block_on runs
// there, not on a thread of the driver.
TEST_F(RuntimeTest, AwaitingModelsRunOnTheCallersThread) {
  loader_->gate().open();
  std::optional<Runtime> rt;
  std::optional<Runner> runner;
  in_task([&]() -> Task<void> {
    rt = runtime();
    auto registered = session(*rt, "lane");
    runner = Runner::make(co_await std::move(registered), 0);
  }());
  std::thread::id caller;
  std::optional<base::Result<Outputs, RuntimeCoreError>> result;
  std::thread([&] {
    caller = std::this_thread::get_id();
    result = base::async::block_on(base::async::shared_runtime(), runner->run(inputs({1, 2, 3, 4})));
  }).join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(values((**result)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(loader_->threads().threads(), std::vector<std::thread::id>{caller});
  EXPECT_TRUE(in_task(rt->close()));
}

// Calls that run on their callers' tasks still take the session's worker slots: with one
// worker the second call waits for the first, a close waits for both and releases the model,
// and later calls are refused.
TEST_F(RuntimeTest, AwaitingModelsShareTheSessionsSlots) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "lane", 1);
    const Runner runner = Runner::make(co_await std::move(registered), 0);
    auto first = base::async::spawn(runner.run(inputs({1, 1, 1, 1})).task());
    auto waiting = base::async::spawn_blocking([&] { loader_->gate().await_waiting(1); });
    co_await std::move(waiting);
    auto second = base::async::spawn(runner.run(inputs({5, 6, 7, 8})).task());
    // The second call's task must be waiting for the slot before the close is sent: a call
    // whose task first runs after the close is refused, as it should be.
    co_await base::async::sleep_for(std::chrono::milliseconds(250));
    auto closing = base::async::spawn(runner.close());
    co_await base::async::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(loader_->threads().threads().size(), 1U);
    EXPECT_FALSE(closing.is_finished());
    loader_->gate().open();
    auto first_done = co_await first.join();
    auto second_done = co_await second.join();
    RT_CO_ASSERT(first_done && *first_done && second_done && *second_done);
    EXPECT_EQ(values((**first_done)[0]), (std::vector<uint8_t>{2, 2, 2, 2}));
    EXPECT_EQ(values((**second_done)[0]), (std::vector<uint8_t>{6, 7, 8, 9}));
    auto closed = co_await closing.join();
    EXPECT_TRUE(closed && *closed);
    // The stopped session has let its model go, though the runner still holds the session.
    EXPECT_EQ(loader_->threads().live_models.load(), 0);
    auto late = runner.run(inputs({1, 2, 3, 4})).task();
    EXPECT_EQ(failure(co_await std::move(late)), "session has been already terminated");
    EXPECT_TRUE(co_await rt.close());
  }());
}

// The outcome of a call started on the calling thread when it finished there; none when it
// was left to its task.
std::optional<base::Result<Outputs, RuntimeCoreError>> done_at_once(
    Started<base::Result<Outputs, RuntimeCoreError>> call) {
  if (!call.finished()) return std::nullopt;
  return std::move(call).value();
}

// A host model of the lane runs on a plain thread without any task, holding a worker slot; a
// model that awaits, a busy slot or a stopped session leave the call to its task, which makes
// it from the same inputs.
TEST_F(RuntimeTest, HostModelsRunOnTheCallingThreadWithoutATask) {
  std::optional<Runtime> rt;
  std::optional<Runner> now;
  std::optional<Runner> lane;
  in_task([&]() -> Task<void> {
    rt = runtime();
    auto at_once = session(*rt, "now", 1);
    now = Runner::make(co_await std::move(at_once), 0);
    auto awaiting = session(*rt, "lane");
    lane = Runner::make(co_await std::move(awaiting), 0);
  }());
  EXPECT_FALSE(done_at_once(lane->run(inputs({1, 2, 3, 4}), RunsOn::CallingThread)));
  EXPECT_FALSE(done_at_once(now->run(inputs({1, 2, 3, 4}), RunsOn::Task))) << "a task's call is its task";

  std::thread::id caller;
  std::optional<base::Result<Outputs, RuntimeCoreError>> result;
  std::thread([&] {
    caller = std::this_thread::get_id();
    result = done_at_once(now->run(inputs({1, 2, 3, 4}), RunsOn::CallingThread));
  }).join();
  ASSERT_TRUE(result && *result);
  EXPECT_EQ(values((**result)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));
  EXPECT_EQ(loader_->threads().threads(), std::vector<std::thread::id>{caller});
  EXPECT_EQ(failure(*done_at_once(now->run(inputs({1, 2, 3}), RunsOn::CallingThread))), "bad input tensor size");
  // Named inputs and outputs alike.
  const auto named = [&](std::string name) {
    std::vector<std::pair<std::string, RtBuffer>> list;
    list.emplace_back(std::move(name), bytes({7, 7, 7, 7}));
    return list;
  };
  EXPECT_FALSE(done_at_once(lane->run(RunRequest::named(named("x"), {"y"}), RunsOn::CallingThread)));
  const std::optional<base::Result<Outputs, RuntimeCoreError>> named_result =
      done_at_once(now->run(RunRequest::named(named("x"), {"y"}), RunsOn::CallingThread));
  ASSERT_TRUE(named_result && *named_result);
  EXPECT_EQ(values((**named_result)[0]), (std::vector<uint8_t>{8, 8, 8, 8}));
  EXPECT_EQ(failure(*done_at_once(now->run(RunRequest::named(named("w"), {"y"}), RunsOn::CallingThread))),
            failure(in_task(now->run(RunRequest::named(named("w"), {"y"})).task())));

  // The one worker slot is held by a call that awaits the gate.
  auto waiting = base::async::spawn(tasks_, now->run(inputs({5, 6, 7, 8})).task());
  loader_->gate().await_waiting(1);
  Started<base::Result<Outputs, RuntimeCoreError>> left = now->run(inputs({1, 2, 3, 4}), RunsOn::CallingThread);
  EXPECT_FALSE(left.finished());
  loader_->gate().open();
  const auto awaited = in_task(waiting.join());
  ASSERT_TRUE(awaited && *awaited);
  EXPECT_EQ(values((**awaited)[0]), (std::vector<uint8_t>{6, 7, 8, 9}));
  const auto made_later = in_task(std::move(left).task());
  ASSERT_TRUE(made_later);
  EXPECT_EQ(values((*made_later)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));

  EXPECT_TRUE(in_task(now->close()));
  Started<base::Result<Outputs, RuntimeCoreError>> refused = now->run(inputs({1, 2, 3, 4}), RunsOn::CallingThread);
  EXPECT_FALSE(refused.finished());
  EXPECT_EQ(failure(in_task(std::move(refused).task())), "session has been already terminated");
  EXPECT_TRUE(in_task(rt->close()));
}

// A call refused in its turn (inputs of the wrong size or count) lets the slot go as a run
// does: it serves the calls that blocking callers queued while it held the slot, who found the
// slot taken and left the serving to it. Here the queued call is made while the test holds the
// one slot, which it then lets go without serving, as such a caller sees it.
TEST_F(RuntimeTest, ACallRefusedInItsTurnServesTheCallsQueuedMeanwhile) {
  loader_->gate().open();
  std::optional<Runtime> rt;
  std::shared_ptr<const SessionLane> lane;
  const Runner now = in_task([&]() -> Task<Runner> {
    rt = runtime();
    auto registering = session(*rt, "now", 1);
    Session registered = co_await std::move(registering);
    lane = registered.handles.lane;
    co_return Runner::make(std::move(registered), 0);
  }());
  const std::vector<std::function<RunRequest()>> refused{[] { return RunRequest(inputs({1, 2, 3})); },
                                                         [] { return RunRequest::named({}, {"y"}); }};
  for (const auto& make : refused) {
    std::optional<base::async::Permits> held = lane->slots().try_acquire(1);
    ASSERT_TRUE(held);
    auto queued = std::async(std::launch::async, [&] {
      return base::async::block_on(base::async::shared_runtime(),
                                   now.run(inputs({4, 5, 6, 7}), RunsOn::CallingThread));
    });
    while (lane->queue().looks_empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    held.reset();
    const std::optional<base::Result<Outputs, RuntimeCoreError>> answer =
        done_at_once(now.run(make(), RunsOn::CallingThread));
    ASSERT_TRUE(answer);
    EXPECT_EQ(failure(*answer), "bad input tensor size");
    const bool served = queued.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(served) << "the queued call was left waiting";
    // A good call serves a call left waiting, so that the test ends either way.
    if (!served) (void)done_at_once(now.run(inputs({0, 0, 0, 0}), RunsOn::CallingThread));
    const base::Result<Outputs, RuntimeCoreError> outputs = queued.get();
    ASSERT_TRUE(outputs);
    EXPECT_EQ(values((*outputs)[0]), (std::vector<uint8_t>{5, 6, 7, 8}));
  }
  EXPECT_TRUE(in_task(now.close()));
  EXPECT_TRUE(in_task(rt->close()));
}

// run_now runs a host call with a free worker slot on the calling thread; a model that awaits
// or a busy slot leave the request as it was, for run to make from the same inputs.
TEST_F(RuntimeTest, RunNowRunsOnlyWhatCanRunAtOnceAndLeavesTheRestUntouched) {
  std::optional<Runtime> rt;
  std::optional<Runner> now;
  std::optional<Runner> lane;
  in_task([&]() -> Task<void> {
    rt = runtime();
    auto at_once = session(*rt, "now", 1);
    now = Runner::make(co_await std::move(at_once), 0);
    auto awaiting = session(*rt, "lane");
    lane = Runner::make(co_await std::move(awaiting), 0);
  }());
  RunRequest free = inputs({1, 2, 3, 4});
  const std::optional<base::Result<Outputs, RuntimeCoreError>> ran = now->run_now(free);
  ASSERT_TRUE(ran && *ran);
  EXPECT_EQ(values((**ran)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));

  RunRequest awaiting = inputs({4, 4, 4, 4});
  EXPECT_FALSE(lane->run_now(awaiting));
  // The one worker slot is held by a call that awaits the gate.
  auto holding = base::async::spawn(tasks_, now->run(inputs({5, 6, 7, 8})).task());
  loader_->gate().await_waiting(1);
  RunRequest busy = inputs({9, 8, 7, 6});
  EXPECT_FALSE(now->run_now(busy));
  loader_->gate().open();
  const auto held = in_task(holding.join());
  ASSERT_TRUE(held && *held);
  const auto from_lane = in_task(lane->run(std::move(awaiting)).task());
  ASSERT_TRUE(from_lane);
  EXPECT_EQ(values((*from_lane)[0]), (std::vector<uint8_t>{5, 5, 5, 5}));
  const auto made_later = in_task(now->run(std::move(busy)).task());
  ASSERT_TRUE(made_later);
  EXPECT_EQ(values((*made_later)[0]), (std::vector<uint8_t>{10, 9, 8, 7}));
  EXPECT_TRUE(in_task(now->close()));
  EXPECT_TRUE(in_task(rt->close()));
}

// A host model's calls run side by side up to the session's worker count: while calls that
// await the gate hold two of three slots, a call on the calling thread still finishes at once;
// with all three held, it is left to its task.
TEST_F(RuntimeTest, HostCallsRunSideBySideUpToTheWorkerCount) {
  std::optional<Runtime> rt;
  const Runner now = in_task([&]() -> Task<Runner> {
    rt = runtime();
    auto registered = session(*rt, "now", 3);
    co_return Runner::make(co_await std::move(registered), 0);
  }());
  std::vector<base::async::JoinHandle<base::Result<Outputs, RuntimeCoreError>>> gated;
  for (uint8_t first = 10; first < 12; ++first) {
    gated.push_back(base::async::spawn(tasks_, now.run(inputs({first, 0, 0, 0})).task()));
  }
  loader_->gate().await_waiting(2);
  const std::optional<base::Result<Outputs, RuntimeCoreError>> beside =
      done_at_once(now.run(inputs({1, 2, 3, 4}), RunsOn::CallingThread));
  ASSERT_TRUE(beside && *beside);
  EXPECT_EQ(values((**beside)[0]), (std::vector<uint8_t>{2, 3, 4, 5}));

  gated.push_back(base::async::spawn(tasks_, now.run(inputs({12, 0, 0, 0})).task()));
  loader_->gate().await_waiting(3);
  Started<base::Result<Outputs, RuntimeCoreError>> left = now.run(inputs({7, 7, 7, 7}), RunsOn::CallingThread);
  EXPECT_FALSE(left.finished());
  loader_->gate().open();
  for (uint8_t k = 0; k < gated.size(); ++k) {
    const auto done = in_task(gated[k].join());
    ASSERT_TRUE(done && *done);
    EXPECT_EQ(values((**done)[0]), (std::vector<uint8_t>{uint8_t(11 + k), 1, 1, 1}));
  }
  const auto made_later = in_task(std::move(left).task());
  ASSERT_TRUE(made_later);
  EXPECT_EQ(values((*made_later)[0]), (std::vector<uint8_t>{8, 8, 8, 8}));
  EXPECT_TRUE(in_task(now.close()));
  EXPECT_TRUE(in_task(rt->close()));
}

// Blocking callers of a busy session of one worker wait in its lane's queue and are served by
// whoever holds the slot: by another blocking caller, or by the driver's thread of a request
// of the session's other model, whose failures reach only its own callers. Every caller gets
// the outputs of its own inputs, and the session closes in time, its models released.
TEST_F(RuntimeTest, BlockingCallersOfABusySessionGetTheirOwnOutputs) {
  loader_->gate().open();
  std::optional<Runtime> rt;
  std::optional<Runner> now;
  std::optional<Runner> failing;
  in_task([&]() -> Task<void> {
    rt = runtime();
    RunnerConfig config;
    config.runtime = *rt;
    auto registering = register_models(config, sources(model("now"), model("fail")));
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    // The lane's runner gets no output events: the session's go to the other runner.
    auto [idle_sender, idle_receiver] = base::async::channel<OutputEvent>(1);
    now = Runner::make(Session{registered->runtime, registered->input, registered->output, std::move(idle_receiver),
                               registered->handles, registered->id},
                       0);
    failing = Runner::make(std::move(*registered), 1);
  }());
  constexpr int kThreads = 8;
  constexpr int kCalls = 60;
  std::vector<std::vector<std::string>> wrong(kThreads);
  std::vector<std::thread> callers;
  for (int t = 0; t < kThreads; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const auto first = static_cast<uint8_t>(t * kCalls + i);
        if (t % 4 == 3 && i % 3 == 0) {
          auto refused = base::async::block_on(base::async::shared_runtime(), failing->run(inputs({first, 0, 0, 0})));
          if (failure(refused) != "runtime error: All NPU device is busy: npu0pe0")
            wrong[t].push_back(failure(refused));
          continue;
        }
        auto result = base::async::block_on(
            base::async::shared_runtime(), now->run(inputs({first, uint8_t(t), uint8_t(i), 9}), RunsOn::CallingThread));
        const std::vector<uint8_t> expected{uint8_t(first + 1), uint8_t(t + 1), uint8_t(i + 1), 10};
        if (!result) {
          wrong[t].push_back(failure(result));
        } else if (result->size() != 1 || values((*result)[0]) != expected) {
          wrong[t].push_back(fmt::format("call {} got other outputs", i));
        }
      }
    });
  }
  for (std::thread& caller : callers) caller.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(wrong[t], std::vector<std::string>{}) << "thread " << t;
  EXPECT_TRUE(in_task(now->close()));
  EXPECT_EQ(loader_->threads().live_models.load(), 0);
  EXPECT_EQ(failure(base::async::block_on(base::async::shared_runtime(),
                                          now->run(inputs({1, 2, 3, 4}), RunsOn::CallingThread))),
            "session has been already terminated");
  EXPECT_TRUE(in_task(rt->close()));
}

}  // namespace
}  // namespace rt_core::test
