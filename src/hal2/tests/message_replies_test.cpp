// Replies of an emulated card matched to their messages by number: a card played by a thread
// on two FIFOs answers out of order, and every reply reaches its own message and no other.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <chrono>
#include <future>
#include <map>
#include <thread>

#include "hal2/io/message_replies.h"
#include "io_support.h"

namespace hal2::test {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kFirstNumber = 7;

// The outcome of the batch's one op, sent to `out`.
Task<void> deliver(OpBatch batch, base::async::OneshotSender<std::string> out) {
  std::vector<OpResult> results = co_await run_batch(std::move(batch));
  std::string text = results.size() != 1 ? fmt::format("{} results", results.size())
                     : results[0]        ? "ok"
                                         : fmt::format("{}", results[0].error());
  (void)std::move(out).send(std::move(text));
}

// Sends the one-letter messages side by side; their outcomes in the order they came, each
// after its letter. `seen` is set once C has its outcome.
Task<std::vector<std::string>> send_side_by_side(std::shared_ptr<MessageReplies> replies, const DeviceFile& ipc,
                                                 std::promise<void>& seen) {
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  std::map<char, base::async::OneshotReceiver<std::string>> outcomes;
  for (const char letter : {'A', 'B', 'C'}) {
    auto [out, in] = base::async::oneshot<std::string>();
    outcomes.emplace(letter, std::move(in));
    OpBatch batch = MessageReplies::send(replies, ipc, IoBuffer::from_bytes(bytes_of(std::string(1, letter))),
                                         /*reply=*/letter != 'B');
    boost::asio::co_spawn(executor, deliver(std::move(batch), std::move(out)), boost::asio::detached);
  }
  std::vector<std::string> log;
  for (const char letter : {'B', 'C', 'A'}) {
    base::Result<std::string, base::async::RecvError> outcome = co_await outcomes.at(letter).recv();
    log.push_back(std::string(1, letter) + ": " + (outcome ? *outcome : "dropped"));
    if (letter == 'C') seen.set_value();
  }
  co_return log;
}

TEST(MessageReplies, EachReplyCompletesItsOwnMessageWhateverTheOrderTheyCome) {
  TempDir dir;
  DeviceFile ipc = open_file(dir.path() / "npu0pe0", false, /*fifo=*/true);
  DeviceFile done = open_file(dir.path() / "npu0pe0.done", false, /*fifo=*/true);
  const int answers = done.fd();
  auto replies = std::make_shared<MessageReplies>(std::move(done), kFirstNumber);
  std::promise<void> seen;
  std::future<void> c_seen = seen.get_future();
  // The card numbers the messages as they arrive, answers C (failing) and a message nobody
  // awaits, and A only once C has been answered.
  std::string arrived;
  std::thread card([&] {
    const int requests = ::open((dir.path() / "npu0pe0").c_str(), O_RDONLY | O_CLOEXEC);
    char letter = 0;
    while (arrived.size() < 3 && ::read(requests, &letter, 1) == 1) arrived += letter;
    ::close(requests);
    const auto number = [&](char of) { return kFirstNumber + static_cast<uint32_t>(arrived.find(of)); };
    const uint32_t early[][2] = {{27, number('C')}, {0, kFirstNumber - 1}};
    EXPECT_EQ(::write(answers, early, sizeof early), static_cast<ssize_t>(sizeof early));
    (void)c_seen.wait_for(10s);
    const uint32_t late[2] = {0, number('A')};
    EXPECT_EQ(::write(answers, late, sizeof late), static_cast<ssize_t>(sizeof late));
  });
  std::unique_ptr<Ring> ring = small_ring();
  const std::vector<std::string> log = ring->run(send_side_by_side(replies, ipc, seen));
  card.join();
  std::sort(arrived.begin(), arrived.end());
  EXPECT_EQ(arrived, "ABC");
  EXPECT_EQ(log, (std::vector<std::string>{"B: ok", "C: Write to DRAM failed", "A: ok"}));
  EXPECT_EQ(replies->awaited(), 0u);
}

}  // namespace
}  // namespace hal2::test
