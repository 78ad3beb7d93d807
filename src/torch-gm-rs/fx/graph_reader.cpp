/*
 * Walks a torch FX module through its Python attributes and builds native records from it.
 * read_graph_module reads both memory maps and then the graph; read_graph iterates the nodes and
 * passes each one to read_node, which gathers the parts through the smaller readers. A PythonError
 * from a lower level ends the whole read, except while tensor descriptions are read, where it is
 * logged and leaves them absent. Module, graph and node records also keep a handle to the Python
 * object they came from.
 */
#include "torch-gm-rs/fx/graph_reader.h"

#include <Python.h>

#include <array>
#include <utility>

#include "base/event.h"
#include "torch-gm-rs/fx/argument_reader.h"
#include "torch-gm-rs/fx/tensor_memory_reader.h"
#include "torch-gm-rs/fx/torch_reader.h"
#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

namespace {

constexpr const char* kLogTarget = "torch_gm_rs::fx::gm";

TensorMemoryMap read_memory_attribute(PyObject* module, const char* name) {
  const PyRef dict = py::attribute(module, name);
  py::require_dict(dict.get());
  return read_tensor_memory_map(dict.get());
}

std::vector<Argument> read_args(PyObject* node) {
  const PyRef args = py::attribute(node, "args");
  std::vector<Argument> arguments;
  py::for_each_sequence_item(args.get(), [&](PyObject* item) { arguments.push_back(read_argument(item)); });
  return arguments;
}

TextMap<Argument> read_kwargs(PyObject* node) {
  const PyRef kwargs = py::attribute(node, "kwargs");
  py::require_dict(kwargs.get());
  TextMap<Argument> arguments;
  py::for_each_item(kwargs.get(), [&](PyObject* key, PyObject* value) {
    std::string name = py::text(key);
    arguments.insert_or_assign(std::move(name), read_argument(value));
  });
  return arguments;
}

// The descriptions under meta["tensor_meta"]: absent without the item, and absent (logged)
// when it cannot be read, as before shape propagation.
std::optional<TensorMetas> read_node_tensor_meta(PyObject* meta) {
  PyObject* key = py::interned("tensor_meta");
  // A plain dict answers without raising KeyError for the usual missing item.
  const PyRef item = PyDict_CheckExact(meta) ? PyRef::borrow(PyDict_GetItemWithError(meta, key))
                                             : PyRef::steal(PyObject_GetItem(meta, key));
  // A failed lookup of whatever cause counts as a missing item. Its error is cleared because, left
  // set, it would be taken for a failure by the later PyErr_Occurred checks.
  if (!item) {
    PyErr_Clear();
    return std::nullopt;
  }
  try {
    return read_tensor_metas(item.get());
  } catch (const PythonError&) {
    const std::string error = py::take_error_text();
    VL_DEBUG(kLogTarget, "Failed to extract tensor_meta, probably it is gm before 'shape_prop' called., {}", error);
    return std::nullopt;
  }
}

void read_meta(PyObject* node, Node& into) {
  const PyRef meta = py::attribute_or_null(node, "meta");
  if (!meta) return;
  into.tensor_meta = read_node_tensor_meta(meta.get());
  // Checked after the tensor descriptions, whose lookup also accepts objects that merely support
  // item access; a meta that is no dictionary still fails the read here.
  py::require_dict(meta.get());
  py::for_each_item(meta.get(), [&](PyObject* key, PyObject* value) {
    into.meta.insert_or_assign(py::text(key), PyRef::borrow(value));
  });
}

}  // namespace

GraphModule read_graph_module(PyObject* module) {
  GraphModule read;
  read.parameters = read_memory_attribute(module, "_parameters");
  read.buffers = read_memory_attribute(module, "_buffers");
  // The handle to the graph is a temporary that lives until the end of this statement, so the
  // graph stays alive for the whole of read_graph.
  read.graph = read_graph(py::attribute(module, "graph").get());
  read.origin = PyRef::borrow(module);
  return read;
}

Graph read_graph(PyObject* graph) {
  Graph read;
  const PyRef nodes = py::attribute(graph, "nodes");
  const PyRef iterator = PyRef::steal(py::check(PyObject_GetIter(nodes.get())));
  while (const PyRef node = PyRef::steal(PyIter_Next(iterator.get()))) read.named_nodes.insert(read_node(node.get()));
  // PyIter_Next returns null both at the end and on an error, so this check is what tells a
  // complete walk from one cut short.
  if (PyErr_Occurred() != nullptr) throw PythonError{};
  read.origin = PyRef::borrow(graph);
  return read;
}

Node read_node(PyObject* node) {
  Node read;
  read.name = py::attribute_text(node, "name");
  read.op = read_op_type(py::attribute_text(node, "op"));
  read.target = read_target(py::attribute(node, "target").get());
  read.args = read_args(node);
  read.kwargs = read_kwargs(node);
  // A stack trace of None leaves the optional empty, so a present handle never holds None.
  if (PyRef trace = py::attribute(node, "stack_trace"); trace.get() != Py_None) read.stack_trace = std::move(trace);
  read_meta(node, read);
  read.users = read_users(node);
  read.origin = PyRef::borrow(node);
  return read;
}

OpType read_op_type(std::string_view text) {
  static constexpr std::array<std::pair<std::string_view, OpType>, 6> kOps = {{
      {"placeholder", OpType::Placeholder},
      {"call_function", OpType::CallFunction},
      {"call_method", OpType::CallMethod},
      {"call_module", OpType::CallModule},
      {"get_attr", OpType::GetAttr},
      {"output", OpType::Output},
  }};
  for (const auto& [spelling, op] : kOps) {
    if (spelling == text) return op;
  }
  py::throw_type_error(std::string("unsupported op type, ").append(text));
}

// Classes are told apart by name, and the order matters: builtins and operator overloads are
// callable too, so the general callable test comes last, or their names would be lost. An instance
// of a str subclass with another name misses the first test and, unless it is callable, ends in
// the TypeError.
Target read_target(PyObject* target) {
  const std::string cls = py::class_name(target);
  if (cls == "str") return StrTarget{py::text(target)};
  if (cls == "builtin_function_or_method") {
    return BuiltinFnTarget{py::attribute_text(target, "__name__"), PyRef::borrow(target)};
  }
  if (cls == "OpOverload") return TorchOpTarget{py::attribute_text(target, "_name"), PyRef::borrow(target)};
  if (PyCallable_Check(target) != 0) return CallableTarget{PyRef::borrow(target)};
  py::throw_type_error("Unsupported class of target, and not callable, cls: " + cls);
}

std::vector<std::string> read_users(PyObject* node) {
  const PyRef users = py::attribute(node, "users");
  // Users are kept by name, in the order the keys come, so node records never point at one
  // another.
  const PyRef keys = py::call_method(users.get(), "keys");
  const PyRef iterator = PyRef::steal(py::check(PyObject_GetIter(keys.get())));
  std::vector<std::string> names;
  while (const PyRef user = PyRef::steal(PyIter_Next(iterator.get())))
    names.push_back(py::attribute_text(user.get(), "name"));
  if (PyErr_Occurred() != nullptr) throw PythonError{};
  return names;
}

}  // namespace torch_gm_rs::fx
