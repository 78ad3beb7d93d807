// The handle of an open device. Every open device is served by a worker thread of its own,
// which runs the device's io_uring ring, opens the device, executes the command batches that
// any thread hands it, and closes the device when the last handle goes. The worker sleeps
// while it has nothing to do: it wakes for a batch sent to it and for completions of the
// ring, so that an idle device costs no processor time.
#pragma once

#include <boost/container/small_vector.hpp>

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/async/channel.h"
#include "base/async/task.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/commands.h"
#include "device-runtime/device_error.h"

namespace device_runtime {

using device_id::DeviceId;

namespace npu_detail {

// A batch for the worker and where its result goes.
struct ExecuteReply {
  base::Result<void, DeviceError> result;
};
struct Instruction {
  Commands batch;
  base::async::OneshotSender<ExecuteReply> reply;
};

// What the worker leaves for the handle when it ends.
struct WorkerEnd;

}  // namespace npu_detail

class Npu {
 public:
  using Mesh = boost::container::small_vector<DeviceId, 16>;

  // Starts the worker of device `id` among `mesh` and waits (blocking the calling thread,
  // which must not be a thread of a task runtime) until the device has opened: the open's
  // failure, "failed to spawn thread" when no thread can be started, or the ring's failure
  // as an Io error when the worker cannot set one up.
  static base::Result<Npu, DeviceError> spawn(DeviceId id, std::vector<DeviceId> mesh);

  Npu(Npu&&) noexcept = default;
  Npu& operator=(Npu&&) = delete;
  Npu(const Npu&) = delete;
  Npu& operator=(const Npu&) = delete;
  // Blocks until the worker has closed the device and ended.
  ~Npu();

  // Runs the batch on the worker; any number of batches may be in flight on one device, in
  // no order between them. "Failed to send instructions, SendError(..)" when the worker has
  // ended, "Failed to await result from thread, RecvError(())" when it ended before replying.
  base::async::Task<base::Result<void, DeviceError>> execute(Commands commands) const;

  const DeviceId& id() const noexcept { return id_; }
  const Mesh& mesh() const noexcept { return mesh_; }

 private:
  Npu(base::async::UnboundedSender<npu_detail::Instruction> sender, Mesh mesh, std::thread worker, DeviceId id,
      std::shared_ptr<npu_detail::WorkerEnd> end);

  std::optional<base::async::UnboundedSender<npu_detail::Instruction>> sender_;
  Mesh mesh_;
  std::thread worker_;
  DeviceId id_;
  std::shared_ptr<npu_detail::WorkerEnd> end_;
};

}  // namespace device_runtime
