/*
 * Renders a SequencerIndirect as text, with source and destination sharing one layout through
 * format_pairs.
 */
#include "npu-config/isa_records.h"

namespace npu_config {

namespace {

// Limits and strides are paired by position and all eight pairs are printed, zeros included: base
// 4096, limits 4, 2 and strides 1, 64 begin as 4096:[4:1, 2:64.
fmt::appender format_pairs(fmt::appender out, uint64_t base, const std::array<uint16_t, 8>& limits,
                           const std::array<int32_t, 8>& strides) {
  out = fmt::format_to(out, "{}:[", base);
  for (size_t k = 0; k < limits.size(); ++k) {
    out = fmt::format_to(out, "{}{}:{}", k == 0 ? "" : ", ", limits[k], strides[k]);
  }
  return fmt::format_to(out, "]");
}

}  // namespace

fmt::appender format_display(fmt::appender out, const SequencerIndirect& descriptor) {
  out =
      fmt::format_to(out, "indirect_index,metadata = {},{}\nsrc = ", descriptor.indirect_index(), descriptor.metadata);
  out = format_pairs(out, descriptor.source_base, descriptor.source_limits, descriptor.source_strides);
  out = fmt::format_to(out, "\ndst = ");
  return format_pairs(out, descriptor.destination_base, descriptor.destination_limits, descriptor.destination_strides);
}

}  // namespace npu_config
