/*
 * Sends messages to an emulated card and pairs each reply record with its message by number. send
 * wraps exchange as a deferred op; exchange starts write_in_turn, which writes one message at a
 * time and registers a waiter under its number. If a reply is wanted, exchange then makes sure
 * that a single read_records loop is running and awaits its waiter. The coroutines share
 * next_number_, waiters_ and the writing_ and reading_ flags, and each holds a shared pointer that
 * keeps the object alive.
 */
#include "hal2/io/message_replies.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <cstring>
#include <optional>
#include <utility>

#include "base/async/fork_executor.h"
#include "base/event.h"
#include "base/panic.h"
#include "hal2/io/device_file_driver.h"
#include "hal2/io/submission.h"
#include "hal2/physical/driver_interface.h"

namespace hal2 {

namespace {

using base::async::Task;

constexpr const char* kMessageRepliesTarget = "velmora_hal::driver";
// Two u32 fields; must stay equal to the size of the array that read_records copies into.
constexpr size_t kRecordSize = 8;

// The result of the ops of a batch: the last op's, or the first failure.
Task<OpResult> run_all(OpBatch batch) {
  // The batch needs at least one op, since the last result is dereferenced at the end. A message
  // split into several writes yields only the last piece's result.
  Submission submission = Submission::submit(std::move(batch));
  std::optional<OpResult> last;
  while (std::optional<OpResult> result = co_await submission.next()) {
    if (!*result) co_return std::move(*result);
    last = std::move(result);
  }
  co_return std::move(*last);
}

// The error every awaited reply gets when the records cannot be read.
base::IoError read_failure(const HalError& error) {
  if (const auto* failed = std::get_if<hal_error::Buf>(&error)) return failed->error;
  return base::IoError(base::IoErrorKind::Other, fmt::format("{}", error));
}

}  // namespace

base::Result<std::shared_ptr<MessageReplies>, HalError> MessageReplies::open(const DeviceFile& ipc,
                                                                             DeviceFile records) {
  // The number comes back as the ioctl's return value. It must be fetched before this object's
  // first message is written, or the count starts off by the messages already sent.
  const base::Result<long, int> next = ipc.ioctl(driver_interface::kNextMessageNumber, nullptr);
  if (!next) return base::unexpected(HalError(hal_error::Errno{next.error()}));
  return std::make_shared<MessageReplies>(std::move(records), static_cast<uint32_t>(*next));
}

MessageReplies::MessageReplies(DeviceFile records, uint32_t next_number)
    : records_(std::move(records)), next_number_(next_number) {}

OpBatch MessageReplies::send(std::shared_ptr<MessageReplies> replies, const DeviceFile& ipc, IoBuffer message,
                             bool reply) {
  OpBatch write = DeviceFileDriver::write_at(ipc, std::move(message), 0);
  return OpBatch(DeferredOp{0, exchange(std::move(replies), std::move(write), reply)});
}

Task<OpResult> MessageReplies::exchange(std::shared_ptr<MessageReplies> self, OpBatch write, bool reply) {
  auto [out, in] = base::async::oneshot<Written>();
  const boost::asio::any_io_executor executor = co_await boost::asio::this_coro::executor;
  // The write runs as a coroutine of its own, so that cancelling this one does not stop it halfway
  // and leave the message count in doubt.
  boost::asio::co_spawn(base::async::fork_executor(executor),
                        write_in_turn(self, std::move(write), reply, std::move(out)), boost::asio::detached);
  base::Result<Written, base::async::RecvError> written = co_await in.recv();
  if (!written) base::panic("the write of a message ended without its result");
  // A failed write returns here before the answer is awaited: its waiter is already erased, and
  // receiving from it would end in the panic below.
  if (!written->result || !written->answer) co_return std::move(written->result);
  // The awaited reply is given up on every way out, a cancelled execution among them.
  struct Forget {
    MessageReplies* replies;
    uint32_t number;
    // Erasing a number that the reader has already removed does nothing, so the guard fits the
    // answered case too.
    ~Forget() { replies->waiters_.erase(number); }
  } forget{self.get(), written->number};
  // Starts a reader only if none is running. The waiter was registered before the write, so a new
  // reader finds it and does not stop at once.
  if (!std::exchange(self->reading_, true)) {
    boost::asio::co_spawn(base::async::fork_executor(executor), read_records(self), boost::asio::detached);
  }
  base::Result<Reply, base::async::RecvError> answered = co_await written->answer->recv();
  if (!answered) base::panic("the reply of a message was dropped unanswered");
  if (answered->failure) co_return base::unexpected(HalError(std::move(*answered->failure)));
  // A status other than success becomes the op's error; otherwise the caller gets the result of
  // the write.
  VL_CO_TRY(check_native_status(answered->status));
  co_return std::move(written->result);
}

Task<void> MessageReplies::write_in_turn(std::shared_ptr<MessageReplies> self, OpBatch write, bool reply,
                                         base::async::OneshotSender<Written> out) {
  while (self->writing_) co_await self->written_.wait();
  self->writing_ = true;
  struct Turn {
    MessageReplies* replies;
    // Passes the turn on at every exit, including the one for a sender that has gone. Without it
    // the messages behind would wait forever.
    ~Turn() {
      replies->writing_ = false;
      replies->written_.notify_one();
    }
  } turn{self.get()};
  // Nobody waits any more: the message is not sent.
  if (out.is_closed()) co_return;
  const uint32_t number = self->next_number_;
  std::optional<base::async::OneshotReceiver<Reply>> answer;
  if (reply) {
    auto [sender, receiver] = base::async::oneshot<Reply>();
    // Registered before the write because a reader may already be running, and the record could
    // arrive before this coroutine resumes.
    self->waiters_.insert_or_assign(number, std::move(sender));
    answer.emplace(std::move(receiver));
  }
  OpResult result = co_await run_all(std::move(write));
  if (result) {
    // A failed write does not use up its number. With next number 7, a written message takes 7 and
    // the next gets 8; if that write fails, the message after it gets 8 again.
    ++self->next_number_;
  } else {
    self->waiters_.erase(number);
  }
  // If the sender left during the write, its Forget guard never came into being, so the waiter is
  // removed here.
  if (!std::move(out).send(Written{std::move(result), number, std::move(answer)})) self->waiters_.erase(number);
}

Task<void> MessageReplies::read_records(std::shared_ptr<MessageReplies> self) {
  while (!self->waiters_.empty()) {
    OpResult record = co_await run_all(DeviceFileDriver::read_at(self->records_, IoBuffer::zeroed(kRecordSize), 0));
    if (!record) {
      const base::IoError error = read_failure(record.error());
      // The map is emptied first and every waiter gets the same failure. A later message that
      // wants a reply starts a new reader.
      for (auto& waiting : std::exchange(self->waiters_, {})) (void)std::move(waiting.second).send(Reply{0, error});
      break;
    }
    uint32_t fields[2];
    // The first field is the status, the second the message number: {0, 5} completes message 5
    // with status 0, even if message 4 is still waiting.
    std::memcpy(fields, record->segments()[0].iov_base, sizeof fields);
    const auto found = self->waiters_.find(fields[1]);
    if (found == self->waiters_.end()) {
      // A message of an earlier session of the device, or one whose sender stopped waiting.
      VL_DEBUG(kMessageRepliesTarget, "reply to message {} that nobody awaits (status {})", fields[1], fields[0]);
      continue;
    }
    (void)std::move(found->second).send(Reply{fields[0], std::nullopt});
    self->waiters_.erase(found);
  }
  // Nothing suspends between the loop's last look at the waiters and this line, so a waiter is not
  // added in between and left without a reader.
  self->reading_ = false;
}

}  // namespace hal2
