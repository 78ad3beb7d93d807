// The NPU backend's segment: one prepared RunProgram behind the Runnable interface, run with the
// buffers of one action locked without waiting (inputs and parameters for reading, outputs and
// temporaries for writing), and the NPU backend's allocation of device tensors.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>

#include "generator/backend/segment.h"
#include "sprinter/program/run_program.h"

namespace generator {

class NpuSegment final : public Runnable {
 public:
  NpuSegment(std::shared_ptr<const sprinter::RunProgram> program, std::optional<std::uint64_t> estimated_cycle)
      : program_(std::move(program)), estimated_cycle_(estimated_cycle) {}

  // CalculateDramSizeError "Failed to calculate dram size: {}" when the program cannot plan.
  base::Result<TempBytes, GeneratorError> calculate_temp_bytes(std::vector<sprinter::DeviceRef> inputs,
                                                               std::vector<sprinter::DeviceRef> outputs) override;
  // Stops with "an incorrect number of input tensors is given for sprinter: expected {}, got
  // {}{}" (and the same for outputs), "cannot acquire locks for input buffer" (output, temp)
  // and "RunProgram run error" with the program's error.
  base::async::Task<void> run(std::span<const sprinter::Buffer> inputs, std::span<const sprinter::Buffer> outputs,
                              std::span<const sprinter::Buffer> temps, const SegmentTensors& segment,
                              std::optional<ForwardTracingMeta> meta) override;
  std::optional<std::uint64_t> estimated_cycle() const override { return estimated_cycle_; }
  std::string debug_text() const override;
  const sprinter::RunProgram& program() const { return *program_; }
  // The runs started so far.
  std::uint64_t runs() const { return runs_.load(std::memory_order_relaxed); }

 private:
  std::shared_ptr<const sprinter::RunProgram> program_;
  std::optional<std::uint64_t> estimated_cycle_;
  std::atomic<std::uint64_t> runs_{0};
};

// A tensor of the layout in a new buffer of its extent on the device; AllocateError "Cannot
// allocate: {}" when the device has no room. Logs at TRACE "VelmoraRtBackend::alloc({:?}, {:?},
// {:?})".
base::Result<UntypedShapedTensor, GeneratorError> npu_alloc(const sprinter::TensorLayout& layout, DType dtype,
                                                            const sprinter::DeviceRef& device);

}  // namespace generator
