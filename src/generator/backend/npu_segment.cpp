/*
 * Drives one prepared sprinter program for a segment: it plans the temporary memory, takes the
 * buffer guards, then awaits the program. calculate_temp_bytes gives the sizes by device, and run
 * takes its temporaries from the caller, since it allocates none itself. run gathers the guards in
 * local vectors and hands them to run_locked, whose frame owns those of the temporaries while the
 * program works. Planning failures come back as a Result, whereas mismatched counts, refused locks
 * and a failed run stop with a panic. npu_alloc uses no segment state.
 */
#include "generator/backend/npu_segment.h"

#include <fmt/format.h>

#include "base/async/span_scope.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "sprinter/program/run.h"

namespace generator {

namespace {

GeneratorError backend_error(BackendErrorKind kind, std::string text) {
  return GeneratorError(generator_error::BackendError{generator::BackendError{kind, std::move(text)}});
}

// Returns silently when the counts agree. A surplus is worded as a lower bound: expected 2 and
// given 3 reads "expected 2, got 3 or more", while given 1 reads "got 1".
void check_count(std::string_view what, std::size_t expected, std::size_t given) {
  if (expected == given) return;
  base::panic(fmt::format("an incorrect number of {} tensors is given for sprinter: expected {}, got {}{}", what,
                          expected, given, given > expected ? " or more" : ""));
}

// The temporaries' guards stay in this frame until the program has run: nothing else writes
// them meanwhile, and the program is handed their buffers.
base::async::Task<void> run_locked(std::shared_ptr<const sprinter::RunProgram> program,
                                   std::vector<sprinter::BufferReadLock> inputs,
                                   std::vector<sprinter::BufferWriteLock> outputs,
                                   std::vector<sprinter::BufferWriteLock> temps) {
  std::vector<sprinter::Buffer> temp_buffers;
  temp_buffers.reserve(temps.size());
  // The guards are read here, not moved from, so temps still holds them across the await below.
  for (const sprinter::BufferWriteLock& temp : temps) temp_buffers.push_back(temp.buffer());
  auto ran = co_await sprinter::run_with_temps(std::move(program), std::move(inputs), std::move(outputs),
                                               std::move(temp_buffers));
  if (!ran) base::panic(fmt::format("RunProgram run error: {:?}", base::dbg(ran.error())));
}

}  // namespace

base::Result<TempBytes, GeneratorError> NpuSegment::calculate_temp_bytes(std::vector<sprinter::DeviceRef> inputs,
                                                                         std::vector<sprinter::DeviceRef> outputs) {
  base::log::Span span(base::log::Level::Info, "telemetry_core", "calculate_temp_bytes");
  if (span.is_enabled()) {
    span.field("input_devices", fmt::format("{:?}", base::dbg(inputs)))
        .field("output_devices", fmt::format("{:?}", base::dbg(outputs)))
        .field("name", "Segment<RunProgram>::calculate_temp_bytes")
        .field("cat", "Generator");
  }
  const auto entered = span.enter();
  // Inputs and outputs must each match on their own; the panic text carries the totals. The check
  // sits outside the try below, so a mismatch stops instead of becoming an error value.
  if (inputs.size() != program_->inputs().size() || outputs.size() != program_->outputs().size()) {
    base::panic_assert_eq_failed(fmt::format("{}", inputs.size() + outputs.size()),
                                 fmt::format("{}", program_->inputs().size() + program_->outputs().size()));
  }
  std::vector<sprinter::Device> input_devices;
  for (const sprinter::DeviceRef& ref : inputs) input_devices.push_back(ref.device());
  std::vector<sprinter::Device> output_devices;
  for (const sprinter::DeviceRef& ref : outputs) output_devices.push_back(ref.device());
  TempBytes bytes;
  // A base::Panic thrown while planning is caught here so that the caller gets an error value;
  // exceptions of other types pass through.
  try {
    for (const auto& [core, size] : sprinter::temp_requirements(*program_, input_devices, output_devices)) {
      bytes.emplace_back(sprinter::Device(core), size);
    }
  } catch (const base::Panic& panic) {
    return base::unexpected(backend_error(BackendErrorKind::CalculateDramSizeError,
                                          fmt::format("Failed to calculate dram size: {}", panic.message())));
  }
  return bytes;
}

base::async::Task<void> NpuSegment::run(std::span<const sprinter::Buffer> inputs,
                                        std::span<const sprinter::Buffer> outputs,
                                        std::span<const sprinter::Buffer> temps, const SegmentTensors& segment,
                                        std::optional<ForwardTracingMeta> meta) {
  // Counted before the checks, so a run that later stops on a count or a lock is included. Relaxed
  // order is enough because the counter orders no other data.
  runs_.fetch_add(1, std::memory_order_relaxed);
  base::log::Span span(base::log::Level::Info, "telemetry_core", "run");
  if (span.is_enabled()) {
    span.field("temps", fmt::format("{:?}", base::dbg(std::vector<sprinter::Buffer>(temps.begin(), temps.end()))))
        .field("forward_tracing_meta", generator::debug_text(meta))
        .field("name", "Segment<RunProgram>::run")
        .field("cat", "Generator");
  }
  // Declared outside the block below so that the guards outlive it and can be moved into
  // run_locked.
  std::vector<sprinter::BufferReadLock> reads;
  std::vector<sprinter::BufferWriteLock> writes;
  std::vector<sprinter::BufferWriteLock> temp_writes;
  {
    // The checks and the locking happen in the span too; the program's run enters it anew on
    // each resumption.
    const auto entered = span.enter();
    check_count("input", segment.inputs.size(), inputs.size());
    check_count("output", segment.outputs.size(), outputs.size());
    reads.reserve(inputs.size() + segment.params.size());
    for (const sprinter::Buffer& buffer : inputs) {
      auto lock = buffer.try_read();
      if (!lock) base::panic(fmt::format("cannot acquire locks for input buffer: {}", lock.error()));
      reads.push_back(std::move(*lock));
    }
    // Parameters follow the inputs in the same vector: with 2 inputs and 3 parameter buffers,
    // reads holds the inputs at 0 and 1 and the parameters at 2 to 4.
    for (const sprinter::Buffer& buffer : tensor_binding_buffers(segment.params)) {
      auto lock = buffer.try_read();
      if (!lock) base::panic(fmt::format("cannot acquire locks for parameter buffer: {}", lock.error()));
      reads.push_back(std::move(*lock));
    }
    writes.reserve(outputs.size());
    for (const sprinter::Buffer& buffer : outputs) {
      auto lock = buffer.try_write();
      if (!lock) base::panic(fmt::format("cannot acquire locks for output buffer: {}", lock.error()));
      writes.push_back(std::move(*lock));
    }
    temp_writes.reserve(temps.size());
    // The last guards are taken here, still before the program starts, so a refused lock stops the
    // run with no output written by it.
    for (const sprinter::Buffer& buffer : temps) {
      auto lock = buffer.try_write();
      if (!lock) base::panic(fmt::format("cannot acquire locks for temp buffer: {}", lock.error()));
      temp_writes.push_back(std::move(*lock));
    }
  }
  // The block's end has already destroyed entered, so the span is not entered when it is moved.
  // Passing program_ by value shares ownership, which keeps the program alive for the run.
  co_await base::async::in_span(std::move(span),
                                run_locked(program_, std::move(reads), std::move(writes), std::move(temp_writes)));
}

std::string NpuSegment::debug_text() const { return fmt::format("{:#?}", base::dbg(*program_)); }

base::Result<UntypedShapedTensor, GeneratorError> npu_alloc(const sprinter::TensorLayout& layout, DType dtype,
                                                            const sprinter::DeviceRef& device) {
  VL_TRACE("velmora_generator::backend::velmora_rt", "VelmoraRtBackend::alloc({:?}, {:?}, {:?})", base::dbg(layout),
           base::dbg(dtype), base::dbg(device));
  // Sized by the layout's min_len(), not by the product of the shape, because the tensor returned
  // below keeps the layout's base and strides.
  auto buffer = sprinter::Buffer::allocate(dtype, layout.min_len(), device.device());
  if (!buffer) {
    return base::unexpected(
        backend_error(BackendErrorKind::AllocateError, fmt::format("Cannot allocate: {}", buffer.error())));
  }
  return UntypedShapedTensor{layout.shape(), layout.base(), layout.strides(), std::move(*buffer)};
}

}  // namespace generator
