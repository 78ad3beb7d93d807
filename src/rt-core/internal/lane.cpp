#include "rt-core/internal/lane.h"

#include <exception>
#include <utility>

#include "base/async/task.h"
#include "base/event.h"
#include "base/panic.h"
#include "rt-core/internal/requests.h"

namespace rt_core {

SessionLane::SessionLane(std::vector<std::shared_ptr<const AwaitingModel>> models, std::size_t slot_count)
    : models_(std::move(models)), slots_(slot_count) {
  for (const auto& model : models_) in_lane_.push_back(model != nullptr);
}

std::shared_ptr<const AwaitingModel> SessionLane::model(uint32_t model_index, const base::async::Permits&) const {
  if (model_index >= models_.size() || !models_[model_index]) {
    base::panic(fmt::format("the session's lane does not run model {}", model_index));
  }
  return models_[model_index];
}

void SessionLane::release_models(const base::async::Permits&) const {
  if (!slots_.is_closed()) base::panic("the models of a session's lane are released before its slots are closed");
  models_.clear();
}

}  // namespace rt_core

namespace rt_core::internal {

bool runs_in_lane(const SessionHandles& handles, uint32_t model_index) {
  return handles.lane && handles.lane->runs(model_index);
}

namespace {

std::vector<RtBuffer> buffers_of(std::vector<InputTensor>& inputs) {
  std::vector<RtBuffer> buffers;
  buffers.reserve(inputs.size());
  for (InputTensor& input : inputs) buffers.push_back(std::move(input.buffer));
  return buffers;
}

// The text of a model's stop, which fails its request only.
std::string stop_text(const std::exception_ptr& stop) {
  try {
    std::rethrow_exception(stop);
  } catch (const base::Panic& panic) {
    return panic.message();
  } catch (const std::exception& error) {
    return error.what();
  }
}

// The request's answer: the selected outputs, the model's failure, or its stop as a fatal error.
base::Result<Outputs, RuntimeCoreError> lane_answer(std::optional<base::Result<Outputs, RuntimeError>> outputs,
                                                    std::string stopped,
                                                    const std::optional<std::vector<uint64_t>>& selection) {
  if (!outputs) outputs = fatal_run_error(std::move(stopped));
  base::Result<Outputs, RuntimeError> selected = select_outputs(std::move(*outputs), selection);
  if (!selected) return base::unexpected(rt_common::into_runtime_core_error(std::move(selected).error()));
  return std::move(*selected);
}

}  // namespace

base::async::Task<base::Result<Outputs, RuntimeCoreError>> run_in_lane(std::shared_ptr<const SessionLane> lane,
                                                                       uint32_t model_index,
                                                                       std::vector<InputTensor> inputs,
                                                                       std::optional<std::vector<uint64_t>> selection) {
  // A free slot is taken without a round through the task's executor.
  std::optional<base::async::Permits> slot = lane->slots().try_acquire(1);
  if (!slot) {
    auto taking = lane->slots().acquire(1);
    base::Result<base::async::Permits, base::async::AcquireError> waited = co_await std::move(taking);
    if (!waited) co_return base::unexpected(RuntimeCoreError(rt_common::core_error::SessionTerminated{}));
    slot = std::move(*waited);
  }
  const std::shared_ptr<const AwaitingModel> model = lane->model(model_index, *slot);
  std::vector<RtBuffer> buffers = buffers_of(inputs);
  std::optional<base::Result<Outputs, RuntimeError>> outputs;
  std::string stopped;
  try {
    auto running = model->run_async(std::move(buffers));
    outputs = co_await std::move(running);
  } catch (const std::exception&) {
    stopped = stop_text(std::current_exception());
  }
  co_return lane_answer(std::move(outputs), std::move(stopped), selection);
}

std::optional<LaneTurn> take_turn_now(const SessionLane& lane, uint32_t model_index) {
  std::optional<base::async::Permits> slot = lane.slots().try_acquire(1);
  if (!slot) return std::nullopt;
  std::shared_ptr<const AwaitingModel> model = lane.model(model_index, *slot);
  if (!model->runs_now()) return std::nullopt;
  return LaneTurn{*std::move(slot), std::move(model)};
}

base::Result<Outputs, RuntimeCoreError> run_turn(LaneTurn turn, std::vector<InputTensor> inputs,
                                                 const std::optional<std::vector<uint64_t>>& selection) {
  std::optional<base::Result<Outputs, RuntimeError>> outputs;
  std::string stopped;
  try {
    outputs = turn.model->run(buffers_of(inputs));
  } catch (const std::exception&) {
    stopped = stop_text(std::current_exception());
  }
  return lane_answer(std::move(outputs), std::move(stopped), selection);
}

}  // namespace rt_core::internal
