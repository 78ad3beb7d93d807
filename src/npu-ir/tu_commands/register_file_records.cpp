#include "npu-ir/tu_commands/register_file_records.h"

#include "base/debug.h"

namespace npu_ir {

uint64_t LoadTensorRegisterFile::mac_rows() const {
  uint64_t rows = 1;
  for (const npu_ir_common::TaggedAxis& axis : mac_rows_axes) rows *= axis.size;
  return rows;
}

bool debug_fmt(base::DebugWriter& writer, const LoadTensorRegisterFile& load) {
  const uint64_t mac_rows = load.mac_rows();
  return writer.record("LoadTensorRegisterFile")
      .field("load_register_file", [&](base::DebugWriter& w) { return base::render_debug(w, load.load_register_file); })
      .field("output_shape", [&](base::DebugWriter& w) { return base::render_debug(w, load.output_shape); })
      .field("mac_rows", [&](base::DebugWriter& w) { return base::render_debug(w, mac_rows); })
      .field("execution_context", [&](base::DebugWriter& w) { return base::render_debug(w, load.execution_context); })
      .finish();
}

}  // namespace npu_ir
