#include "torch-gm-rs/fx/argument_reader.h"

#include <Python.h>

#include <algorithm>
#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "torch-gm-rs/fx/sym_expr_reader.h"
#include "torch-gm-rs/fx/torch_reader.h"
#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

namespace {

// The reading of every item, or nothing (its error cleared) when one item fails.
template <class T, class Read>
std::optional<std::vector<T>> read_all(PyObject* sequence, Read&& read) {
  std::vector<T> items;
  // The size is read at every step: reading an item may run Python code that changes it.
  for (Py_ssize_t i = 0; i < PySequence_Fast_GET_SIZE(sequence); ++i) {
    const PyRef item = PyRef::borrow(PySequence_Fast_GET_ITEM(sequence, i));
    try {
      items.push_back(read(item.get()));
    } catch (const PythonError&) {
      PyErr_Clear();
      return std::nullopt;
    }
  }
  return items;
}

using OptionalNames = std::vector<std::optional<std::string>>;

// NodeList/NodeTuple, NoneList/NoneTuple or OptionalNodeList/OptionalNodeTuple of the names.
Argument node_references(OptionalNames names, ArgumentKind nodes, ArgumentKind nones, ArgumentKind mixed) {
  const auto present = static_cast<std::size_t>(
      std::count_if(names.begin(), names.end(), [](const auto& name) { return name.has_value(); }));
  if (present == names.size()) {
    std::vector<std::string> all;
    all.reserve(names.size());
    for (auto& name : names) all.push_back(std::move(*name));
    return Argument(nodes, std::move(all));
  }
  if (present == 0) return Argument(nones, static_cast<uint64_t>(names.size()));
  return Argument(mixed, std::move(names));
}

Argument read_tuple(PyObject* tuple) {
  auto names = read_all<std::optional<std::string>>(tuple, read_node_ref);
  if (!names) {
    py::throw_type_error("PyTuple, but none of NodeTuple, OptionalNodeTuple, NoneTuple, " +
                         py::repr_for_message(tuple));
  }
  return node_references(std::move(*names), ArgumentKind::NodeTuple, ArgumentKind::NoneTuple,
                         ArgumentKind::OptionalNodeTuple);
}

double to_double(PyObject* value) {
  const double result = PyFloat_AsDouble(value);
  if (result == -1.0 && PyErr_Occurred() != nullptr) throw PythonError{};
  return result;
}

Argument read_list(PyObject* list) {
  // The length as len() gives it: a subclass's own __len__ answers, and its error fails the reading.
  const Py_ssize_t length = PyObject_Size(list);
  if (length < 0) throw PythonError{};
  if (length == 0) return Argument(ArgumentKind::EmptyList, std::monostate{});
  if (auto names = read_all<std::optional<std::string>>(list, read_node_ref)) {
    if (auto exprs = read_all<SymExpr>(list, extract_sym_expr))
      return Argument(ArgumentKind::VecSymExpr, std::move(*exprs));
    return node_references(std::move(*names), ArgumentKind::NodeList, ArgumentKind::NoneList,
                           ArgumentKind::OptionalNodeList);
  }
  if (auto bools = read_all<bool>(list, py::to_bool)) return Argument(ArgumentKind::VecBool, std::move(*bools));
  if (auto ints = read_all<int64_t>(list, py::to_i64)) return Argument(ArgumentKind::VecInt, std::move(*ints));
  if (auto floats = read_all<double>(list, to_double)) return Argument(ArgumentKind::VecFloat, std::move(*floats));
  if (auto exprs = read_all<SymExpr>(list, extract_sym_expr))
    return Argument(ArgumentKind::VecSymExpr, std::move(*exprs));
  py::throw_type_error(
      "PyList, but none of EmptyList, NodeList, OptionalNodeList, NoneList, VecBool, VecInt, VecFloat, VecSymExpr: " +
      py::repr_for_message(list));
}

// The reading if it succeeds; its failure only means the value is of another kind.
template <class Read>
auto attempt(Read&& read, PyObject* value) -> std::optional<decltype(read(value))> {
  try {
    return read(value);
  } catch (const PythonError&) {
    PyErr_Clear();
    return std::nullopt;
  }
}

// Whether the symbolic-size reading can succeed for a value of class `cls`: for any other
// class it fails at its first step, so it is not tried (nor its error message made).
bool may_be_sym_expr(PyObject* value, const std::string& cls) {
  static constexpr std::array<std::string_view, 8> kClasses = {"int", "SymInt", "Integer", "Symbol",
                                                               "One", "Add",    "Mul",     "Pow"};
  if (std::find(kClasses.begin(), kClasses.end(), cls) != kClasses.end()) return true;
  if (cls != "Node") return false;
  const PyRef meta = py::attribute_or_null(value, "meta");
  if (!meta || !PyDict_Check(meta.get())) return false;
  PyObject* val = PyDict_GetItemWithError(meta.get(), py::interned("val"));
  if (val == nullptr) {
    PyErr_Clear();
    return false;
  }
  const PyRef held = PyRef::borrow(val);
  return attempt(py::class_name, held.get()) == std::optional<std::string>("SymInt");
}

// The torch enumerations, tried only for objects of torch's classes: the readers refuse
// every other object.
std::optional<Argument> read_torch_enumeration(PyObject* value, const std::string& cls) {
  const auto module =
      attempt([](PyObject* v) { return py::attribute_text(py::attribute(v, "__class__").get(), "__module__"); }, value);
  if (module != std::optional<std::string>("torch")) return std::nullopt;
  if (cls == "dtype") {
    if (auto dtype = attempt(read_dtype, value)) return Argument(ArgumentKind::Dtype, *dtype);
  } else if (cls == "layout") {
    if (auto layout = attempt(read_layout, value)) return Argument(ArgumentKind::Layout, *layout);
  } else if (cls == "device") {
    if (auto device = attempt(read_device, value)) return Argument(ArgumentKind::Device, *device);
  } else if (cls == "memory_format") {
    if (auto format = attempt(read_memory_format, value)) return Argument(ArgumentKind::MemoryFormat, *format);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> read_node_ref(PyObject* value) {
  if (value == Py_None) return std::nullopt;
  if (py::class_name(value) != "Node") py::throw_type_error("not an Node");
  return py::attribute_text(value, "name");
}

Argument read_argument(PyObject* value) {
  if (PyTuple_Check(value)) return read_tuple(value);
  if (PyList_Check(value)) return read_list(value);
  if (PyBool_Check(value)) return Argument(ArgumentKind::Bool, value == Py_True);
  if (PyLong_Check(value)) return Argument(ArgumentKind::Int, py::to_i64(value));
  if (PyFloat_Check(value)) return Argument(ArgumentKind::Float, PyFloat_AS_DOUBLE(value));
  if (value == Py_None) return Argument(ArgumentKind::None, std::monostate{});
  // A class name that cannot be read fails every reading below: the value is kept as it is.
  if (const auto cls = attempt(py::class_name, value)) {
    if (may_be_sym_expr(value, *cls)) {
      if (auto expr = attempt(extract_sym_expr, value)) return Argument(ArgumentKind::SymExpr, std::move(*expr));
    }
    if (*cls == "Node") {
      if (auto name = attempt(read_node_ref, value); name && *name)
        return Argument(ArgumentKind::Node, std::move(**name));
    }
    if (auto enumeration = read_torch_enumeration(value, *cls)) return std::move(*enumeration);
  }
  return Argument(ArgumentKind::Value, PyRef::borrow(value));
}

}  // namespace torch_gm_rs::fx
