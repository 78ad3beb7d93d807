// An open device as its worker thread uses it: opened and initialised, executing command
// batches as one linked submission each, and closed. Lives on the worker thread only.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/commands.h"
#include "device-runtime/device_error.h"
#include "hal2/npu/open.h"

namespace device_runtime {

using device_id::DeviceId;

// Who a device of a mesh talks to: the first device of every other chip, in mesh order, and
// the devices of its own chip that start at another PE.
struct MeshNeighbours {
  std::vector<DeviceId> peers;
  std::vector<DeviceId> memory_fusions;
  friend bool operator==(const MeshNeighbours&, const MeshNeighbours&) = default;
};
MeshNeighbours mesh_neighbours(const DeviceId& id, const std::vector<DeviceId>& mesh);

// Opens the device `request` names as the kind NPU_ARCH asks for (read now), or, unset, as the
// first kind that opens of Morvanth and Ziv; when both fail, OpenAttempt with both attempts.
base::async::Task<base::Result<hal2::OpenedNpu, hal2::HalError>> open_any_kind(hal2::NpuOpenRequest request);

class NativeNpu {
 public:
  // Opens the device among its mesh (on the current thread's ring) and initialises the
  // runtime on the card; a device whose initialisation fails is closed again.
  static base::async::Task<base::Result<std::shared_ptr<NativeNpu>, DeviceError>> open(DeviceId id,
                                                                                       std::vector<DeviceId> mesh);

  NativeNpu(hal2::OpenedNpu npu, DeviceId id);
  NativeNpu(const NativeNpu&) = delete;
  NativeNpu& operator=(const NativeNpu&) = delete;
  // A device dropped without close() is a broken invariant: logged, its handles released.
  ~NativeNpu();

  // Every command becomes the device's ops, chained in order and submitted at once; the
  // first failure ends the batch (later ops are not awaited). An empty batch touches nothing.
  base::async::Task<base::Result<void, DeviceError>> execute(Commands commands);

  // Sends the deinit program, then closes the hardware whatever became of it; the first
  // failure.
  base::async::Task<base::Result<void, DeviceError>> close();

  const DeviceId& id() const noexcept { return id_; }
  const hal2::OpenedNpu& opened() const { return *npu_; }

 private:
  base::Result<hal2::OpBatch, hal2::HalError> command_to_ops(DeviceCommand command);

  std::optional<hal2::OpenedNpu> npu_;
  DeviceId id_;
  bool closed_ = false;
};

}  // namespace device_runtime
