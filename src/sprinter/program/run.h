// Running a RunProgram: the arguments are checked against its slots, every run core gets a
// temporary area in its DRAM, and plans that fit the run are executed. The unit keeps the last
// plans in its one-entry cache and reuses them while the arguments keep their layout (devices
// and sizes): a run plans only when the layout changed.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "base/async/task.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/errors/sprint_errors.h"
#include "sprinter/program/plans.h"
#include "sprinter/program/run_program.h"

namespace sprinter {

// The checks of the arguments, in order, up to the first failure. An input of a sized slot
// must have exactly its bytes (Copy from the input to NPU device memory with LengthMismatch);
// an output must hold at least its slot's bytes (Copy from NPU device memory to the output with
// InsufficientCapacityInBytes); an input buffer on an NPU must lie on a core memory-unified
// with the core of its slot's cluster (BadNonCpuDeviceForSupertaskInput), an output buffer on
// that core itself (BadNonCpuDeviceForSupertaskOutput).
base::Result<void, SupertaskError> bind_inputs(const RunProgram& unit, const std::vector<BufferReadLock>& inputs);
base::Result<void, SupertaskError> bind_outputs(const RunProgram& unit, const std::vector<BufferWriteLock>& outputs);

// Per core, the temporary bytes a run whose arguments lie on these devices needs. The plans for
// that layout (the slots' sizes) are cached, or taken from the cache when they were made for it.
std::vector<std::pair<NpuDevice, uint64_t>> temp_requirements(const RunProgram& unit, const std::vector<Device>& inputs,
                                                              const std::vector<Device>& outputs);

// One run: the argument counts (BadSupertaskInputCount, ...Output) and checks, the temporaries
// (Alloc for NPU device memory when a core's DRAM is short) and the execution (Other with the
// failure). Runs in the telemetry span "run".
base::async::Task<base::Result<void, SupertaskError>> run(std::shared_ptr<const RunProgram> unit,
                                                          std::vector<BufferReadLock> inputs,
                                                          std::vector<BufferWriteLock> outputs);

// A run with temporaries of at least the sizes temp_requirements gives, one NPU buffer per core:
// the cached plans when they fit, else new plans, which replace the cached ones once they have
// executed successfully.
base::async::Task<base::Result<void, NpuError>> run_with_temps(std::shared_ptr<const RunProgram> unit,
                                                               std::vector<BufferReadLock> inputs,
                                                               std::vector<BufferWriteLock> outputs,
                                                               std::vector<Buffer> temporaries);

}  // namespace sprinter
