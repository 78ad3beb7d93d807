/*
 * Turns the bindings of tensors that carry their own data into the buffers a run reads, and
 * renders tracing metadata as log text. A KV-cache buffer can be asked for only after its shared
 * cell has been filled.
 */
#include "generator/backend/segment.h"

#include <fmt/format.h>

#include <iterator>

#include "base/float_text.h"
#include "base/panic.h"

namespace generator {

sprinter::Buffer OwnDataBinding::buffer() const {
  if (param) return param->buffer;
  // A binding with neither a parameter nor a KV-cache spec ends in the same panic as an empty
  // cell.
  const UntypedShapedTensor* tensor = kv_cache ? kv_cache->cell->get() : nullptr;
  if (tensor == nullptr) base::panic("a KV-cache tensor of the segment was not allocated");
  return tensor->buffer;
}

std::vector<sprinter::Buffer> tensor_binding_buffers(std::span<const OwnDataBinding> bindings) {
  std::vector<sprinter::Buffer> buffers;
  buffers.reserve(bindings.size());
  for (const OwnDataBinding& binding : bindings) buffers.push_back(binding.buffer());
  return buffers;
}

std::string debug_text(const std::optional<ForwardTracingMeta>& meta) {
  if (!meta) return "None";
  std::string ratio = "None";
  // The decode ratio picks the form: with a prompt ratio beside it the text is Beam(prompt,
  // decode), alone it is Greedy(decode), and without it None.
  if (meta->sparse_select_ratio_decode) {
    ratio = meta->sparse_select_ratio_prompt
                ? fmt::format("Some(Beam({}, {}))", base::float_debug_text(*meta->sparse_select_ratio_prompt),
                              base::float_debug_text(*meta->sparse_select_ratio_decode))
                : fmt::format("Some(Greedy({}))", base::float_debug_text(*meta->sparse_select_ratio_decode));
  }
  std::string samples;
  for (const std::uint64_t id : meta->sample_ids) {
    fmt::format_to(std::back_inserter(samples), "{}SampleId({})", samples.empty() ? "" : ", ", id);
  }
  return fmt::format(
      "Some(ForwardTracingMeta {{ is_prefill: {}, sample_ids: [{}], batch_size: {}, sparse_select_ratio: {} }})",
      meta->is_prefill, samples, meta->batch_size, ratio);
}

}  // namespace generator
