// Equality of the unit records that carry constant data: the data compares by its bytes.
#include <algorithm>
#include <optional>
#include <tuple>

#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_ir {
namespace {

// Contents count, not identity: two separate buffers holding the same bytes are equal, and buffers
// of different lengths never are.
bool same_bytes(const npu_ir_common::IrBuffer& a, const npu_ir_common::IrBuffer& b) {
  return std::ranges::equal(a.as_slice(), b.as_slice());
}

bool same_bytes(const std::optional<npu_ir_common::IrBuffer>& a, const std::optional<npu_ir_common::IrBuffer>& b) {
  // Presence is compared first: past that test an empty `a` means both are empty and equal, and a
  // filled `a` means `b` can be dereferenced too.
  return a.has_value() == b.has_value() && (!a || same_bytes(*a, *b));
}

}  // namespace

namespace fetch::fetch_mode {
bool operator==(const TensorLoopWithZeropoints& a, const TensorLoopWithZeropoints& b) {
  return a.output_element_type == b.output_element_type && a.zero_points_shape == b.zero_points_shape &&
         same_bytes(a.zero_points_buffer, b.zero_points_buffer);
}
}  // namespace fetch::fetch_mode

bool operator==(const FetchSequencer& a, const FetchSequencer& b) {
  // The tuple holds references, so no field is copied. A field missing from this list is ignored
  // by the comparison, except the buffer, which goes through same_bytes below.
  const auto fields = [](const FetchSequencer& f) {
    return std::tie(f.sequencer, f.fetch_mode, f.padding, f.conversion, f.interleave, f.custom_bases,
                    f.output_partitioning_shape, f.fetch_size_mode, f.is_main_context);
  };
  return fields(a) == fields(b) && same_bytes(a.buffer, b.buffer);
}

bool operator==(const LoadRegisterFile& a, const LoadRegisterFile& b) {
  // The bytes come last, so they are read only when the other fields match.
  return a.fetch_sequencer == b.fetch_sequencer && a.fetch_network == b.fetch_network &&
         a.write_to_rf == b.write_to_rf && same_bytes(a.buffer, b.buffer);
}

}  // namespace npu_ir
