// Register-file loading: the fetched stream is packed into a register-file image slice by
// slice, keeping the leading valid flits of every period and, with a placement, putting them in
// interleaved groups. Offsets and sizes of the records count the chip's packed units (4 bits
// for RawInt4, Int4 and RawInt5, 8 for RawInt9) and are converted to host storage bytes before
// bytes are addressed. The image is fresh and zero-filled; the source is only read.
#pragma once

#include <cstdint>
#include <optional>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/tensor/tensor_fwd.h"

namespace npu_ir {
struct LoadRegisterFile;
struct LoadTensorRegisterFile;
struct WriteToRegisterFile;
}  // namespace npu_ir

namespace npu_executor_common {

// What each source slice gives and where it lands, in packed units: bytes start .. start + len
// of the slice go to the register-file slice from rf_start on.
struct RegisterFileRange {
  uint64_t start = 0;
  uint64_t rf_start = 0;
  uint64_t len = 0;
};

// Interleaved groups of flits: `base` in fetch-network widths, `count` groups `stride` apart,
// each `group` flits.
struct FlitPlacement {
  uint64_t base = 0;
  uint64_t count = 0;
  uint64_t stride = 0;
  uint64_t group = 0;
};

// Flit k of a slice's range is written when k mod write_flits_per_period is below
// write_valid_flits_per_period; the j-th written one goes to rf_start + j x flit_size, or with a
// placement to the slot its group gives. Stops: lengths not cut evenly into the slices, a flit
// size of 0, a range or flit outside its slice, a written flit cut short, a non-empty range with
// a period of 0, a placement with a zero divisor or starting past the flit.
void write_register_file(const npu_ir::WriteToRegisterFile& write, const npu_ir_common::IrBuffer& source,
                         npu_ir_common::IrBuffer& register_file, const RegisterFileRange& range,
                         const std::optional<FlitPlacement>& placement);

// The register-file image a load fills from its one input: the fetch sequencer's stream (no zero
// points) through the fetch network's register-file contents, written with range {0, 0,
// rf_size}; the load's register-file shape and the network's element type. Errors of the
// sequencer, the network and the shape are returned; an image of other than the shape's bytes
// per slice stops (also for the element types of no byte size).
base::Result<npu_ir_common::TensorLike, base::Report> load_register_file(const npu_ir::LoadRegisterFile& load,
                                                                         const npu_ir_common::IrBuffer& input,
                                                                         const std::optional<FlitPlacement>& placement);

// The tensor register file loaded from `source` in place: the fetch sequencer with the zero
// points, the network's register-file contents, written from rf_offset on; with an
// interleaving_flit_count the flits go in groups of that many flits, one group per mac row, the
// rows the output's in-slice flits apart. Errors of the sequencer and the network are returned
// before anything is written; an rf_offset or in-slice volume of no whole flits stops.
base::Result<void, base::Report> calculate_load_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                     const npu_ir_common::IrBuffer& source,
                                                                     npu_ir_common::IrBuffer& register_file,
                                                                     const npu_ir_common::IrBuffer* zero_points);

// The load's network and write on a stream its fetch sequencer already gave, as
// calculate_load_tensor_register_file after its fetch.
base::Result<void, base::Report> write_fetched_tensor_register_file(const npu_ir::LoadTensorRegisterFile& load,
                                                                    const npu_ir_common::TensorLike& fetched,
                                                                    npu_ir_common::IrBuffer& register_file);

// The register-file image of the write filled from data already fetched, data_offset units into
// every slice: the write's register-file shape and element type. The shape's error is returned;
// an image of other than the shape's bytes per slice stops.
base::Result<npu_ir_common::TensorLike, base::Report> write_register_file_from_buffer(
    const npu_ir::WriteToRegisterFile& write, const npu_ir_common::IrBuffer& data,
    const std::optional<FlitPlacement>& placement);

}  // namespace npu_executor_common
