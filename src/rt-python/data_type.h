// The element types and dimension kinds that Python code sees in a model's tensor
// descriptions: the `DataType` and `Axis` classes, and the one table that ties each data type
// to the runtime's element kinds and to numpy.
#pragma once

#include <nanobind/nanobind.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/reflect.h"
#include "npu-ir-common/element/element_type.h"

namespace rt_python {

namespace nb = nanobind;

// Declared in the alphabetical order of the names, which is the order of the values.
VL_ENUM_CLASS(DataType, uint8_t, BFLOAT16, BOOL, DOUBLE_INT4, FLOAT16, FLOAT32, FLOAT64, FLOAT8E4M3, FLOAT8E5M2, INT16,
              INT32, INT4, INT4_DECODED, INT5, INT64, INT8, INT9, UINT8)

// The numpy side of the seven data types that have one.
struct NumpyForm {
  int type_number;  // numpy's type number of the native dtype
  char type_char;   // its character: numpy.dtype(type_char)
  char kind;        // dtype.kind
  uint8_t size;     // dtype.itemsize
  std::string_view short_name;
};

struct DataTypeInfo {
  DataType kind;
  // The element kind a model of this data type is described with.
  npu_ir_common::ElementKind element_kind;
  std::optional<NumpyForm> numpy;
};

inline constexpr std::array<DataTypeInfo, kDataTypeCount> kDataTypes = [] {
  using K = npu_ir_common::ElementKind;
  using D = DataType;
  constexpr std::optional<NumpyForm> kNone = std::nullopt;
  // clang-format off
  return std::array<DataTypeInfo, kDataTypeCount>{{
    {D::BFLOAT16,     K::Bfloat16,    kNone},
    {D::BOOL,         K::Bool,        kNone},
    {D::DOUBLE_INT4,  K::DoubleInt4,  kNone},
    {D::FLOAT16,      K::Float16,     kNone},
    {D::FLOAT32,      K::Float32,     NumpyForm{11, 'f', 'f', 4, "f32"}},
    {D::FLOAT64,      K::Float64,     NumpyForm{12, 'd', 'f', 8, "f64"}},
    {D::FLOAT8E4M3,   K::Float8e4m3,  kNone},
    {D::FLOAT8E5M2,   K::Float8e5m2,  kNone},
    {D::INT16,        K::RawInt16,    NumpyForm{3, 'h', 'i', 2, "i16"}},
    {D::INT32,        K::RawInt32,    NumpyForm{5, 'i', 'i', 4, "i32"}},
    {D::INT4,         K::RawInt4,     kNone},
    {D::INT4_DECODED, K::Int4Decoded, kNone},
    {D::INT5,         K::RawInt5,     kNone},
    {D::INT64,        K::RawInt64,    NumpyForm{7, 'l', 'i', 8, "i64"}},
    {D::INT8,         K::RawInt8,     NumpyForm{1, 'b', 'i', 1, "i8"}},
    {D::INT9,         K::RawInt9,     kNone},
    {D::UINT8,        K::RawUint8,    NumpyForm{2, 'B', 'u', 1, "u8"}},
  }};
  // clang-format on
}();

static_assert(base::reflect::in_kind_order<DataType>(kDataTypes), "the table lists the data types in value order");

constexpr const DataTypeInfo& data_type_info(DataType type) { return kDataTypes[static_cast<std::size_t>(type)]; }
constexpr std::string_view data_type_name(DataType type) { return base::reflect::enumerator_name(type); }

// The data type of an element kind; the quantized kinds share the data type of their storage.
DataType data_type_of(npu_ir_common::ElementKind kind);

// Dimension kinds: codes 0 to 9 are the `Axis` values of the same number, code 10 is
// `UNKNOWN`, whose value is -1.
inline constexpr uint8_t kAxisCodeCount = 11;
inline constexpr uint8_t kUnknownAxisCode = 10;
// "W", "H", ..., "?": the letters of a tensor's layout text.
std::string_view axis_letters(uint8_t code);
int8_t axis_value(uint8_t code);

// TypeError "bad array type: got {NAME}".
[[noreturn]] void raise_bad_array_type(DataType type);

// numpy's dtype object of a data type, or ValueError "This type has no Numpy equivalent".
nb::object data_type_to_numpy(DataType type);
// Whether a numpy dtype is the native dtype of the data type (same kind, size, byte order).
bool dtype_matches(nb::handle dtype, DataType type);

// The FutureWarning of the deprecated scalar-type property of `DataType`.
void warn_data_type_numpy_dtype();

// The module object in which the description classes are made (each class sets its own
// `__module__`); it is reachable from no module.
nb::handle class_scope();

// The class objects, made on first use; new instances of them.
nb::handle axis_class();
nb::handle data_type_class();
nb::object new_axis(uint8_t code);
nb::object new_data_type(DataType type);
// The value of a `DataType` instance, or nothing for another object.
std::optional<DataType> data_type_value(nb::handle object);

}  // namespace rt_python
