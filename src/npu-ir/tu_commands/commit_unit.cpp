// The commit unit's derived quantities, its data conversion and its debug form.
#include <fmt/format.h>


#include "base/arith.h"
#include "base/debug.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/commit_conversion.h"
#include "npu-ir/tu_commands/debug_fields.h"
#include "npu-ir/tu_commands/element_widths.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_ir {

// Without conversion the input's type passes through; every other conversion yields Bfloat16,
// whatever the input's type.
npu_ir_common::ElementType CommitUnit::output_element_type() const {
  if (conversion == CommitConversion::NoCommitConversion) return input_element_type;
  return npu_ir_common::ElementType(npu_ir_common::ElementKind::Bfloat16);
}

uint64_t CommitUnit::conversion_ratio() const { return conversion == CommitConversion::NoCommitConversion ? 1 : 2; }

// Two channels need the main context with dual_channel set; any other execution context counts as
// one.
uint64_t CommitUnit::num_channels() const {
  const auto* main = std::get_if<execution_context::Main>(&execution_context);
  return main != nullptr && main->dual_channel ? 2 : 1;
}

// The width is widened to 64 bits before it is multiplied. With two channels the result covers
// both, so derive_sliced_shape works on twice the fetch network's width.
uint64_t CommitUnit::data_width_in_bytes() const {
  return uint64_t{npu_config::global_config().fetch_network_width} * num_channels();
}

base::Result<uint64_t, base::Report> CommitUnit::data_width() const {
  const uint64_t bits = input_element_type.codegen_bits();
  const uint64_t bytes = data_width_in_bytes();
  // The zero test has to come first, as the remainder would otherwise divide by zero. For example,
  // 32 bytes of 4-bit elements give 256 / 4 = 64.
  if (bits == 0 || bytes * 8 % bits != 0) {
    return base::unexpected(base::Report(fmt::format("{} bytes are not a whole number of {} elements", bytes,
                                                     base::debug_string(input_element_type.kind()))));
  }
  return bytes * 8 / bits;
}

// Counted in the output's type, because an SRAM access holds the data after conversion.
// derive_sliced_shape rounds its lengths up to multiples of this.
base::Result<uint64_t, base::Report> CommitUnit::commit_size_in_elements() const {
  return elements_in_bytes(npu_config::global_config().sram_access_width, output_element_type());
}

base::Result<uint64_t, base::Report> CommitUnit::tail_volume() const {
  const npu_ir_common::ElementType output = output_element_type();
  // A whole number of elements in eight bytes gives the element width.
  const uint64_t bits = 64 / VL_TRY(elements_in_bytes(8, output));
  const std::optional<uint64_t> total = base::checked_mul(valid_count, bits);
  if (!total) return base::unexpected(base::Report(fmt::format("the bytes of {} valid elements pass 64 bits", valid_count)));
  // Bits are rounded up to whole bytes: 3 valid elements of 4 bits are 12 bits, hence 2 bytes.
  // Adding the remainder's byte after the division cannot overflow.
  return *total / 8 + (*total % 8 != 0 ? 1 : 0);
}

// The comparison is with one channel's width. A two-channel commit, whose commit_in_size
// derive_sliced_shape sets to both channels' width, therefore does not count, nor does one with a
// packed tail.
bool CommitUnit::is_full_width_commit() const {
  return valid_count == 0 && commit_in_size == npu_config::global_config().fetch_network_width;
}

// Converts a copy, so output_shape stays as it is.
base::Result<npu_ir_common::BufferShape, base::Report> CommitUnit::output_buffer_shape() const {
  return npu_ir_common::MultiShape(output_shape).to_buffer_shape();
}

base::Result<std::vector<uint8_t>, base::Report> CommitUnit::convert(std::span<const uint8_t> input) const {
  // The buffer gets its full size before the conversion, which writes into it through a view and
  // does not grow it.
  std::vector<uint8_t> output(VL_TRY(committed_bytes(conversion, input.size())));
  VL_TRY(convert_commit_data(conversion, input, output));
  return output;
}

base::Result<void, base::Report> CommitUnit::print(std::string& out) const {
  // Derived before the first write, so a failure here leaves `out` untouched.
  const uint64_t elements = VL_TRY(elements_in_bytes(commit_in_size, input_element_type));
  auto sink = fmt::format_to(std::back_inserter(out), "  input {}\ncommit_in_size: {}B (={}EA)\n", input_shape,
                             commit_in_size, elements);
  if (valid_count != 0) sink = fmt::format_to(sink, "valid_count: {}\n", valid_count);
  fmt::format_to(sink, " sliced {}\noutput {}\n", sliced_shape, output_shape);
  return {};
}

bool debug_fmt(base::DebugWriter& writer, const CommitUnit& unit) {
  // Kept in a local because rendered_field holds a reference, which must stay valid until the
  // record is finished.
  const npu_ir_common::ElementType output = unit.output_element_type();
  return writer.record("CommitUnit")
      .field("input_shape", rendered_field(unit.input_shape))
      .field("sliced_shape", rendered_field(unit.sliced_shape))
      .field("output_shape", rendered_field(unit.output_shape))
      .field("input_element_type", rendered_field(unit.input_element_type))
      .field("output_element_type", rendered_field(output))
      .field("conversion", rendered_field(unit.conversion))
      .field("valid_count", rendered_field(unit.valid_count))
      .field("output_tail_shape_alignment", rendered_field(unit.output_tail_shape_alignment))
      .field("execution_context", rendered_field(unit.execution_context))
      .field("custom_bases", rendered_field(unit.custom_bases))
      .finish();
}

}  // namespace npu_ir
