// The element type of every tensor, buffer and IR record: one of 21 kinds (element_kind.h)
// and, for the six quantized kinds, a QuantizationInfo. A plain value; copies are deep.
//
// The queries are grouped by concern, each group defined in its own source:
//   element_type.cpp           sizes, width class, 4-bit decoding, text forms, the IR reader
//   element_type_quantization.cpp  scales, zero points and value ranges
//   element_type_pad.cpp       pad-value bit patterns
//   element_type_derive.cpp    element types built from others or from numbers
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/debug_fwd.h"
#include "base/json_read_fwd.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_index.h"
#include "npu-ir-common/element/element_kind.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/element/quantization_info.h"

namespace npu_ir_common {

class ElementType {
 public:
  // Float32.
  ElementType() = default;
  // A kind without quantization; a quantized kind is a broken invariant.
  ElementType(ElementKind kind);  // implicit: a plain kind reads as its type
  // A quantized kind with its quantization; a plain kind is a broken invariant.
  ElementType(ElementKind kind, QuantizationInfo quantization);

  ElementKind kind() const { return kind_; }
  const ElementKindInfo& kind_info() const { return npu_ir_common::kind_info(kind_); }
  bool is_quantized() const { return kind_info().quantized; }
  // The quantization of a quantized kind; null for the other kinds.
  const QuantizationInfo* quantization_info() const { return is_quantized() ? &quantization_ : nullptr; }
  QuantizationInfo* quantization_info() { return is_quantized() ? &quantization_ : nullptr; }

  // --- sizes (unsigned 64-bit; products wrap) ----------------------------------------------
  // Stop for RawInt4, Int4, RawInt5 and RawInt9, which have more than one size.
  uint64_t size_in_bytes() const;
  uint64_t size_in_bits() const;
  uint64_t bytes_for(uint64_t elements) const;
  uint64_t elements_in_bytes(uint64_t bytes) const;
  // Host buffers: RawInt5 in one byte, RawInt9 in two.
  uint64_t storage_bits() const { return kind_info().storage_bits; }
  uint64_t storage_size(uint64_t elements) const;
  uint64_t storage_elements_in_bytes(uint64_t bytes) const;
  // Code generation: RawInt5 counts 4 bits, RawInt9 8 bits.
  uint64_t codegen_bits() const { return kind_info().codegen_bits; }
  uint64_t codegen_size(uint64_t elements) const;
  uint64_t codegen_length_from_bytes(uint64_t bytes) const;
  uint64_t storage_size_of_codegen_bytes(uint64_t bytes) const;
  BitWidth bit_width() const;

  // Int4 and DoubleInt4 become Int4Decoded with their quantization; others unchanged.
  ElementType to_int4_decoded() const;
  // Also RawInt4, with the parameter (lowest finite f64, largest finite f64).
  ElementType to_int4_decoded_with_raw() const;

  // --- quantization ---------------------------------------------------------------------
  // The per-tensor queries stop unless a quantized kind has exactly one parameter; plain
  // kinds give scale 1 and zero point 0.
  double scale() const;
  std::vector<double> scales() const;
  int32_t zero_point() const;
  std::vector<int32_t> zero_points() const;
  std::pair<int32_t, double> zero_point_and_scale() const;
  // The same as errors, for types a model gives: "length of quantization parameter ({})
  // should match 1", "zero point is infinite when max == min != 0", "zero point of {}
  // overflows for i32 type".
  base::Result<std::pair<int32_t, double>, base::Report> checked_zero_point_and_scale() const;
  // The real values the kind represents: the floats (-inf, inf), Bool (0, 1), the raw
  // integers their code range, a quantized kind its single parameter.
  base::Result<QuantizationParameter, base::Report> value_range() const;

  // --- pad values -------------------------------------------------------------------------
  // The element's bit pattern; the kind must have the function's width.
  uint8_t pad_bits_1b(const PadValue& pad) const;
  uint16_t pad_bits_2b(const PadValue& pad) const;
  uint32_t pad_bits_4b(const PadValue& pad) const;
  uint64_t pad_bits_8b(const PadValue& pad) const;
  // A 32-bit word of repeated element patterns.
  uint32_t pad_word(const PadValue& pad) const;
  // The NaN pattern of a float kind as a Custom pad value.
  base::Result<PadValue, base::Report> nan_pad_value() const;

  // --- derived element types ------------------------------------------------------------
  base::Result<ElementType, base::Report> accumulation_type() const;
  static base::Result<ElementType, base::Report> int32_with_scale(double scale);
  static base::Result<ElementType, base::Report> int32_with_scales(std::vector<double> scales, AxisIndex axis);
  static base::Result<ElementType, base::Report> int8_with_zero_point_and_scale(int32_t zero_point, double scale);
  static base::Result<ElementType, base::Report> int4_with_zero_point_and_scale(int32_t zero_point, double scale);
  static base::Result<ElementType, base::Report> int4_decoded_with_zero_point_and_scale(int32_t zero_point,
                                                                                        double scale);
  static base::Result<ElementType, base::Report> double_int4_with_zero_point_and_scale(int32_t zero_point,
                                                                                       double scale);
  static base::Result<ElementType, base::Report> int8_with_range(double min, double max);
  // Becomes `target`; a quantized target takes over this type's range (its quantization,
  // or its value range as a per-tensor parameter).
  void retype(const ElementType& target);

  friend bool operator==(const ElementType& a, const ElementType& b) {
    return a.kind_ == b.kind_ && a.quantization_ == b.quantization_;
  }

  // The printed form, e.g. "f32", or for a quantized kind three lines:
  // i8 / (axes: [], <(m:-1, M:1) x 1>) / (s: 0.00784313725490196, o: 0) x 1.
  friend fmt::appender format_display(fmt::appender out, const ElementType& type);
  // Float32, or Uint8 { quantization_info: QuantizationInfo { .. } }.
  friend bool debug_fmt(base::DebugWriter& writer, const ElementType& type);

 private:
  uint64_t pad_bits(const PadValue& pad, unsigned width) const;

  ElementKind kind_ = ElementKind::Float32;
  QuantizationInfo quantization_;
};

// The serialised form: "Float32", {"Float32": ..}, or {"Int8": {"quantization_info": {..}}}.
base::Result<ElementType, base::json::ReadError> read_json(const base::json::Value& value,
                                                           base::json::Tag<ElementType>);

// The printed form as a text.
std::string to_string(const ElementType& type);

}  // namespace npu_ir_common
