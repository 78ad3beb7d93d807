/*
 * Counts the rows of a tensor register-file load and renders the load for debugging. The dump asks
 * for the count first and prints its error text when the count fails, so the output is complete
 * either way.
 */
#include "npu-ir/tu_commands/register_file_records.h"

#include <fmt/format.h>

#include "base/arith.h"
#include "base/debug.h"

namespace npu_ir {

base::Result<uint64_t, base::Report> LoadTensorRegisterFile::mac_rows() const {
  // Starts at 1, so a load without mac rows axes has one row.
  uint64_t rows = 1;
  for (const npu_ir_common::TaggedAxis& axis : mac_rows_axes) {
    // Checked at each step: two axes of 2^40 would give 2^80 and end in the error, not in a
    // wrapped count.
    const std::optional<uint64_t> product = base::checked_mul(rows, axis.size);
    if (!product) return base::unexpected(base::Report("the mac rows axes hold more rows than 64 bits count"));
    rows = *product;
  }
  return rows;
}

bool debug_fmt(base::DebugWriter& writer, const LoadTensorRegisterFile& load) {
  const base::Result<uint64_t, base::Report> mac_rows = load.mac_rows();
  return writer.record("LoadTensorRegisterFile")
      .field("load_register_file", [&](base::DebugWriter& w) { return base::render_debug(w, load.load_register_file); })
      .field("output_shape", [&](base::DebugWriter& w) { return base::render_debug(w, load.output_shape); })
      .field("mac_rows",
             [&](base::DebugWriter& w) {
               // Angle brackets set an error message apart from a real count.
               return mac_rows ? base::render_debug(w, *mac_rows)
                               : w.write(fmt::format("<{}>", mac_rows.error().message()));
             })
      .field("execution_context", [&](base::DebugWriter& w) { return base::render_debug(w, load.execution_context); })
      .finish();
}

}  // namespace npu_ir
