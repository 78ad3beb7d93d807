#include "torch-gm-rs/fx/sym_expr_reader.h"

#include <Python.h>
#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "torch-gm-rs/internal/py_read.h"

namespace torch_gm_rs::fx {

namespace {

// Sums and products nest this deep at most; the reader recurses once per level (the trees it
// builds are walked without recursion), and past it the conversion fails with a
// RecursionError, as the interpreter's own default recursion limit does.
constexpr uint32_t kMaxSymExprNesting = 1000;

// One conversion, which counts how deep the sums, products and powers it reads are nested.
class SymExprReader {
 public:
  SymExpr extract(PyObject* value) {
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
    return from_sympy(value);
  }

  SymExpr from_sympy(PyObject* expr) {
    const std::string cls = py::class_name(expr);
    if (cls == "Integer") return SymExpr::constant(py::to_i64(py::call_method(expr, "__int__").get()));
    if (cls == "Symbol") return SymExpr::var(py::text(py::call_method(expr, "__str__").get()));
    if (cls == "One") return SymExpr::constant(1);
    const Level level(*this);
    if (cls == "Add") return fold_terms(SymExprOp::Add, expr);
    if (cls == "Mul") return fold_terms(SymExprOp::Mul, expr);
    if (cls == "Pow") return power(expr);
    py::throw_type_error("Unsupported Sympy operator, " + py::str_for_message(expr));
  }

 private:
  // One level of nesting of the value read, for as long as it is read.
  class Level {
   public:
    explicit Level(SymExprReader& reader) : reader_(reader) {
      if (++reader_.levels_ > kMaxSymExprNesting) throw_too_deep();
    }
    ~Level() { --reader_.levels_; }
    Level(const Level&) = delete;
    Level& operator=(const Level&) = delete;

   private:
    SymExprReader& reader_;
  };

  [[noreturn]] static void throw_too_deep() {
    PyErr_SetString(PyExc_RecursionError,
                    fmt::format("symbolic size nested deeper than {} levels", kMaxSymExprNesting).c_str());
    throw PythonError{};
  }

  SymExpr sympy_expression_of(PyObject* sym_int) {
    const PyRef node = py::attribute(sym_int, "node");
    const PyRef expr = py::attribute(node.get(), "expr");
    return from_sympy(expr.get());
  }

  static PyObject* sympy_args(PyObject* expr, PyRef& holder) {
    holder = py::attribute(expr, "args");
    if (!PyTuple_Check(holder.get())) py::throw_conversion_error(holder.get(), "PyTuple");
    return holder.get();
  }

  static PyObject* tuple_item(PyObject* tuple, Py_ssize_t index) { return py::check(PyTuple_GetItem(tuple, index)); }

  SymExpr fold_terms(SymExprOp op, PyObject* expr) {
    PyRef holder;
    PyObject* args = sympy_args(expr, holder);
    SymExpr folded = extract(tuple_item(args, 0));
    folded = SymExpr::binop(op, std::move(folded), extract(tuple_item(args, 1)));
    for (Py_ssize_t i = 2; i < PyTuple_GET_SIZE(args); ++i) {
      folded = SymExpr::binop(op, std::move(folded), extract(tuple_item(args, i)));
    }
    return folded;
  }

  // A power expands into that many copies of its base: beyond this exponent the tree would
  // take more memory than any size needs, so it is refused as an expression the reader does
  // not take.
  static constexpr uint64_t kMaxPowerExponent = 4096;

  SymExpr power(PyObject* expr) {
    PyRef holder;
    PyObject* args = sympy_args(expr, holder);
    const SymExpr base = extract(tuple_item(args, 0));
    const uint64_t exponent = py::to_u64(tuple_item(args, 1));
    if (exponent > kMaxPowerExponent) py::throw_type_error("Unsupported Sympy operator, " + py::str_for_message(expr));
    return expand_power(base, exponent);
  }

  uint32_t levels_ = 0;
};

}  // namespace

SymExpr extract_sym_expr(PyObject* value) { return SymExprReader().extract(value); }

SymExpr sym_expr_from_sympy(PyObject* expr) { return SymExprReader().from_sympy(expr); }

}  // namespace torch_gm_rs::fx
