// The replies of an emulated card, each matched to its own message by number.
//
// The card numbers the messages of a device's IPC FIFO in the order they arrive, whether they
// ask for a reply or not. When the program of a message that asks for one has ended, it writes
// a record (u32 status, u32 message number, little-endian) into the device's ".done" FIFO;
// programs end in any order, and so do their records.
//
// The host writes the messages of a device one at a time, so that the number of each is the
// number the device's first message of the session got plus the count of those written since,
// and hands every record to the message it names. A reply therefore completes its own message
// and no other, and a message never waits for the replies of the messages before it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "base/async/notify.h"
#include "base/async/oneshot.h"
#include "base/async/task.h"
#include "base/io_error.h"
#include "base/result.h"
#include "hal2/hal_error.h"
#include "hal2/io/device_file.h"
#include "hal2/io/op_batch.h"

namespace hal2 {

class MessageReplies {
 public:
  // The replies of the device whose IPC FIFO is `ipc` and whose records come on `records`;
  // its next message number is asked of the emulated driver. Errno when the driver refuses.
  static base::Result<std::shared_ptr<MessageReplies>, HalError> open(const DeviceFile& ipc, DeviceFile records);
  // The same with the next message number given.
  MessageReplies(DeviceFile records, uint32_t next_number);
  MessageReplies(const MessageReplies&) = delete;
  MessageReplies& operator=(const MessageReplies&) = delete;

  // One deferred op that writes `message` into `ipc` at offset 0, after the device's messages
  // before it, and, for a message that asks for a reply, ends when the reply carrying its
  // number has come: a status other than success fails the op with that status. The write is
  // built here and runs when the submission reaches the op.
  static OpBatch send(std::shared_ptr<MessageReplies> replies, const DeviceFile& ipc, IoBuffer message, bool reply);

  // The records FIFO, given up when the device closes; nothing is sent after that.
  DeviceFile release_records() { return std::move(records_); }

  // Messages whose reply is awaited.
  size_t awaited() const noexcept { return waiters_.size(); }

 private:
  // The card's status for the message, or why the records could not be read.
  struct Reply {
    uint32_t status = 0;
    std::optional<base::IoError> failure;
  };

  // A message written, its number and, when it asks for a reply, where the reply comes.
  struct Written {
    OpResult result;
    uint32_t number = 0;
    std::optional<base::async::OneshotReceiver<Reply>> answer;
  };

  static base::async::Task<OpResult> exchange(std::shared_ptr<MessageReplies> self, OpBatch write, bool reply);
  // Writes the message in its turn. Once its turn has come it runs to its end even when the
  // sender stops waiting, since whether it was written decides the number of the next message;
  // a message whose sender is gone before its turn is not written.
  static base::async::Task<void> write_in_turn(std::shared_ptr<MessageReplies> self, OpBatch write, bool reply,
                                               base::async::OneshotSender<Written> out);
  // Reads records while replies are awaited and hands each to the message it names.
  static base::async::Task<void> read_records(std::shared_ptr<MessageReplies> self);

  DeviceFile records_;
  uint32_t next_number_;
  // One message is written at a time.
  bool writing_ = false;
  base::async::Notify written_;
  bool reading_ = false;
  std::map<uint32_t, base::async::OneshotSender<Reply>> waiters_;
};

}  // namespace hal2
