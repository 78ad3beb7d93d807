// Building and checking a register-file write: the bytes it stores, the hardware limits of its
// register file, and the shape the written data has there.
#pragma once

#include <cstdint>
#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir/tu_commands/register_file_records.h"

namespace npu_ir_common {
struct BufferShape;
}  // namespace npu_ir_common

namespace npu_ir {

// The write of `fields` with `flit_size` the configured fetch_network_width, doubled for a
// double flit (none: one), and the replacements applied to its source shape
// (MultiShape::update_axes_from_map), verified; a failure carries the record's pretty form as its
// context.
base::Result<WriteToRegisterFile, base::Report> make_register_file_write(
    WriteToRegisterFile fields, const npu_ir_common::MultiShapeAxisMap& axis_replacements,
    std::optional<bool> double_flit);

// flit_size * (V * P + min(R, V)) for the F = rf_size / flit_size flits, P = F / W periods of W
// flits and R flits left over. A flit_size or W of 0 and a count past 64 bits are errors.
base::Result<uint64_t, base::Report> written_bytes(const WriteToRegisterFile& write);

// The source shape converts to a buffer shape; the offset alignment, the capacity (the typed
// InsufficientRegisterFile) and V <= W of the register file; rf_size a whole number of
// fetch network widths; the buffer's tail alignment one flit of elements. The first failure is
// the result.
base::Result<void, base::Report> verify(const WriteToRegisterFile& write);

// The converted source shape for a plain write (W = V, no data offset, rf_size not below the
// in-slice volume); else the configured chips and clusters and the source's partitioning with
// one untagged tail axis of the written elements, aligned to the elements of the SRAM-unit
// fetch width.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const WriteToRegisterFile& write);

// The data a load leaves in its register file: the write's output shape when the write starts
// past the head of the stream or stores less than its source's in-slice volume, else the fetch
// network's output with the tail part of the fetch sequencer's source. A record whose write or
// network has no output shape (one read without its checks) gives their error.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const LoadRegisterFile& load);
// The element type the write stores, whatever the fetch network carries.
npu_ir_common::ElementType output_element_type(const LoadRegisterFile& load);

}  // namespace npu_ir
