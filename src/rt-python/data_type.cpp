/*
 * Builds the Python classes `DataType` and `Axis` and translates between their instances, the
 * runtime's element kinds and numpy dtypes. Both classes wrap one small C++ value and take their
 * integer, text and equality behaviour from the same template. `axis_class` and `data_type_class`
 * build them once, on first call; functions that make or read instances call those first, since
 * nanobind can only convert a type it has registered. Conversions to and from numpy read
 * `kDataTypes`, where an entry without a numpy form is refused or matches nothing.
 */
#include "rt-python/data_type.h"

#include <fmt/format.h>
#include <nanobind/stl/string.h>

#include <string>

#include "base/panic.h"
#include "rt-python/blocking.h"
#include "rt-python/py_support.h"
#include "rt-python/well_known.h"

namespace rt_python {

namespace {

// Indexed by axis code, in step with `kAxisNames`: code 4 is "Wo" here and `WIDTH_OUTER` there. A
// missing entry would still compile and leave an empty text at the end.
constexpr std::array<std::string_view, kAxisCodeCount> kAxisLetters = {"W",  "H",  "C", "N",  "Wo", "Ho",
                                                                       "Co", "No", "G", "Go", "?"};
constexpr std::array<const char*, kAxisCodeCount> kAxisNames = {
    "WIDTH",         "HEIGHT",      "CHANNEL", "BATCH",       "WIDTH_OUTER", "HEIGHT_OUTER",
    "CHANNEL_OUTER", "BATCH_OUTER", "GROUP",   "GROUP_OUTER", "UNKNOWN"};

constexpr const char* kNoNumpy = "This type has no Numpy equivalent";
constexpr const char* kNotSupported = "This type is not yet supported by Velmora SDK";

struct AxisValue {
  uint8_t code;
};
struct DataTypeValue {
  DataType type;
};

// The value compared with another operand: an instance of the same class, else anything with
// an index conversion to a 64-bit integer; NotImplemented for the rest.
template <class Value>
nb::object compare(int64_t own, nb::handle other, bool equal, int64_t (*value_of)(const Value&)) {
  int64_t theirs = 0;
  if (nb::isinstance<Value>(other)) {
    theirs = value_of(nb::cast<const Value&>(other));
  } else {
    // Integers and objects with `__index__` pass, floats do not: `DataType.FLOAT32 == 4` is true,
    // while 4.0 gives NotImplemented and Python then settles the comparison itself.
    PyObject* index = PyNumber_Index(other.ptr());
    if (index == nullptr) {
      // A result must not be returned with an exception still set, so the failed conversion is
      // cleared first.
      PyErr_Clear();
      return nb::borrow(Py_NotImplemented);
    }
    int overflow = 0;
    theirs = PyLong_AsLongLongAndOverflow(index, &overflow);
    Py_DECREF(index);
    // An integer outside the signed 64-bit range, such as 2**63, has no value to compare. A plain
    // -1 is a real operand, as the overflow flag alone tells the two apart.
    if (overflow != 0) return nb::borrow(Py_NotImplemented);
  }
  return nb::bool_((own == theirs) == equal);
}

template <class Value>
void define_enumeration_members(nb::class_<Value>& cls, int64_t (*value_of)(const Value&),
                                std::string (*text)(const Value&)) {
  cls.def("__int__", value_of);
  cls.def("__repr__", text);
  cls.def("__str__", text);
  // Any operand, None included, gets an answer or NotImplemented.
  cls.def(
      "__eq__",
      [value_of](const Value& self, nb::handle other) { return compare<Value>(value_of(self), other, true, value_of); },
      nb::arg("other").none());
  cls.def(
      "__ne__",
      [value_of](const Value& self, nb::handle other) {
        return compare<Value>(value_of(self), other, false, value_of);
      },
      nb::arg("other").none());
  // Equality without a hash of its own: members are unhashable.
  nb::setattr(cls, "__hash__", nb::none());
}

// The class traits both classes share: the module the classes report, the documentation.
void finish_class(nb::handle cls, const char* doc, const char* constructor_signature) {
  set_class_traits(cls, constructor_signature);
  nb::setattr(cls, "__module__", nb::str("velmora.runtime"));
  nb::setattr(cls, "__doc__", nb::str(doc));
}

int64_t axis_int(const AxisValue& self) { return axis_value(self.code); }
std::string axis_text(const AxisValue& self) { return std::string(axis_letters(self.code)); }
int64_t data_type_int(const DataTypeValue& self) { return static_cast<int64_t>(self.type); }
std::string data_type_text(const DataTypeValue& self) { return std::string(data_type_name(self.type)); }

// The data type of a numpy dtype, or NotImplementedError for a dtype without one.
DataType from_numpy_dtype(nb::handle dtype) {
  const std::string kind = nb::cast<std::string>(nb::getattr(dtype, "kind"));
  const auto size = nb::cast<int64_t>(nb::getattr(dtype, "itemsize"));
  const auto alignment = nb::cast<int64_t>(nb::getattr(dtype, "alignment"));
  const std::string order = nb::cast<std::string>(nb::getattr(dtype, "byteorder"));
  const bool sub_array = !nb::getattr(dtype, "subdtype").is_none();
  // numpy writes "=" for native order and "|" where order has no meaning, as for one-byte types;
  // on a little-endian host a ">f4" dtype is refused here.
  const bool native_order = order == "<" || order == "=" || order == "|";
  if (kind.size() == 1 && alignment == size && native_order && !sub_array) {
    // Kind and size together pick at most one row: 'f' with 4 bytes gives FLOAT32. A float16 dtype
    // ('f', 2 bytes) finds none, because the FLOAT16 row has no numpy form, and ends in the error
    // below.
    for (const DataTypeInfo& info : kDataTypes) {
      if (info.numpy && info.numpy->kind == kind[0] && info.numpy->size == size) return info.kind;
    }
  }
  raise(PyExc_NotImplementedError, kNotSupported);
}

// nanobind hands `__init__` raw storage, hence the placement new on both successful paths. An
// existing `DataType` is copied and a `numpy.dtype` instance is looked up; a string or a scalar
// type such as `numpy.float32` is not converted to a dtype first and raises TypeError.
void construct_data_type(DataTypeValue* self, nb::handle v) {
  if (const std::optional<DataType> type = data_type_value(v)) {
    new (self) DataTypeValue{*type};
    return;
  }
  if (!nb::isinstance(v, well_known::numpy::dtype())) {
    raise(PyExc_TypeError, fmt::format("argument 'v': '{}' object cannot be converted to 'numpy.dtype'",
                                       nb::type_name(v.type()).c_str()));
  }
  new (self) DataTypeValue{from_numpy_dtype(v)};
}

nb::handle make_axis_class() {
  nb::class_<AxisValue> cls(class_scope(), "Axis", nb::is_final());
  refuse_construction(cls, "Axis");
  define_enumeration_members<AxisValue>(cls, &axis_int, &axis_text);
  finish_class(cls, "Axis of Tensor.", nullptr);
  // Members are plain class attributes holding instances, so they can be set only once the class
  // is registered with nanobind.
  for (uint8_t code = 0; code < kAxisCodeCount; ++code) nb::setattr(cls, kAxisNames[code], nb::cast(AxisValue{code}));
  return cls.release();
}

nb::handle make_data_type_class() {
  nb::class_<DataTypeValue> cls(class_scope(), "DataType", nb::is_final());
  // `none()` lets None reach `construct_data_type`, which then names 'NoneType' in its own
  // TypeError.
  cls.def("__init__", &construct_data_type, nb::arg("v").none());
  define_enumeration_members<DataTypeValue>(cls, &data_type_int, &data_type_text);
  cls.def_prop_ro(
      "numpy", [](const DataTypeValue& self) { return data_type_to_numpy(self.type); },
      "Return the numpy dtype corresponding to this DataType");
  // Gives the dtype's scalar class, `numpy.float32` for FLOAT32, after the warning. A data type
  // without a numpy form warns too and then raises ValueError.
  cls.def_prop_ro("numpy_dtype", [](const DataTypeValue& self) {
    warn_data_type_numpy_dtype();
    return nb::object(data_type_to_numpy(self.type).attr("type"));
  });
  leave_getter_undocumented(cls, "numpy_dtype");
  finish_class(cls, "Tensor data type.", "(v)");
  set_method_signature(cls, "__init__", "($self, /, v)");
  for (const DataTypeInfo& info : kDataTypes) {
    nb::setattr(cls, std::string(data_type_name(info.kind)).c_str(), nb::cast(DataTypeValue{info.kind}));
  }
  return cls.release();
}

}  // namespace

nb::handle class_scope() {
  // If the module cannot be made, the exception leaves the static uninitialized and the next call
  // tries again. Once made, its reference is never dropped.
  static const nb::handle scope = [] {
    PyObject* made = PyModule_New("velmora.runtime");
    if (made == nullptr) throw nb::python_error();
    return nb::handle(made);
  }();
  return scope;
}

DataType data_type_of(npu_ir_common::ElementKind kind) {
  using K = npu_ir_common::ElementKind;
  // These kinds have no row of their own: the table lists RawInt8 for INT8, so Int8 has to be
  // mapped here before the search. A kind found in neither place panics.
  switch (kind) {
    case K::Uint8: return DataType::UINT8;
    case K::Int8: return DataType::INT8;
    case K::Int32: return DataType::INT32;
    case K::Int4: return DataType::INT4;
    default: break;
  }
  for (const DataTypeInfo& info : kDataTypes) {
    if (info.element_kind == kind) return info.kind;
  }
  base::panic(fmt::format("no data type for the element kind {}", npu_ir_common::variant_name(kind)));
}

std::string_view axis_letters(uint8_t code) { return kAxisLetters[code < kAxisCodeCount ? code : kUnknownAxisCode]; }

// 9 stays 9; 10 and above become -1.
int8_t axis_value(uint8_t code) { return code < kUnknownAxisCode ? static_cast<int8_t>(code) : int8_t{-1}; }

void raise_bad_array_type(DataType type) {
  raise(PyExc_TypeError, fmt::format("bad array type: got {}", data_type_name(type)));
}

nb::object data_type_to_numpy(DataType type) {
  const std::optional<NumpyForm>& form = data_type_info(type).numpy;
  if (!form) raise(PyExc_ValueError, kNoNumpy);
  return well_known::numpy::native_dtype(form->type_char);
}

// A data type without a numpy form matches no dtype, where `data_type_to_numpy` would raise.
bool dtype_matches(nb::handle dtype, DataType type) {
  const std::optional<NumpyForm>& form = data_type_info(type).numpy;
  if (!form) return false;
  nb::object native = well_known::numpy::native_dtype(form->type_char);
  // numpy's native dtypes are shared objects: the common case needs no attribute read.
  if (dtype.is(native)) return true;
  // A different object can describe the same layout: where C long and long long are both 8 bytes,
  // numpy's 'q' dtype is not its 'l' dtype, yet kind 'i' and size 8 match INT64.
  const std::string kind = nb::cast<std::string>(nb::getattr(dtype, "kind"));
  const std::string order = nb::cast<std::string>(nb::getattr(dtype, "byteorder"));
  return kind.size() == 1 && kind[0] == form->kind && nb::cast<int64_t>(nb::getattr(dtype, "itemsize")) == form->size &&
         (order == "=" || order == "|" || order == "<");
}

void warn_data_type_numpy_dtype() {
  warn_with_caller_frame(PyExc_FutureWarning,
                         "`DataType.numpy_dtype` is misleading (returns a scalar type object) and thus deprecated. Use "
                         "`DataType.numpy` instead.");
}

nb::handle axis_class() {
  static const nb::handle cls = make_axis_class();
  return cls;
}

nb::handle data_type_class() {
  static const nb::handle cls = make_data_type_class();
  return cls;
}

// A code above 10 is stored as 10, so the instance holds an index that is valid in both axis
// tables.
nb::object new_axis(uint8_t code) {
  (void)axis_class();
  return nb::cast(AxisValue{code < kAxisCodeCount ? code : kUnknownAxisCode});
}

nb::object new_data_type(DataType type) {
  (void)data_type_class();
  return nb::cast(DataTypeValue{type});
}

std::optional<DataType> data_type_value(nb::handle object) {
  (void)data_type_class();
  if (!nb::isinstance<DataTypeValue>(object)) return std::nullopt;
  return nb::cast<const DataTypeValue&>(object).type;
}

}  // namespace rt_python
