/*
 * Prepares the data of one model run and cuts its result down to the outputs asked for. Positional
 * buffers are checked against the model's slots and then paired with them, while named ones are
 * first sorted into the model's input order. Output names become positions, the form in which
 * select_outputs takes its selection. The functions share no state, and buffers are moved from
 * step to step rather than copied.
 */
#include "rt-core/internal/requests.h"

#include <algorithm>

#include "base/event.h"
#include "base/panic.h"

namespace rt_core::internal {

namespace {
RuntimeCoreError bad_size() { return rt_common::core_error::BadInputTensorSize{}; }
}  // namespace

const ModelDescription& model_description(const SessionHandles& handles, uint32_t model_index) {
  if (model_index >= handles.models->size()) {
    base::panic(fmt::format("the session has no model {} (it has {})", model_index, handles.models->size()));
  }
  // The reference points into the vector behind `handles.models`, so it must not outlive that
  // vector.
  return (*handles.models)[model_index];
}

base::Result<void, RuntimeCoreError> check_inputs(const std::vector<InputSlot>& slots,
                                                  const std::vector<RtBuffer>& inputs, bool log_mismatch) {
  // The sizes of the inputs that have a slot come first, so a wrong size is logged even when
  // the count is wrong too.
  const std::size_t paired = std::min(inputs.size(), slots.size());
  for (std::size_t i = 0; i < paired; ++i) {
    const uint64_t len = inputs[i].size();
    if (len != slots[i].byte_size) {
      if (log_mismatch) {
        VL_INFO("velmora_rt_core::session::submitter", "buffer len is: {}, and tensor meta buffer size is: {}", len,
                slots[i].byte_size);
      }
      return base::unexpected(bad_size());
    }
  }
  // Reached when the paired sizes all match: slots of 16 and 8 bytes with a single 16-byte input
  // fail here, without a log line.
  if (inputs.size() != slots.size()) return base::unexpected(bad_size());
  return {};
}

std::vector<InputTensor> input_tensors(const std::vector<InputSlot>& slots, std::vector<RtBuffer> inputs) {
  std::vector<InputTensor> accepted;
  accepted.reserve(slots.size());
  // Indexes `inputs` by slot, so the counts must already agree; with fewer inputs than slots this
  // would read past the end.
  for (std::size_t i = 0; i < slots.size(); ++i) {
    // Read before the move below: a braced list is evaluated left to right, so a size taken there
    // would come from a moved-from buffer.
    const uint64_t len = inputs[i].size();
    accepted.push_back({slots[i].tensor_index, std::move(inputs[i]), len});
  }
  return accepted;
}

base::Result<std::vector<InputTensor>, RuntimeCoreError> accept_inputs(const std::vector<InputSlot>& slots,
                                                                       std::vector<RtBuffer> inputs,
                                                                       bool log_mismatch) {
  VL_TRY(check_inputs(slots, inputs, log_mismatch));
  return input_tensors(slots, std::move(inputs));
}

base::Unexpected<RuntimeError> fatal_run_error(std::string message) {
  return base::unexpected(RuntimeError(rt_common::runtime_error::FatalError{base::Report(std::move(message))}));
}

base::Result<Outputs, RuntimeError> select_outputs(base::Result<Outputs, RuntimeError> outputs,
                                                   const std::optional<std::vector<uint64_t>>& selection) {
  // A failed run passes through unchanged. A selection that is present but empty is not the same
  // as none: it yields no outputs.
  if (!outputs || !selection) return outputs;
  Outputs selected;
  selected.reserve(selection->size());
  for (const uint64_t position : *selection) {
    if (position >= outputs->size()) return fatal_run_error(fmt::format("the model has no output {}", position));
    // Cloning leaves the source in place, so a position may repeat: selection {2, 0, 2} returns
    // outputs 2, 0 and 2.
    selected.push_back((*outputs)[position].clone());
  }
  return selected;
}

namespace {
base::Result<uint64_t, RuntimeCoreError> position_of(const rt_common::NameMap& names, const std::string& name) {
  const auto found = names.find(name);
  if (found == names.end()) return base::unexpected(RuntimeCoreError(rt_common::core_error::NamedTensorNotFound{name}));
  return found->second.first;
}
}  // namespace

base::Result<std::vector<uint64_t>, RuntimeCoreError> resolve_output_names(const rt_common::ModelIoMetadata& io,
                                                                           const std::vector<std::string>& names) {
  std::vector<uint64_t> positions;
  positions.reserve(names.size());
  for (const std::string& name : names) {
    auto position = position_of(io.output_names, name);
    if (!position) return base::unexpected(std::move(position.error()));
    positions.push_back(*position);
  }
  return positions;
}

base::Result<NamedIo, RuntimeCoreError> resolve_named_io(const rt_common::ModelIoMetadata& io,
                                                         std::vector<RtBuffer> inputs,
                                                         const std::vector<std::string>& input_names,
                                                         const std::vector<std::string>& output_names) {
  if (inputs.size() != input_names.size()) return base::unexpected(bad_size());
  // One entry per model input; an empty one marks an input not given yet.
  std::vector<std::optional<RtBuffer>> ordered(io.inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    auto position = position_of(io.input_names, input_names[i]);
    if (!position) return base::unexpected(std::move(position.error()));
    // Refuses a second buffer for the same input as well as a position outside the model's inputs.
    if (*position >= ordered.size() || ordered[*position]) return base::unexpected(bad_size());
    ordered[*position] = std::move(inputs[i]);
  }
  NamedIo resolved;
  // Resolved before the search for gaps, so an unknown output name is reported ahead of a missing
  // input.
  resolved.output_positions = VL_TRY(resolve_output_names(io, output_names));
  for (std::optional<RtBuffer>& buffer : ordered) {
    // The first count check compares buffers with names only. Two named buffers for a model of
    // three inputs pass it and leave one entry empty, which is caught here.
    if (!buffer) return base::unexpected(bad_size());
    resolved.inputs.push_back(std::move(*buffer));
  }
  return resolved;
}

}  // namespace rt_core::internal
