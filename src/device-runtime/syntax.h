// Builders of program statements for work that runs over several steps or several devices.
// They only build statements; nothing is sent here.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "base/result.h"
#include "device-id/device_id.h"
#include "device-runtime/device_error.h"
#include "pert-ipc/stmt.h"

namespace device_runtime::syntax {

// Overlaps consecutive steps, each a (head, tail) pair: seq[h0, par[t0, h1], ..., par[t(n-1),
// hn], tn]; no pairs give an empty seq. Fails when the result exceeds a block's limit.
base::Result<pert_ipc::PertStmt, DeviceError> seq(std::vector<std::pair<pert_ipc::PertStmt, pert_ipc::PertStmt>> steps);

// One program statement per device, in the given order, that starts the devices' statements
// together behind the leader: the leader's is seq[notify_to(d, value) for every other device
// d, its statement]; every other device's is seq[await(value), its statement]. The two lists
// must be equally long (a broken caller invariant, which stops); a leader position past the
// end is refused, as it would leave every device waiting for a notification that never comes.
base::Result<std::vector<pert_ipc::PertStmt>, DeviceError> synchronize(std::vector<pert_ipc::PertStmt> stmts,
                                                                       const std::vector<device_id::DeviceId>& devices,
                                                                       size_t leader, uint64_t value);

}  // namespace device_runtime::syntax
