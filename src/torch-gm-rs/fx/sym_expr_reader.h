// Symbolic sizes from Python: ints, torch SymInts, FX nodes computing a SymInt (meta "val")
// and sympy expressions (constants, symbols, sums, products and non-negative integer powers)
// into SymExpr. Values are recognised by class name; nothing is simplified. Failures set a
// Python error and throw PythonError; the interpreter lock is held.
#pragma once

#include "torch-gm-rs/fx/sym_expr.h"
#include "torch-gm-rs/py_ref.h"

namespace torch_gm_rs::fx {

SymExpr extract_sym_expr(PyObject* value);

// Sums and products of more than two terms fold from the left: s0 + s1 + 1 gives
// Add(Add(s0, s1), 1). A power with exponent 0 gives Const(1); one above 4096 is refused.
// Sums, products and powers nested more than 1000 deep fail with a RecursionError.
SymExpr sym_expr_from_sympy(PyObject* expr);

}  // namespace torch_gm_rs::fx
