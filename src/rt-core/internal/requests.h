// The steps that the runner and the submitter share: accepting a call's inputs against the
// model's expected inputs, and resolving named inputs and outputs.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rt-core/session.h"

namespace rt_core::internal {

// The model's description for `model_index`; a Panic for an index the session lacks.
const ModelDescription& model_description(const SessionHandles& handles, uint32_t model_index);

// Checks the inputs against the model's expected inputs, in order: BadInputTensorSize for a
// byte size that differs (among the inputs that have a slot), then for a count that differs.
// With `log_mismatch`, a size mismatch first logs "buffer len is: {}, and tensor meta buffer
// size is: {}".
base::Result<void, RuntimeCoreError> check_inputs(const std::vector<InputSlot>& slots,
                                                  const std::vector<RtBuffer>& inputs, bool log_mismatch);
// Each input, checked already, paired with the model's expected input.
std::vector<InputTensor> input_tensors(const std::vector<InputSlot>& slots, std::vector<RtBuffer> inputs);
// check_inputs, then input_tensors. Nothing is kept on failure.
base::Result<std::vector<InputTensor>, RuntimeCoreError> accept_inputs(const std::vector<InputSlot>& slots,
                                                                       std::vector<RtBuffer> inputs, bool log_mismatch);

// A request that cannot be served (a model that stopped, a broken request) as a fatal error.
base::Unexpected<RuntimeError> fatal_run_error(std::string message);

// The outputs at the positions of `selection`, in its order; all of them without one.
base::Result<Outputs, RuntimeError> select_outputs(base::Result<Outputs, RuntimeError> outputs,
                                                   const std::optional<std::vector<uint64_t>>& selection);

struct NamedIo {
  std::vector<RtBuffer> inputs;            // in the model's input order
  std::vector<uint64_t> output_positions;  // in the order of the names
};

// The positions of the named outputs, in the order of the names; NamedTensorNotFound for a
// name the model lacks.
base::Result<std::vector<uint64_t>, RuntimeCoreError> resolve_output_names(const rt_common::ModelIoMetadata& io,
                                                                           const std::vector<std::string>& names);

// Inputs given by name (`inputs[i]` under `input_names[i]`) in the model's order, and the
// named outputs' positions: NamedTensorNotFound for a name the model lacks (the inputs' names
// first); BadInputTensorSize when not every input is given exactly once.
base::Result<NamedIo, RuntimeCoreError> resolve_named_io(const rt_common::ModelIoMetadata& io,
                                                         std::vector<RtBuffer> inputs,
                                                         const std::vector<std::string>& input_names,
                                                         const std::vector<std::string>& output_names);

}  // namespace rt_core::internal
