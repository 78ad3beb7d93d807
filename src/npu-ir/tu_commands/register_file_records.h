// The register-file traffic of the tensor unit as the IR stores it: a write of the fetch
// network's flits into a register file (`WriteToRegisterFile`), the load that chains a fetch
// sequencer, a fetch network and such a write (`LoadRegisterFile`), and the load of the tensor
// register file with the rows of the multiply-accumulate array it feeds.
#pragma once

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "base/debug_writer.h"
#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

VL_ENUM_CLASS(RegisterFileType, uint8_t, TensorRegisterFile, VectorRegisterFile, MockTensorRegisterFile)

// Stores the leading `write_valid_flits_per_period` flits of every period of
// `write_flits_per_period` flits of a stream of `rf_size` bytes, from byte `rf_offset` of the
// register file on. `flit_size` is the fetch network's width, doubled on both channels.
struct WriteToRegisterFile {
  RegisterFileType register_file_type = RegisterFileType::TensorRegisterFile;
  npu_ir_common::MultiShape source_shape;
  npu_ir_common::ElementType element_type;
  uint64_t data_offset = 0;
  uint64_t rf_offset = 0;
  uint64_t rf_size = 0;
  uint64_t write_flits_per_period = 0;
  uint64_t write_valid_flits_per_period = 0;
  uint64_t interleaving_flit_count = 0;
  uint64_t flit_size = 0;
  friend bool operator==(const WriteToRegisterFile&, const WriteToRegisterFile&) = default;
  // The fields with the source shape as `input_shape` and the derived written shape after it;
  // flit_size left out (register_file_write.cpp).
  friend bool debug_fmt(base::DebugWriter& writer, const WriteToRegisterFile& write);
};
VL_RECORD(WriteToRegisterFile, "WriteToRegisterFile", register_file_type, source_shape, element_type, data_offset,
          rf_offset, rf_size, write_flits_per_period, write_valid_flits_per_period, interleaving_flit_count, flit_size)

// A null "buffer" carries no constant data; the member must be present.
struct LoadRegisterFile {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  WriteToRegisterFile write_to_rf;
  std::optional<npu_ir_common::IrBuffer> buffer;
  // Constant data compares by its bytes.
  friend bool operator==(const LoadRegisterFile& a, const LoadRegisterFile& b);
};
VL_RECORD(LoadRegisterFile, "LoadRegisterFile", fetch_sequencer, fetch_network, write_to_rf, buffer)

// Left-out "mac_rows_axes" are none, a left-out "execution_context" is the main context on one
// channel. Rendered with the derived `mac_rows` in place of its axes.
struct LoadTensorRegisterFile {
  LoadRegisterFile load_register_file;
  std::vector<npu_ir_common::TaggedAxis> mac_rows_axes;
  npu_ir_common::MultiShape output_shape;
  ExecutionContext execution_context;

  // The product of the sizes of the mac rows axes (1 for none); past 64 bits an error.
  base::Result<uint64_t, base::Report> mac_rows() const;
  friend bool debug_fmt(base::DebugWriter& writer, const LoadTensorRegisterFile& load);
  friend bool operator==(const LoadTensorRegisterFile&, const LoadTensorRegisterFile&) = default;
};
VL_RECORD(LoadTensorRegisterFile, "LoadTensorRegisterFile", load_register_file, mac_rows_axes, output_shape,
          execution_context)
VL_JSON_FIELD_RULES(LoadTensorRegisterFile, base::json::defaulted("mac_rows_axes"),
                    base::json::defaulted("execution_context"))

namespace tensor_register_file_write {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Some {
  WriteToRegisterFile write_to_register_file;
  uint64_t mac_rows = 0;
  friend bool operator==(const Some&, const Some&) = default;
};
VL_RECORD(Some, "Some", write_to_register_file, mac_rows)
}  // namespace tensor_register_file_write

// The tensor register-file write of a stage chain, if any: "None" or {"None": anything}, or
// {"Some": {"write_to_register_file": ..., "mac_rows": n}}.
struct TensorRegisterFileWrite : std::variant<tensor_register_file_write::None, tensor_register_file_write::Some> {
  using variant::variant;
};

}  // namespace npu_ir
