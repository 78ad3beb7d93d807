/*
 * Converts the tensor metadata that Python objects carry into plain records. read_tensor_metas
 * takes one record or a sequence of them; each goes through read_tensor_meta, which passes
 * attribute after attribute to a converter through read_field. Enumerations are recognised by
 * class and then by repr text, sizes by the symbolic reader. Failures travel as PythonError beside
 * the pending Python error, and only the reading of sequence items turns them into an empty entry.
 */
#include "torch-gm-rs/fx/torch_reader.h"

#include <Python.h>

#include <array>
#include <string>
#include <utility>

#include "base/event.h"
#include "torch-gm-rs/fx/sym_expr_reader.h"
#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

namespace {

// The text that builtins.repr gives.
std::string repr_text(PyObject* value) {
  // Looked up on the first call and kept: release() gives up the reference without dropping it, so
  // the pointer stays valid. If the lookup throws, the static stays uninitialised and the next
  // call tries again.
  static PyObject* repr = [] {
    const PyRef builtins = PyRef::steal(py::check(PyImport_ImportModule("builtins")));
    return py::attribute(builtins.get(), "repr").release();
  }();
  return py::text(PyRef::steal(py::check(PyObject_CallOneArg(repr, value))).get());
}

// The class is checked before the text, so an unrelated object whose repr happens to read
// "torch.strided" is refused. `unrecognised` runs only when no row matches, which spares
// successful reads the building of a message.
template <class E, std::size_t N>
E read_enumeration(PyObject* value, std::string_view torch_class, std::string_view wrong_class,
                   const std::array<std::pair<std::string_view, E>, N>& table, auto&& unrecognised) {
  if (!is_torch_class(value, torch_class)) py::throw_type_error(std::string(wrong_class) + py::repr_for_message(value));
  const std::string text = repr_text(value);
  for (const auto& [spelling, result] : table) {
    if (spelling == text) return result;
  }
  py::throw_type_error(unrecognised());
}

// Keeps the order of the sequence: a shape (2, s0) gives Const(2), Var("s0"), and an empty one
// gives no entries. Each item gets a reader of its own, so the nesting limit counts per size.
std::vector<SymExpr> read_sym_exprs(PyObject* sequence) {
  std::vector<SymExpr> exprs;
  py::for_each_sequence_item(sequence, [&](PyObject* item) { exprs.push_back(extract_sym_expr(item)); });
  return exprs;
}

TextMap<PyRef> read_handle_map(PyObject* dict) {
  py::require_dict(dict);
  TextMap<PyRef> map;
  py::for_each_item(dict,
                    [&](PyObject* key, PyObject* value) { map.insert_or_assign(py::text(key), PyRef::borrow(value)); });
  return map;
}

// Reads one field: a failed lookup is raised unchanged, a failed conversion as a TypeError
// naming the field, caused by the conversion's error.
template <class Convert>
auto read_field(PyObject* meta, const char* field, Convert&& convert) {
  const PyRef value = py::attribute(meta, field);
  try {
    return convert(value.get());
  } catch (const PythonError&) {
    PyObject* type = nullptr;
    PyObject* cause = nullptr;
    PyObject* traceback = nullptr;
    // Fetching clears the pending error and hands its three references to this block. Normalising
    // makes `cause` a real exception instance, which the traceback and cause setters below need.
    PyErr_Fetch(&type, &cause, &traceback);
    PyErr_NormalizeException(&type, &cause, &traceback);
    if (traceback != nullptr) PyException_SetTraceback(cause, traceback);
    Py_XDECREF(type);
    Py_XDECREF(traceback);
    const std::string message = std::string("failed to extract field TensorMeta.") + field;
    PyObject* error = PyObject_CallFunction(PyExc_TypeError, "s", message.c_str());
    // Here the pending error is the one from the failed construction, and that one is passed on
    // instead.
    if (error == nullptr) {
      Py_XDECREF(cause);
      throw;
    }
    // This call takes over the reference to `cause`, so it is not released here, whereas `error`
    // still is, once PyErr_SetObject holds its own.
    PyException_SetCause(error, cause);
    PyErr_SetObject(PyExc_TypeError, error);
    Py_DECREF(error);
    throw;
  }
}

// A failed item yields nullopt rather than ending the whole read. Exceptions other than
// PythonError still pass through.
std::optional<TensorMeta> read_tensor_meta_or_none(PyObject* value) {
  try {
    return read_tensor_meta(value);
  } catch (const PythonError&) {
    const std::string error = py::take_error_text();
    VL_WARN("torch_gm_rs::fx::gm", "Failed to extract TensorMeta with error {}", error);
    return std::nullopt;
  }
}

}  // namespace

// Compares names, not type identity, so a subclass with another name or module does not match.
bool is_torch_class(PyObject* value, std::string_view name) {
  const PyRef cls = py::attribute(value, "__class__");
  if (py::attribute_text(cls.get(), "__module__") != "torch") return false;
  return py::attribute_text(cls.get(), "__name__") == name;
}

Dtype read_dtype(PyObject* value) {
  using enum Dtype;
  // Aliases share a value: "torch.half" and "torch.float16" both give Float16. The row count is
  // written out, so a new row must raise it; a count too high would add rows with an empty
  // spelling.
  static constexpr std::array<std::pair<std::string_view, Dtype>, 20> kTable = {{
      {"torch.float32", Float32},
      {"torch.float", Float32},
      {"torch.float64", Float64},
      {"torch.double", Float64},
      {"torch.complex64", Complex64},
      {"torch.cfloat", Complex64},
      {"torch.complex128", Complex128},
      {"torch.cdouble", Complex128},
      {"torch.float16", Float16},
      {"torch.half", Float16},
      {"torch.bfloat16", Bfloat16},
      {"torch.uint8", Uint8},
      {"torch.int8", Int8},
      {"torch.int16", Int16},
      {"torch.short", Int16},
      {"torch.int32", Int32},
      {"torch.int", Int32},
      {"torch.int64", Int64},
      {"torch.long", Int64},
      {"torch.bool", Bool},
  }};
  return read_enumeration(value, "dtype", "Not a torch.dtype type, ", kTable,
                          [&] { return "Unknown type of tensor, " + py::repr_for_message(value); });
}

Layout read_layout(PyObject* value) {
  static constexpr std::array<std::pair<std::string_view, Layout>, 2> kTable = {{
      {"torch.strided", Layout::Strided},
      {"torch.sparse_coo", Layout::SparseCoo},
  }};
  return read_enumeration(value, "layout", "Not a torch.layout type, ", kTable,
                          [&] { return "Unknown tensor layout, " + py::repr_for_message(value); });
}

MemoryFormat read_memory_format(PyObject* value) {
  static constexpr std::array<std::pair<std::string_view, MemoryFormat>, 4> kTable = {{
      {"torch.contiguous_format", MemoryFormat::ContiguousFormat},
      {"torch.channels_last", MemoryFormat::ChannelsLast},
      {"torch.channels_last_3d", MemoryFormat::ChannelsLast3d},
      {"torch.preserve_format", MemoryFormat::PreserveFormat},
  }};
  return read_enumeration(value, "memory_format", "Not a torch.memory_format type, ", kTable,
                          [] { return std::string("unsupported type ob memory format"); });
}

Device read_device(PyObject* value) {
  if (!is_torch_class(value, "device")) py::throw_type_error("Not a torch.device type, " + py::repr_for_message(value));
  const std::string type = py::attribute_text(value, "type");
  Device device;
  // torch.device("cuda:1") has index 1, while a device without a number has None, which is no int
  // and leaves `index` as Device initialises it.
  if (const PyRef index = py::attribute_or_null(value, "index"); index && PyLong_Check(index.get())) {
    device.index = py::to_u64(index.get());
  }
  if (type == "cpu") {
    device.type = Device::Type::Cpu;
  } else if (type == "cuda") {
    device.type = Device::Type::Cuda;
  } else if (type == "mps") {
    device.type = Device::Type::Mps;
  } else {
    py::throw_type_error("Unknown device type, " + py::repr_for_message(value));
  }
  return device;
}

TensorMeta read_tensor_meta(PyObject* value) {
  TensorMeta meta;
  meta.shape = read_field(value, "shape", read_sym_exprs);
  meta.dtype = read_field(value, "dtype", read_dtype);
  meta.requires_grad = read_field(value, "requires_grad", py::to_bool);
  meta.stride = read_field(value, "stride", read_sym_exprs);
  // None is caught first because read_memory_format would refuse it as a foreign class.
  meta.memory_format = read_field(value, "memory_format", [](PyObject* format) {
    return format == Py_None ? std::nullopt : std::optional<MemoryFormat>(read_memory_format(format));
  });
  meta.is_quantized = read_field(value, "is_quantized", py::to_bool);
  meta.qparams = read_field(value, "qparams", read_handle_map);
  return meta;
}

// A lone record is read strictly, its failure reaching the caller, while items of a sequence may
// fail one by one and keep their positions.
TensorMetas read_tensor_metas(PyObject* value) {
  const std::string cls = py::class_name(value);
  TensorMetas metas;
  if (cls == "TensorMetadata") {
    metas.emplace_back(read_tensor_meta(value));
    return metas;
  }
  const bool list = cls == "list" || cls == "immutable_list";
  if (!list && cls != "tuple") py::throw_type_error("Unknown format of tensor meta: " + cls);
  // The class was matched by name only, but the PySequence_Fast macros below access list or tuple
  // memory directly, so the real type must be confirmed first.
  if (list ? !PyList_Check(value) : !PyTuple_Check(value))
    py::throw_conversion_error(value, list ? "PyList" : "PyTuple");
  // The size is read at every step: reading an item runs Python code, which may change it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(value); ++i) {
    // Holds the item by its own reference, since the list may drop it while it is being read.
    const PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(value, i));
    metas.push_back(read_tensor_meta_or_none(item.get()));
  }
  return metas;
}

}  // namespace torch_gm_rs::fx
