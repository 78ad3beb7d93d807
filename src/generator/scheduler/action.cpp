/*
 * Derives the tracing record and chip number from an action's data.
 */
#include "generator/scheduler/action.h"

#include <numeric>

namespace generator {

sprinter::ForwardTracingMeta tracing_meta(const ForwardOutputMeta& meta) {
  sprinter::ForwardTracingMeta out;
  out.is_prefill = meta.is_prefill;
  out.sample_ids = meta.sample_ids;
  // The 64-bit start value sets the type of the sum; row counts 1 and 4 give a batch size of 5.
  out.batch_size = std::accumulate(meta.row_counts.begin(), meta.row_counts.end(), std::uint64_t{0});
  if (meta.sparse_select_ratio) {
    out.sparse_select_ratio_prompt = meta.sparse_select_ratio->prompt;
    out.sparse_select_ratio_decode = meta.sparse_select_ratio->decode;
  }
  return out;
}

std::uint64_t chip_of(const sprinter::Device& device) {
  if (const sprinter::NpuDevice* npu = device.npu()) return npu->device_idx;
  // Anything but an NPU must be a host device here, because the pointer is dereferenced.
  return device.cpu()->index;
}

}  // namespace generator
