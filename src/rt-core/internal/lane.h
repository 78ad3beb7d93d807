// Requests that a caller runs on its own task through the session's direct lane, instead of
// sending them to the driver.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "base/result.h"
#include "rt-core/session.h"

namespace rt_core::internal {

// Whether the session's lane runs model `model_index` (false for a session without one).
bool runs_in_lane(const SessionHandles& handles, uint32_t model_index);

// One request of the lane's model `model_index`, on the calling task, holding one of the
// lane's slots while it runs: SessionTerminated once the session has stopped; the model's
// failure, or its stop as a fatal error, as a runtime error. `selection` picks the outputs as
// for the driver's requests.
base::async::Task<base::Result<Outputs, RuntimeCoreError>> run_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                       uint32_t model_index,
                                                                       std::vector<InputTensor> inputs,
                                                                       std::optional<std::vector<uint64_t>> selection);

// A turn of the calling thread in the lane: one of its slots and the model, which runs on
// the host.
struct LaneTurn {
  base::async::Permits slot;
  std::shared_ptr<const AwaitingModel> model;
};

// A turn for model `model_index` when the lane runs it on the host (AwaitingModel::runs_now)
// and one of its slots is free at once; none otherwise.
std::optional<LaneTurn> take_turn_now(const SessionLane& lane, uint32_t model_index);

// One request on the calling thread in its turn, answered as run_in_lane answers.
base::Result<Outputs, RuntimeCoreError> run_turn(LaneTurn turn, std::vector<InputTensor> inputs,
                                                 const std::optional<std::vector<uint64_t>>& selection);

}  // namespace rt_core::internal
