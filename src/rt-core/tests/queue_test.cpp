// Submitters and queue receivers against the host models.
#include "rt-core/queue.h"

#include <chrono>
#include <map>
#include <optional>

#include "base/async/timeout.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

using Received = base::Result<std::optional<Completion>, FailedRequest>;

TEST_F(RuntimeTest, CompletedRequestsComeBackWithTheirTags) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "add_one", 3);
    auto [submitter, receiver] = make_queue(co_await std::move(registered), 0);
    const std::map<uint64_t, uint8_t> requests = {{7, 10}, {3, 20}, {11, 30}};
    for (const auto& [tag, first] : requests) {
      auto submitting = submitter.submit(inputs({first, 0, 0, 0}), tag);
      auto submitted = co_await std::move(submitting);
      EXPECT_TRUE(submitted.has_value());
    }
    EXPECT_TRUE(co_await submitter.close());
    std::map<uint64_t, uint8_t> received;
    for (std::size_t i = 0; i < requests.size(); ++i) {
      auto receiving = receiver.recv();
      Received next = co_await std::move(receiving);
      RT_CO_ASSERT(next && *next);
      received[(*next)->tag] = static_cast<uint8_t>((*next)->outputs.at(0).data()[0] - 1);
    }
    EXPECT_EQ(received, requests);
    // The session has ended: the end of the queue.
    auto receiving = receiver.recv();
    Received end = co_await std::move(receiving);
    EXPECT_TRUE(end && !*end);
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, AClosedRuntimeEndsTheQueueOfAnOpenSubmitter) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "add_one");
    auto [submitter, receiver] = make_queue(co_await std::move(registered), 0);
    auto submitting = submitter.submit(inputs({1, 2, 3, 4}), 5);
    EXPECT_TRUE((co_await std::move(submitting)).has_value());
    // The runtime's close stops the session; the submitter, never closed, still holds its end.
    EXPECT_TRUE(co_await rt.close());
    auto late = submitter.submit(inputs({1, 2, 3, 4}), 6);
    auto late_result = co_await std::move(late);
    EXPECT_EQ(late_result ? "<submitted>" : text(late_result.error()), "session has been already terminated");
    // What the session finished comes first, then the end of the queue (a bound in place of a
    // wait that would never end).
    auto receiving = base::async::with_timeout(receiver.recv(), std::chrono::seconds(5));
    std::optional<Received> done = co_await std::move(receiving);
    RT_CO_ASSERT(done && *done && **done);
    EXPECT_EQ((**done)->tag, 5u);
    auto ending = base::async::with_timeout(receiver.recv(), std::chrono::seconds(5));
    std::optional<Received> end = co_await std::move(ending);
    RT_CO_ASSERT(end);
    EXPECT_TRUE(*end && !**end);
  }());
}

TEST_F(RuntimeTest, ClosingTheReceiverStopsASessionWhoseOutputsWereNotTaken) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    RunnerConfig config;
    config.runtime = rt;
    config.settings.output_queue_size = 1;
    auto registering = register_models(config, sources(model("add_one")));
    auto registered = co_await std::move(registering);
    RT_CO_ASSERT(registered);
    auto [submitter, receiver] = make_queue(std::move(*registered), 0);
    for (uint64_t tag = 0; tag < 4; ++tag) {
      auto submitting = submitter.submit(inputs({1, 2, 3, 4}), tag);
      EXPECT_TRUE((co_await std::move(submitting)).has_value());
    }
    // The first request's outputs fill the output queue and the next request waits to hand its
    // outputs over: the receiver's close does not wait for outputs nobody will take.
    auto first = receiver.recv();
    Received taken = co_await std::move(first);
    RT_CO_ASSERT(taken && *taken);
    EXPECT_TRUE(co_await receiver.close());
    // What was buffered is still there, then the end.
    for (;;) {
      auto receiving = base::async::with_timeout(receiver.recv(), std::chrono::seconds(5));
      std::optional<Received> next = co_await std::move(receiving);
      RT_CO_ASSERT(next && *next);
      if (!**next) break;
    }
    EXPECT_TRUE(co_await submitter.close());
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, QueueFailuresAndRefusals) {
  EventCapture capture;
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    auto registered = session(rt, "fail");
    auto [submitter, receiver] = make_queue(co_await std::move(registered), 0);
    // The model takes one 4-byte input. A wrong size is logged, beside a wrong count too; a
    // wrong count alone is not.
    const std::vector<std::vector<std::vector<uint8_t>>> refused_inputs = {
        {{1, 2, 3}}, {{1, 2, 3}, {1, 2, 3, 4}}, {{1, 2, 3, 4}, {1, 2, 3}}, {}};
    for (const auto& given : refused_inputs) {
      std::vector<RtBuffer> list;
      for (const std::vector<uint8_t>& values : given) list.push_back(bytes(values));
      auto refusing = submitter.submit(std::move(list), 1);
      auto refused = co_await std::move(refusing);
      EXPECT_EQ(refused ? "<submitted>" : fmt::format("{}", refused.error()), "bad input tensor size")
          << given.size() << " inputs";
    }

    auto submitting = submitter.submit(inputs({1, 2, 3, 4}), 42);
    EXPECT_TRUE((co_await std::move(submitting)).has_value());
    auto receiving = receiver.recv();
    Received failed = co_await std::move(receiving);
    RT_CO_ASSERT(!failed);
    EXPECT_EQ(failed.error().tag, 42u);
    EXPECT_EQ(fmt::format("{}", failed.error().error), "runtime error: All NPU device is busy: npu0pe0");

    // Closing the receiver ends the session; later submits are refused.
    EXPECT_TRUE(co_await receiver.close());
    auto late = submitter.submit(inputs({1, 2, 3, 4}), 43);
    auto late_result = co_await std::move(late);
    EXPECT_EQ(late_result ? "<submitted>" : fmt::format("{}", late_result.error()),
              "session has been already terminated");
    EXPECT_TRUE(co_await rt.close());
  }());
  const std::string logged =
      "INFO velmora_rt_core::session::submitter: buffer len is: 3, and tensor meta buffer size is: 4";
  EXPECT_EQ(capture.lines_with("buffer len"), (std::vector<std::string>{logged, logged}));
}

}  // namespace
}  // namespace rt_core::test
