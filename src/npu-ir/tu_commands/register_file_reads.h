// What the register files deliver when read: the element type, projection and shape of a
// tensor register-file read feeding the MAC array, and of a vector register-file indexer with
// its byte base address; the per-slice byte gather of a vector register-file read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/strided_axes.h"

namespace npu_ir_common {
class IrBuffer;
struct BufferShape;
struct TensorLike;
}  // namespace npu_ir_common

namespace npu_ir {

struct TensorRegisterFileSequencer;
struct VectorRegisterFileIndexer;

// Where the tail of a read begins: n - k for the shortest innermost run of k axes whose size
// product is a multiple of `width` (k = 0 for a width of 1). No such run ("invalid output tail
// shape") and a width of 0 are errors.
base::Result<std::size_t, base::Report> read_tail_start(std::span<const npu_ir_common::StridedAxis> axes,
                                                        uint64_t width);

// --- the tensor register file -------------------------------------------------------------
// The product of the mac rows axes' sizes (1 for none); past 64 bits an error.
base::Result<uint64_t, base::Report> mac_rows(const TensorRegisterFileSequencer& sequencer);
// The data type as the MAC array reads it: 4-bit kinds per tensor (zero point 0, scale 1) or
// widened to RawInt8, the 8-bit kinds RawInt8. Another type is an error.
base::Result<npu_ir_common::ElementType, base::Report> register_element_type(
    const TensorRegisterFileSequencer& sequencer);
// The sequencer's projection; a DoubleInt4 read widened to 8 bits steps over bytes twice as
// far and reads each as two values of an innermost "type" axis. A doubled stride or base past
// 64 bits is an error.
base::Result<npu_ir_common::StridedAxes, base::Report> read_projection(const TensorRegisterFileSequencer& sequencer);
// read_tail_start of the read projection at the register element type's mac_width.
base::Result<std::size_t, base::Report> tail_start(const TensorRegisterFileSequencer& sequencer);
// The configured chips and clusters, the source's partitioning; the axes before the tail start with the mac
// rows axes (more than one row) as the in-slice part; the tail; aligned to the mac_width.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const TensorRegisterFileSequencer& sequencer);

// --- the vector register file ----------------------------------------------------------------
// The projection's base times the element size in bytes, a 16-bit address: a base, a size or
// a product outside 0..65535 is an error.
base::Result<uint16_t, base::Report> base_address(const VectorRegisterFileIndexer& indexer);
// The projection's axes with a stride-0 "tile_axis" axis before position index + i for the
// i-th tile entry (appended past the last axis) and, for a broadcast read, an innermost
// "broadcast_read" axis of ve_max_access_width lanes (halved for the floating-point modules).
// Base 0.
npu_ir_common::StridedAxes read_part(const VectorRegisterFileIndexer& indexer);
// The configured chips and clusters, the source's partitioning, the read part split at read_tail_start for
// ve_max_access_width, aligned to it.
base::Result<npu_ir_common::BufferShape, base::Report> output_shape(const VectorRegisterFileIndexer& indexer);

// For each of `slices` equal chunks of `input` and `output`: output chunk[destinations[k]] =
// input chunk[sources[k]]. Bytes that no destination reaches are 0. Errors: no slice, an input
// that is empty or no multiple of the slices, an output no multiple of them, offset lists of
// different lengths, a negative offset ("out of range integral type conversion attempted"),
// an offset past its chunk and a chunk past 4 GiB; the output is then unchanged.
base::Result<void, base::Report> gather_slice_bytes(std::span<const std::byte> input, std::span<std::byte> output,
                                                    std::span<const int64_t> sources,
                                                    std::span<const int64_t> destinations, uint64_t slices);

// The indexer's output read from the register file, whose bytes of every slice lie one after
// the other: the read part (base 0) gathered byte by byte into the output shape, slice by slice
// (gather_slice_bytes). Element types of no whole byte size, and the errors of the shape and
// the gather, are errors.
base::Result<npu_ir_common::TensorLike, base::Report> read(const VectorRegisterFileIndexer& indexer,
                                                           const npu_ir_common::IrBuffer& register_file);

}  // namespace npu_ir
