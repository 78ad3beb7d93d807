#include "torch-gm-rs/fx/sym_expr_reader.h"

#include <Python.h>

#include <string>

#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

namespace {

SymExpr sympy_expression_of(PyObject* sym_int) {
  const PyRef node = py::attribute(sym_int, "node");
  const PyRef expr = py::attribute(node.get(), "expr");
  return sym_expr_from_sympy(expr.get());
}

PyObject* sympy_args(PyObject* expr, PyRef& holder) {
  holder = py::attribute(expr, "args");
  if (!PyTuple_Check(holder.get())) py::throw_conversion_error(holder.get(), "PyTuple");
  return holder.get();
}

PyObject* tuple_item(PyObject* tuple, Py_ssize_t index) { return py::check(PyTuple_GetItem(tuple, index)); }

SymExpr fold_terms(SymExprOp op, PyObject* expr) {
  PyRef holder;
  PyObject* args = sympy_args(expr, holder);
  SymExpr folded = extract_sym_expr(tuple_item(args, 0));
  folded = SymExpr::binop(op, std::move(folded), extract_sym_expr(tuple_item(args, 1)));
  for (Py_ssize_t i = 2; i < PyTuple_GET_SIZE(args); ++i) {
    folded = SymExpr::binop(op, std::move(folded), extract_sym_expr(tuple_item(args, i)));
  }
  return folded;
}

// A power expands into that many copies of its base, nested as deep: beyond this exponent the
// tree would exhaust the stack of every walk over it (and the memory), so it is refused as an
// expression the reader does not take.
constexpr uint64_t kMaxPowerExponent = 4096;

SymExpr power(PyObject* expr) {
  PyRef holder;
  PyObject* args = sympy_args(expr, holder);
  const SymExpr base = extract_sym_expr(tuple_item(args, 0));
  const uint64_t exponent = py::to_u64(tuple_item(args, 1));
  if (exponent > kMaxPowerExponent) py::throw_type_error("Unsupported Sympy operator, " + py::str_for_message(expr));
  return expand_power(base, exponent);
}

}  // namespace

SymExpr extract_sym_expr(PyObject* value) {
  const std::string cls = py::class_name(value);
  if (cls == "int") return SymExpr::constant(py::to_i64(value));
  if (cls == "SymInt") return sympy_expression_of(value);
  if (cls == "Node") {
    const PyRef meta = py::attribute(value, "meta");
    py::require_dict(meta.get());
    PyObject* val = PyDict_GetItemString(meta.get(), "val");
    if (val == nullptr) {
      PyErr_Clear();
      py::throw_type_error("Node that is computing symint should have val in meta");
    }
    const PyRef held = PyRef::borrow(val);
    if (py::class_name(held.get()) != "SymInt") {
      py::throw_type_error("it should be SymInt for Node to be extracted into SymExpr");
    }
    return sympy_expression_of(held.get());
  }
  return sym_expr_from_sympy(value);
}

SymExpr sym_expr_from_sympy(PyObject* expr) {
  const std::string cls = py::class_name(expr);
  if (cls == "Integer") return SymExpr::constant(py::to_i64(py::call_method(expr, "__int__").get()));
  if (cls == "Symbol") return SymExpr::var(py::text(py::call_method(expr, "__str__").get()));
  if (cls == "One") return SymExpr::constant(1);
  if (cls == "Add") return fold_terms(SymExprOp::Add, expr);
  if (cls == "Mul") return fold_terms(SymExprOp::Mul, expr);
  if (cls == "Pow") return power(expr);
  py::throw_type_error("Unsupported Sympy operator, " + py::str_for_message(expr));
}

}  // namespace torch_gm_rs::fx
