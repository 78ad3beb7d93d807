// The runner and the queue receiver against a hand-driven session: the test plays the driver,
// so that it can split a request's outputs over several events and answer out of order.
#include "base/async/task.h"
#include "rt-core/queue.h"
#include "rt-core/runner.h"
#include "runtime_support.h"

namespace rt_core::test {
namespace {

// A session of one model with one four-byte input, whose driver side the test holds.
struct HandDriven {
  Session session;
  base::async::Receiver<SessionRequest> requests;
  base::async::Receiver<uint8_t> commands;
  std::shared_ptr<base::async::Notify> stopped;
};

HandDriven hand_driven(const Runtime& runtime) {
  auto [input, requests] = base::async::channel<SessionRequest>(16);
  auto [output, output_receiver] = base::async::channel<OutputEvent>(16);
  auto [commands, command_receiver] = base::async::channel<uint8_t>(1);
  auto stopped = std::make_shared<base::async::Notify>();
  auto io = std::make_shared<const rt_common::ModelIoMetadata>(rt_common::ModelIoMetadata::from_tensors(
      {testing::host_models_detail::u8_tensor("x", {4})}, {testing::host_models_detail::u8_tensor("y", {1})}));
  std::vector<ModelDescription> models{ModelDescription{{InputSlot{4, 0}}, io}};
  SessionHandles handles{std::move(commands), stopped,
                         std::make_shared<const std::vector<ModelDescription>>(std::move(models)), nullptr};
  return HandDriven{Session{runtime, std::move(input), std::move(output), std::move(output_receiver),
                            std::move(handles), SessionId::make()},
                    std::move(requests), std::move(command_receiver), std::move(stopped)};
}

Outputs one(uint8_t value) {
  Outputs outputs;
  outputs.push_back(RtBuffer::copy_from_slice(std::vector<uint8_t>{value}));
  return outputs;
}

Task<void> answer(SessionRequest& request, uint8_t value, bool more) {
  auto sending = request.output.send(OutputEvent{request.context.clone(), one(value), more});
  (void)co_await std::move(sending);
}

TEST_F(RuntimeTest, RunnerCollectsEventsByTag) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    HandDriven driven = hand_driven(rt);
    const Runner runner = Runner::make(std::move(driven.session), 0);
    auto first = base::async::spawn(runner.run(inputs({1, 2, 3, 4})).task());
    auto second = base::async::spawn(runner.run(inputs({5, 6, 7, 8})).task());
    std::optional<SessionRequest> a = co_await driven.requests.recv();
    std::optional<SessionRequest> b = co_await driven.requests.recv();
    RT_CO_ASSERT(a && b);
    // The calls run as tasks of their own: either may come first. `a` is the first call's.
    if (a->inputs.at(0).buffer.data()[0] != 1) std::swap(a, b);
    // Tags count from 0, written as eight little-endian bytes.
    const SessionRequest& tagged_zero = rt_common::context_tag(a->context) == 0 ? *a : *b;
    const std::vector<uint8_t> zero_context(tagged_zero.context.data(),
                                            tagged_zero.context.data() + tagged_zero.context.size());
    EXPECT_EQ(zero_context, std::vector<uint8_t>(8, 0));
    EXPECT_EQ(rt_common::context_tag(a->context) + rt_common::context_tag(b->context), 1u);
    // Events interleaved, the second request finished first; three events for the first.
    co_await answer(*a, 10, true);
    co_await answer(*b, 20, false);
    co_await answer(*a, 11, true);
    co_await answer(*a, 12, false);
    auto first_outputs = co_await first.join();
    auto second_outputs = co_await second.join();
    RT_CO_ASSERT(first_outputs && *first_outputs && second_outputs && *second_outputs);
    std::vector<uint8_t> collected;
    for (const RtBuffer& output : **first_outputs) collected.push_back(output.data()[0]);
    EXPECT_EQ(collected, (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ((**second_outputs).size(), 1u);
    EXPECT_EQ((**second_outputs)[0].data()[0], 20);
    // Events of a tag nobody waits for are dropped.
    co_await answer(*a, 13, false);

    // Closing sends the close command; the driver's confirmation ends the wait.
    auto closing = base::async::spawn(runner.close());
    EXPECT_EQ(co_await driven.commands.recv(), std::optional<uint8_t>(kCloseCommand));
    driven.stopped->notify_waiters();
    auto closed = co_await closing.join();
    EXPECT_TRUE(closed && *closed);
    EXPECT_TRUE(co_await rt.close());
  }());
}

TEST_F(RuntimeTest, ReceiverJoinsTheEventsOfARequest) {
  in_task([&]() -> Task<void> {
    const Runtime rt = runtime();
    HandDriven driven = hand_driven(rt);
    auto [submitter, receiver] = make_queue(std::move(driven.session), 0);
    for (uint64_t tag : {5u, 6u}) {
      auto submitting = submitter.submit(inputs({1, 2, 3, 4}), tag);
      EXPECT_TRUE((co_await std::move(submitting)).has_value());
    }
    std::optional<SessionRequest> five = co_await driven.requests.recv();
    std::optional<SessionRequest> six = co_await driven.requests.recv();
    RT_CO_ASSERT(five && six);
    co_await answer(*five, 50, true);
    co_await answer(*six, 60, false);
    co_await answer(*five, 51, false);
    auto first_receive = receiver.recv();
    auto first = co_await std::move(first_receive);
    auto second_receive = receiver.recv();
    auto second = co_await std::move(second_receive);
    RT_CO_ASSERT(first && *first && second && *second);
    EXPECT_EQ((*first)->tag, 6u);
    EXPECT_EQ((*second)->tag, 5u);
    RT_CO_ASSERT((*second)->outputs.size() == 2);
    EXPECT_EQ((*second)->outputs[0].data()[0], 50);
    EXPECT_EQ((*second)->outputs[1].data()[0], 51);
    EXPECT_TRUE(co_await rt.close());
  }());
}

}  // namespace
}  // namespace rt_core::test
