// A torch FX graph module read into the FX records by attribute access only: its parameters'
// and buffers' memory, then its graph's nodes in the graph's order. Strict about structure
// (any unreadable name, op, target, argument, stack trace, meta or user fails the read), lenient
// about tensor descriptions (absent, and logged, when unreadable). Failures set a Python error
// and throw PythonError; nothing partial is returned. The interpreter lock is held.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "torch-gm-rs/fx/records.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

GraphModule read_graph_module(PyObject* module);
Graph read_graph(PyObject* graph);
Node read_node(PyObject* node);
// TypeError "unsupported op type, <text>" for a text that is no FX op.
OpType read_op_type(std::string_view text);
Target read_target(PyObject* target);
std::vector<std::string> read_users(PyObject* node);

}  // namespace torch_gm_rs::fx
