// Parameter loading of the NPU backend: every stored parameter of a device group is read once
// from its safetensors file into host memory, copied at most once into each separate device
// memory its uses need (uses on one device share a buffer, memory-unified cores share the first
// copy's memory, host uses take the host buffer) and entered into the builder of every pipeline
// that uses it, under that pipeline's tensor name.
#pragma once

#include "base/async/detail/asio_fwd.h"
#include "base/result.h"
#include "generator/backend/sprinter_builder.h"
#include "generator/backend_error.h"

namespace generator {

// Logs at INFO "Loading {} parameters from storages has started ..." and, when all loaded, "{}
// parameters ({}) has been successfully loaded ({} secs)."; a TRACE "Loaded {} to {} ..." per
// device copy. The first failure ends the loading (a BackingFile error, a device that does not
// resolve, a failed move or copy). A torch.save file or a placement that is not the whole axis
// stops with "not yet implemented: torch.save not yet supported" or "not yet implemented:
// partial placements are not yet supported".
base::async::Task<base::Result<void, BadPipelineError>> load_parameters(const ParamSources& sources,
                                                                        SprinterBuilders& builders);

// The builder of a use's pipeline; "No such Sprinter builder for the pipeline" without one.
SprinterBuilder& builder_of(SprinterBuilders& builders, PipelineId id);

}  // namespace generator
