/*
 * Carries one action through its prepared segment: tensors are matched to the segment's inputs,
 * the program runs asynchronously into buffers the action already holds, and the written buffers
 * become shaped tensors again. forward drives this: it takes the next segment and its buffers off
 * the context, calls process_input if the context still holds tensors, awaits run_segment, and
 * returns either the context for another round or the result of process_output. The calls share
 * one prepared backend, whose pool lends the temporary buffers for the length of a run.
 */
#include "generator/backend/forward_pass.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/async/span_scope.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/panic.h"
#include "base/span_interest.h"

namespace generator {

namespace {

// A span of the pass for the profiler's trace. Where no subscriber records spans it is left
// out, and so is the formatting of its fields: a text log would show it only as the context of
// events inside it.
base::log::Span backend_span(std::string_view name) {
  // Callers test is_enabled before they format fields, which is how the empty span saves that
  // work.
  if (!base::log::spans_recorded()) return {};
  return base::log::Span(base::log::Level::Info, "telemetry_backend", name);
}

// The key joins pipeline, segment and device, so a segment prepared for the same pipeline on
// another device is not found. The result is a plain reference into the backend's table;
// run_segment_body repeats the lookup because it needs a shared pointer to hold while suspended.
const PreparedSegment& segment_of(const PreparedBackend& backend, const SegmentKey& key) {
  const auto found = backend.segments.find(key);
  if (found == backend.segments.end()) base::panic(fmt::format("No prepared segment for {}", debug_text(key)));
  return *found->second;
}

}  // namespace

ForwardTaskContext new_forward_task_context(PipelineId pipeline_id, const sprinter::Device& device,
                                            AcquiredBuffers buffers) {
  // The braces around 0 make a list of one segment, number 0. forward takes from segments and
  // buffers in step, so each listed segment needs its own entry in buffers.
  ForwardTaskContext context{std::move(buffers.inputs), {0}, {}, ActionContext{pipeline_id, device, buffers.permit}};
  // Pushed afterwards because the elements of an initializer list are const: listing the outputs
  // above would copy them instead of moving them.
  context.buffers.push_back(std::move(buffers.outputs));
  return context;
}

std::vector<sprinter::Buffer> process_input(const PreparedBackend& backend, PipelineId pipeline_id,
                                            const sprinter::Device& device, std::vector<UntypedShapedTensor> inputs) {
  base::log::Span span = backend_span("process_input");
  if (span.is_enabled()) {
    span.field("pipeline", fmt::format("PipelineId({})", pipeline_id))
        .field("device", fmt::format("{:?}", base::dbg(device)))
        .field("name", "Backend::process_input")
        .field("cat", "Generator");
  }
  const auto entered = span.enter();
  const PreparedSegment& segment = segment_of(backend, {pipeline_id, 0, device});
  std::vector<sprinter::Buffer> buffers;
  buffers.reserve(segment.tensors.inputs.size());
  for (const TensorBinding& binding : segment.tensors.inputs) {
    // origin_idx is a position in the pipeline's inputs, which may differ from the segment's own
    // order: bindings with origins 2, 0 yield the buffers of tensors 2 and 0, in that order.
    // Tensors that no binding names are passed over.
    if (binding.origin_idx >= inputs.size()) {
      base::panic(fmt::format("index out of bounds: the len is {} but the index is {}", inputs.size(),
                              binding.origin_idx));
    }
    const sprinter::Buffer& buffer = inputs[binding.origin_idx].buffer;
    // Built from the tensor's storage and range without moving from it, so two bindings may name
    // the same tensor.
    buffers.emplace_back(buffer.storage(), buffer.start(), buffer.len());
  }
  return buffers;
}

std::vector<UntypedShapedTensor> process_output(const PreparedBackend& backend, PipelineId pipeline_id,
                                                const sprinter::Device& device, std::vector<sprinter::Buffer> outputs) {
  base::log::Span span = backend_span("process_output");
  if (span.is_enabled()) {
    span.field("pipeline", fmt::format("PipelineId({})", pipeline_id))
        .field("device", fmt::format("{:?}", base::dbg(device)))
        .field("name", "Backend::process_output")
        .field("cat", "Generator");
  }
  const auto entered = span.enter();
  const PreparedSegment& segment = segment_of(backend, {pipeline_id, 0, device});
  const std::vector<TensorBinding>& bindings = segment.tensors.outputs;
  // Outputs and bindings are paired by position, so with unequal counts the loop below could read
  // past the end of outputs or leave some unused.
  if (bindings.size() != outputs.size()) {
    base::panic_assert_eq_failed(fmt::format("{}", outputs.size()), fmt::format("{}", bindings.size()));
  }
  // Two empty lists pass the count check, yet largest + 1 would still make one slot that nothing
  // fills.
  if (bindings.empty()) base::panic("a segment without outputs");
  std::uint64_t largest = 0;
  for (const TensorBinding& binding : bindings) largest = std::max(largest, binding.origin_idx);
  // Sized by the highest origin, not by the number of bindings. Origins 1, 0 give two slots, and
  // outputs[0] lands in slot 1. Origins 0, 2 give three slots, of which slot 1 stays empty and
  // stops the last loop.
  std::vector<std::optional<UntypedShapedTensor>> slots(largest + 1);
  for (std::size_t i = 0; i < bindings.size(); ++i) {
    const TensorBinding& binding = bindings[i];
    // The shape and strides come from the binding, the elements from the buffer, so their types
    // must agree before both are joined in one tensor.
    if (outputs[i].ty() != binding.dtype) {
      base::panic_assert_eq_failed(fmt::format("{:?}", base::dbg(outputs[i].ty())),
                                   fmt::format("{:?}", base::dbg(binding.dtype)));
    }
    // A repeated origin would otherwise overwrite the tensor placed there before.
    if (slots[binding.origin_idx]) base::panic("assertion failed: outputs[t.origin_idx].is_none()");
    slots[binding.origin_idx] = UntypedShapedTensor{binding.layout.shape(), binding.layout.base(),
                                                    binding.layout.strides(), std::move(outputs[i])};
  }
  std::vector<UntypedShapedTensor> tensors;
  tensors.reserve(slots.size());
  for (auto& slot : slots) {
    if (!slot) base::panic("called `Option::unwrap()` on a `None` value: an output position without a tensor");
    tensors.push_back(std::move(*slot));
  }
  return tensors;
}

namespace {

// The parameters are taken by value so that the coroutine frame owns them: backend, key and
// buffers stay valid while the run is suspended.
base::async::Task<std::vector<sprinter::Buffer>> run_segment_body(std::shared_ptr<const PreparedBackend> backend,
                                                                  SegmentKey key, std::vector<sprinter::Buffer> inputs,
                                                                  std::vector<sprinter::Buffer> outputs,
                                                                  std::optional<ForwardTracingMeta> meta) {
  // Tested before the lookup, so a non-zero segment gets this message rather than the one about a
  // missing segment.
  if (key.segment_id != 0) {
    base::panic_assert_eq_failed(fmt::format("{}", key.segment_id), "0", "only 1seg models are supported now");
  }
  const auto found = backend->segments.find(key);
  if (found == backend->segments.end()) base::panic(fmt::format("No prepared segment for {}", debug_text(key)));
  // The copied pointer keeps the runnable and the tensor bindings passed to it alive until the run
  // ends.
  const std::shared_ptr<const PreparedSegment> segment = found->second;
  std::vector<sprinter::Buffer> temps = backend->temp_pool.take(key);
  co_await segment->runnable->run(inputs, outputs, temps, segment->tensors, std::move(meta));
  // Must follow the co_await: until the run has finished, the program may still use the
  // temporaries, and another run could take them from the pool.
  backend->temp_pool.give_back(std::move(temps));
  co_return outputs;
}

}  // namespace

base::async::Task<std::vector<sprinter::Buffer>> run_segment(std::shared_ptr<const PreparedBackend> backend,
                                                             PipelineId pipeline_id, SegmentId segment_id,
                                                             sprinter::Device device,
                                                             std::vector<sprinter::Buffer> inputs,
                                                             std::vector<sprinter::Buffer> outputs,
                                                             std::optional<ForwardTracingMeta> meta) {
  base::log::Span span = backend_span("run_segment");
  if (span.is_enabled()) {
    span.field("pipeline_id", fmt::format("PipelineId({})", pipeline_id))
        .field("segment_id", fmt::format("SegmentId({})", segment_id))
        .field("device", fmt::format("{:?}", base::dbg(device)))
        .field("forward_tracing_meta", debug_text(meta))
        .field("name", "Backend::run_segment")
        .field("cat", "Generator");
  }
  // The span goes with the body instead of being held by a guard here, since a guard kept across
  // co_await would leave the span entered while the thread serves other tasks.
  co_return co_await base::async::in_span(
      std::move(span), run_segment_body(std::move(backend), SegmentKey{pipeline_id, segment_id, device},
                                        std::move(inputs), std::move(outputs), std::move(meta)));
}

base::async::Task<ForwardOutcome> forward(std::shared_ptr<const PreparedBackend> backend, ForwardTaskContext context,
                                          std::optional<ForwardTracingMeta> meta) {
  const ActionContext action = context.action;
  base::log::Span span = backend_span("forward");
  if (span.is_enabled()) {
    span.field("forward_tracing_meta", debug_text(meta))
        .field("name", "Backend::forward")
        .field("cat", "Generator")
        .field("pipeline_idx", action.pipeline_id)
        .field("device", fmt::format("{}", action.device));
  }
  SegmentId segment_id = 0;
  std::vector<sprinter::Buffer> outputs;
  std::vector<sprinter::Buffer> inputs;
  {
    // The lookups and the input's preparation belong to the span; the run enters it anew on
    // each resumption.
    const auto entered = span.enter();
    const sprinter::NpuDevice* npu = action.device.npu();
    // The model tables are keyed by chip; a device that is no NPU uses entry 0.
    const DeviceIndex index = npu != nullptr ? npu->device_idx : 0;
    const auto model = backend->models.models.find(index);
    const bool served = model != backend->models.models.end() &&
                        std::find(model->second.devices.begin(), model->second.devices.end(), action.device) !=
                            model->second.devices.end();
    // The draft models are asked only if the main ones do not serve the device. An entry for the
    // chip is not enough in either table: its device list must contain this very device.
    const bool draft_served = !served && backend->models.draft_models && [&] {
      const auto draft = backend->models.draft_models->find(index);
      return draft != backend->models.draft_models->end() &&
             std::find(draft->second.devices.begin(), draft->second.devices.end(), action.device) !=
                 draft->second.devices.end();
    }();
    // The two stops tell the cases apart: no main entry for the chip gives this one, a main entry
    // whose list lacks the device gives the next.
    if (model == backend->models.models.end() && !draft_served) base::panic("no entry found for key");
    if (!served && !draft_served) {
      base::panic("assertion failed: self.info[device_index].devices.contains(&action.device)");
    }
    if (context.segments.empty()) base::panic("action doesn't have pipeline segment to exec");
    segment_id = context.segments.front();
    // Segment and output buffers leave the front of their lists together, so a context handed back
    // starts at the following segment.
    context.segments.erase(context.segments.begin());
    if (context.buffers.empty()) base::panic("an action without output buffers for its segment");
    outputs = std::move(context.buffers.front());
    context.buffers.erase(context.buffers.begin());
    // Buffers are the previous segment's results and go in as they are; tensors are still in
    // pipeline order and need process_input, which resolves them through the bindings of segment
    // 0.
    inputs = std::holds_alternative<std::vector<sprinter::Buffer>>(context.inputs)
                 ? std::move(std::get<std::vector<sprinter::Buffer>>(context.inputs))
                 : process_input(*backend, action.pipeline_id, action.device,
                                 std::move(std::get<std::vector<UntypedShapedTensor>>(context.inputs)));
  }
  // The block above has ended, so its guard is gone before the span is moved away and the
  // coroutine suspends.
  std::vector<sprinter::Buffer> written = co_await base::async::in_span(
      std::move(span), run_segment(backend, action.pipeline_id, segment_id, action.device, std::move(inputs),
                                   std::move(outputs), std::move(meta)));
  if (!context.segments.empty()) {
    // Storing buffers switches the variant's alternative, so the next forward skips process_input.
    // The action, with its permit, travels on in the same context.
    context.inputs = std::move(written);
    co_return ForwardOutcome(std::move(context));
  }
  co_return ForwardOutcome(process_output(*backend, action.pipeline_id, action.device, std::move(written)));
}

}  // namespace generator
