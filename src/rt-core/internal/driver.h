// The driver task of a runtime: the one consumer of its request channel, which registers
// sessions and serves them until it is asked to stop.
#pragma once

#include <memory>

#include "base/async/channel.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "rt-common/runtime_config.h"
#include "rt-core/devices.h"
#include "rt-core/session.h"

namespace rt_core::internal {

struct DriverContext {
  std::shared_ptr<const rt_common::RuntimeConfig> config;
  std::shared_ptr<const ModelLoader> loader;
  DeviceTable devices;
  std::shared_ptr<const base::async::Notify> shutdown;
};

// Serves `requests` until Shutdown or until every sender is gone, then stops every session
// (each serves what it has already received), and raises the shutdown signal.
base::async::Task<void> drive(base::async::Receiver<DriverRequest> requests, DriverContext context);

}  // namespace rt_core::internal
