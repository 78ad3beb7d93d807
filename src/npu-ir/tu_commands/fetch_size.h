// The kind of type conversion a fetch performs and the fetch size in bytes of the two forms of
// a fetch sequencer, derived from the stored records on demand. The sizes that depend on the
// chip read the process-wide configuration (npu-config/global_config.h).
#pragma once

#include <cstdint>

#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"

namespace npu_ir {

VL_ENUM_CLASS(FetchTypeConversion, uint8_t, None, Int4ToInt5, Int4ToInt32, Int8ToInt9, Int8ToInt32, Int16ToInt32,
              Float8E4M3ToFloat32, Float8E5M2ToFloat32, Bfloat16ToFloat32, Float16ToFloat32, Float32ToBfloat16,
              Int4ToInt9, Int16ToInt9, Float8E4M3ToBfloat16, Float8E5M2ToBfloat16)

// The bits of one element: 4 for RawInt4 and Int4, else eight times the size in bytes; RawInt5
// and RawInt9 have no single width, an error.
base::Result<uint64_t, base::Report> element_bits(const npu_ir_common::ElementType& type);

// The elements of `type` at its code-generation width (4 bits for RawInt4, Int4 and RawInt5, 8
// for RawInt9) in `bytes`; bytes that hold no whole number of them are an error.
base::Result<uint64_t, base::Report> codegen_elements(uint64_t bytes, const npu_ir_common::ElementType& type);

// Equal kinds, or the raw and the quantized kind of one width (RawInt4/Int4, RawInt8/Int8,
// RawUint8/Uint8, RawInt32/Int32); quantization is not compared.
bool has_same_raw_type(const npu_ir_common::ElementType& a, const npu_ir_common::ElementType& b);

// The conversion from the fetched type to `target`; a pair the unit cannot convert is an error.
base::Result<FetchTypeConversion, base::Report> fetch_type_conversion(const npu_ir_common::ElementType& fetched,
                                                                      const npu_ir_common::ElementType& target);

// What the sequencer reads after any table lookup, and what it delivers after its conversion.
npu_ir_common::ElementType fetched_element_type(const FetchSequencer& fetch);
npu_ir_common::ElementType output_element_type(const FetchSequencer& fetch);

base::Result<FetchTypeConversion, base::Report> type_conversion(const FetchSequencer& fetch);
// From the multi form's input type, or the value type of its table lookups, to its output type.
base::Result<FetchTypeConversion, base::Report> type_conversion(const MultiShapeFetchSequencer& fetch);
base::Result<FetchTypeConversion, base::Report> type_conversion(const FetchSequencerCommon& fetch);

// Whether a 4-bit sequencer element type is widened to int32 (the error of type_conversion).
base::Result<bool, base::Report> converts_int4_to_int32(const FetchSequencer& fetch);

// The largest valid fetch size (Config::sub_fetch_sizes) that divides the innermost byte run of
// the sequencer's loop levels for the preserved axes and is at most the input bytes that fill
// the fetch network with output elements. Errors: those of the loop levels, a DoubleInt4 output
// of another fetched type, and no such size.
base::Result<uint64_t, base::Report> optimal_fetch_size(const FetchSequencer& fetch);

// The bytes of one fetch. A sub fetch unit has one valid size (4 with an int4-to-int32
// conversion, else 8); a main one takes a custom size unchecked and otherwise, after the
// alignment check of its mode, the optimal size.
base::Result<uint64_t, base::Report> fetch_size(const FetchSequencer& fetch);
// The stored size, else 4 for an int4 input converted to int32, else the SRAM access width.
base::Result<uint64_t, base::Report> fetch_size(const MultiShapeFetchSequencer& fetch);
base::Result<uint64_t, base::Report> fetch_size(const FetchSequencerCommon& fetch);

}  // namespace npu_ir
