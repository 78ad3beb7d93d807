// The normal form of symbolic sizes. `simplify` folds constants, distributes products over
// sums and, for sums without DivCeil, goes through the polynomial form, so that two
// expressions without DivCeil that denote the same polynomial simplify to identical trees:
// n + n gives (2 * n), (n + 1) * 2 gives (2 + (2 * n)).
#pragma once

#include <span>

#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir_common {

void simplify(SymExpr& expr);
SymExpr simplified(SymExpr expr);

// The steps of `simplify`, also used by substitution.
// Bottom-up: constant operands of a chain combine (wrapping), ceiling divisions of two
// constants are computed, x divceil 1 is x, and the identities of 0 and 1 apply.
void fold_constants(SymExpr& expr);
// Products distributed over sums; the result is folded and its sum canonicalised.
SymExpr expand(const SymExpr& expr);
// The terms of a sum (each product with sorted factors) sorted and rebuilt into one chain.
void canonicalize_sum(SymExpr& expr);

SymExpr add(SymExpr a, SymExpr b);
SymExpr sub(SymExpr a, SymExpr b);
// The simplified sum (Add) or product (Mul) of a list; another operator is a broken invariant.
SymExpr fold(SymExprOp op, std::span<const SymExpr> exprs);

}  // namespace npu_ir_common
