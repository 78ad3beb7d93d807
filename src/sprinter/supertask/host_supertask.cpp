#include "sprinter/supertask/host_supertask.h"

#include <fmt/format.h>

#include <boost/container/small_vector.hpp>

#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "npu-ir/graph/edf_graph.h"
#include "sprinter/buffer/copy.h"
#include "vod-izodo/block_copy.h"

namespace sprinter {

namespace {

// A run's few input buffers live in the list itself.
using IrBuffers = boost::container::small_vector<npu_ir_common::IrBuffer, 4>;

base::Result<void, SupertaskError> failed(std::string message) {
  return base::unexpected(SupertaskError(supertask_error::Other{base::Report(std::move(message))}));
}

// The IR buffer of an input that lies on the host, shared with it (the lock taken out of the
// argument, which is left empty); none for an input elsewhere.
std::optional<npu_ir_common::IrBuffer> shared_input(BufferReadLock& input) {
  if (input.buffer().storage()->device_ref().host() == nullptr) return std::nullopt;
  base::Result<npu_ir_common::IrBuffer, Device> shared = input.take().into_ir_buffer();
  if (!shared) base::panic("a host buffer has no IR buffer form");
  return *std::move(shared);
}

// The IR buffer of an input that lies elsewhere: a temporary host buffer copied from it.
base::async::Task<base::Result<npu_ir_common::IrBuffer, SupertaskError>> staged_input(BufferReadLock& input,
                                                                                      size_t position) {
  const TensorRef temp = TensorRef::tagged(tag::kCpuTemp, 0);
  base::Result<Buffer, AllocError> staged =
      Buffer::allocate(input.buffer().ty(), input.buffer().len(), Device(CpuDevice{}));
  if (!staged) co_return base::unexpected(SupertaskError(supertask_error::Alloc{temp, staged.error()}));
  base::async::Task<base::Result<void, CopyError>> copy =
      copy_from(*staged, HeldLock::NotHeld, input.buffer(), HeldLock::ReadHeld);
  base::Result<void, CopyError> copied = co_await std::move(copy);
  if (!copied) {
    co_return base::unexpected(
        SupertaskError(supertask_error::Copy{TensorRef::tagged(tag::kInput, position), temp, copied.error()}));
  }
  base::Result<BufferReadLock, LockError> lock = staged->try_read();
  if (!lock) co_return base::unexpected(SupertaskError(supertask_error::CannotLock{temp, lock.error()}));
  base::Result<npu_ir_common::IrBuffer, Device> shared = std::move(*lock).into_ir_buffer();
  if (!shared) base::panic("a host buffer has no IR buffer form");
  co_return *std::move(shared);
}

// The memory of each output that the executor may write its result into: a writable host
// buffer's bytes, none for another.
boost::container::small_vector<std::span<uint8_t>, 4> output_targets(const WriteLocks& outputs) {
  boost::container::small_vector<std::span<uint8_t>, 4> targets;
  targets.reserve(outputs.size());
  for (const BufferWriteLock& lock : outputs) {
    const Buffer& output = lock.buffer();
    const Storage& storage = *output.storage();
    const bool on_host = storage.writable() && storage.device_ref().host() != nullptr;
    targets.push_back(on_host ? std::span(reinterpret_cast<uint8_t*>(output.address()), output.size_in_bytes())
                              : std::span<uint8_t>());
  }
  return targets;
}

}  // namespace

StartedRun HostSupertask::run(RunArgs& args) const {
  if (args.inputs.size() != graph_->inputs.size()) {
    return base::unexpected(
        SupertaskError(supertask_error::BadSupertaskInputCount{graph_->inputs.size(), args.inputs.size()}));
  }
  if (args.outputs.size() != graph_->outputs.size()) {
    return base::unexpected(
        SupertaskError(supertask_error::BadSupertaskOutputCount{graph_->outputs.size(), args.outputs.size()}));
  }
  for (const BufferReadLock& input : args.inputs) {
    if (input.buffer().storage()->device_ref().host() == nullptr) return run_staged(args);
  }
  IrBuffers inputs;
  inputs.reserve(args.inputs.size());
  for (BufferReadLock& input : args.inputs) inputs.push_back(*shared_input(input));
  return compute(inputs, args.outputs);
}

base::async::Task<base::Result<void, SupertaskError>> HostSupertask::run_staged(RunArgs& args) const {
  IrBuffers inputs;
  inputs.reserve(args.inputs.size());
  for (size_t i = 0; i < args.inputs.size(); ++i) {
    if (std::optional<npu_ir_common::IrBuffer> shared = shared_input(args.inputs[i])) {
      inputs.push_back(*std::move(shared));
      continue;
    }
    base::async::Task<base::Result<npu_ir_common::IrBuffer, SupertaskError>> prepare = staged_input(args.inputs[i], i);
    base::Result<npu_ir_common::IrBuffer, SupertaskError> input = co_await std::move(prepare);
    inputs.push_back(VL_CO_TRY(std::move(input)));
  }
  co_return compute(inputs, args.outputs);
}

base::Result<void, SupertaskError> HostSupertask::compute(std::span<npu_ir_common::IrBuffer> inputs,
                                                          const WriteLocks& outputs) const {
  const boost::container::small_vector<std::span<uint8_t>, 4> targets = output_targets(outputs);
  base::Result<npu_executor_common::edf::OutputBuffers, base::Report> results = plan_.calculate_buffers(inputs, targets);
  if (!results) return base::unexpected(SupertaskError(supertask_error::Other{std::move(results).error()}));
  // The results come from a model file: a mismatch is that file's fault, reported as an error.
  if (results->size() != outputs.size()) {
    return failed(fmt::format("the host operator gave {} results for {} outputs", results->size(), outputs.size()));
  }
  for (size_t k = 0; k < outputs.size(); ++k) {
    const Buffer& output = outputs[k].buffer();
    const Storage& storage = *output.storage();
    if (!storage.writable() || storage.device_ref().host() == nullptr) base::panic("bad output buffer");
    const std::span<const uint8_t> data = (*results)[k].as_slice();
    if (data.size() != output.size_in_bytes()) {
      return failed(fmt::format("host result {} holds {} bytes for an output of {} bytes", k, data.size(),
                                output.size_in_bytes()));
    }
    // A result the executor wrote straight into the output is there already.
    uint8_t* const target = reinterpret_cast<uint8_t*>(output.address());
    if (data.data() != target) vod_izodo::copy_bytes(target, data.data(), data.size());
  }
  return {};
}

// The graph's one-line summary: its inputs, outputs and operator, without the tensors' data.
std::optional<std::string> HostSupertask::debug_text() const {
  fmt::memory_buffer text;
  npu_ir::fmt_summary(fmt::appender(text), *graph_);
  return fmt::to_string(text);
}

}  // namespace sprinter
