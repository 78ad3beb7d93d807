#include "npu-ir-common/sym_expr.h"

#include <algorithm>
#include <limits>

#include "base/arith.h"

namespace npu_ir_common {

std::string_view op_text(SymExprOp op) {
  switch (op) {
    case SymExprOp::Add:
      return "+";
    case SymExprOp::Mul:
      return "*";
    case SymExprOp::DivCeil:
      return "divceil";
  }
  base::panic_unreachable();
}

SymExpr SymExpr::binary(SymExprOp op, SymExpr lhs, SymExpr rhs) {
  if (op != SymExprOp::DivCeil && !(lhs < rhs)) return BinOpExpr{BinOp{op, {std::move(rhs), std::move(lhs)}}};
  return BinOpExpr{BinOp{op, {std::move(lhs), std::move(rhs)}}};
}

SymExpr SymExpr::from_size(uint64_t size) {
  const std::optional<int64_t> value = base::checked_cast<int64_t>(size);
  if (!value) base::panic_unwrap_err("TryFromIntError(())");
  return constant(*value);
}

const int64_t* SymExpr::if_const() const {
  const auto* c = std::get_if<ConstExpr>(this);
  return c ? &c->value : nullptr;
}

const std::string* SymExpr::if_var() const {
  const auto* v = std::get_if<VarExpr>(this);
  return v ? &v->name : nullptr;
}

const BinOp* SymExpr::if_binop() const {
  const auto* b = std::get_if<BinOpExpr>(this);
  return b ? &*b->inner : nullptr;
}

BinOp* SymExpr::if_binop() {
  auto* b = std::get_if<BinOpExpr>(this);
  return b ? &*b->inner : nullptr;
}

bool SymExpr::is_const(int64_t value) const {
  const int64_t* c = if_const();
  return c && *c == value;
}

bool SymExpr::is_op(SymExprOp op) const {
  const BinOp* node = if_binop();
  return node && node->op == op;
}

base::Result<uint64_t, base::Report> SymExpr::to_constant() const {
  const int64_t value = VL_TRY(const_value());
  if (value < 0) return base::unexpected(base::Report("out of range integral type conversion attempted"));
  return static_cast<uint64_t>(value);
}

base::Result<int64_t, base::Report> SymExpr::const_value() const {
  if (const int64_t* value = if_const()) return *value;
  return base::unexpected(base::Report("SymExpr is not a constant"));
}

// Chains of leaves nest to the right (a node orders after every leaf, so the chain built so
// far becomes the right operand): these walks loop over right operands and recurse into left
// ones.
bool operator==(const SymExpr& a, const SymExpr& b) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  while (true) {
    if (x->index() != y->index()) return false;
    const BinOp* p = x->if_binop();
    if (p == nullptr) return static_cast<const SymExpr::variant&>(*x) == static_cast<const SymExpr::variant&>(*y);
    const BinOp* q = y->if_binop();
    if (p->op != q->op || !(p->lhs() == q->lhs())) return false;
    x = &p->rhs();
    y = &q->rhs();
  }
}

std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  while (true) {
    if (x->index() != y->index()) return x->index() <=> y->index();
    if (const int64_t* c = x->if_const()) return *c <=> *y->if_const();
    if (const std::string* name = x->if_var()) return *name <=> *y->if_var();
    const BinOp* p = x->if_binop();
    const BinOp* q = y->if_binop();
    if (p->op != q->op) return p->op <=> q->op;
    if (const auto order = p->lhs() <=> q->lhs(); order != 0) return order;
    x = &p->rhs();
    y = &q->rhs();
  }
}

std::strong_ordering operator<=>(const BinOp& a, const BinOp& b) {
  if (a.op != b.op) return a.op <=> b.op;
  if (const auto order = a.lhs() <=> b.lhs(); order != 0) return order;
  return a.rhs() <=> b.rhs();
}

fmt::appender format_display(fmt::appender out, const SymExpr& expr) {
  if (const int64_t* value = expr.if_const()) return fmt::format_to(out, "{}", *value);
  if (const std::string* name = expr.if_var()) return fmt::format_to(out, "{}", *name);
  const BinOp& node = *expr.if_binop();
  out = fmt::format_to(out, "(");
  out = format_display(out, node.lhs());
  out = fmt::format_to(out, " {} ", op_text(node.op));
  out = format_display(out, node.rhs());
  return fmt::format_to(out, ")");
}

void hash_into(base::WordHasher& hasher, const SymExpr& expr) {
  hasher.write_word(expr.index());
  if (const int64_t* value = expr.if_const()) return hasher.write_word(static_cast<uint64_t>(*value));
  if (const std::string* name = expr.if_var()) return hasher.write_text(*name);
  const BinOp& node = *expr.if_binop();
  hasher.write_word(static_cast<uint64_t>(node.op));
  hash_into(hasher, node.lhs());
  hash_into(hasher, node.rhs());
}

namespace {

// Operand lists are short: a stable insertion sort spares the merge sort's buffer.
void sort_operands(std::vector<SymExpr>& list) {
  constexpr std::size_t kShort = 16;
  if (list.size() > kShort) return std::stable_sort(list.begin(), list.end());
  for (std::size_t i = 1; i < list.size(); ++i) {
    if (!(list[i] < list[i - 1])) continue;
    SymExpr moving = std::move(list[i]);
    std::size_t j = i;
    for (; j > 0 && moving < list[j - 1]; --j) list[j] = std::move(list[j - 1]);
    list[j] = std::move(moving);
  }
}

}  // namespace

SymExpr from_operands(SymExprOp op, std::vector<SymExpr> list) {
  if (list.empty()) return SymExpr::constant(op == SymExprOp::Add ? 0 : 1);
  if (op != SymExprOp::DivCeil) sort_operands(list);
  SymExpr accumulator = std::move(list.front());
  for (auto it = list.begin() + 1; it != list.end(); ++it) {
    accumulator = SymExpr::binary(op, std::move(accumulator), std::move(*it));
  }
  return accumulator;
}

namespace {

void flatten_into(const SymExpr& expr, SymExprOp op, std::vector<SymExpr>& out) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr || node->op != op) {
    out.push_back(expr);
    return;
  }
  if (op == SymExprOp::DivCeil) base::panic_assertion_failed("inner.op.is_associative()");
  flatten_into(node->lhs(), op, out);
  flatten_into(node->rhs(), op, out);
}

void take_chain(SymExpr&& expr, SymExprOp op, std::vector<SymExpr>& out) {
  BinOp* node = expr.if_binop();
  if (node == nullptr || node->op != op) {
    out.push_back(std::move(expr));
    return;
  }
  take_chain(std::move(node->args.first), op, out);
  take_chain(std::move(node->args.second), op, out);
}

void collect_variables(const SymExpr& expr, std::set<std::string>& out) {
  if (const std::string* name = expr.if_var()) {
    out.insert(*name);
  } else if (const BinOp* node = expr.if_binop()) {
    collect_variables(node->lhs(), out);
    collect_variables(node->rhs(), out);
  }
}

}  // namespace

std::vector<SymExpr> flatten(const SymExpr& expr, SymExprOp op) {
  std::vector<SymExpr> out;
  out.reserve(4);
  flatten_into(expr, op, out);
  return out;
}

std::vector<SymExpr> operands(const SymExpr& expr) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return {expr};
  if (node->op == SymExprOp::DivCeil) return {node->lhs(), node->rhs()};
  return flatten(expr, node->op);
}

std::vector<SymExpr> take_operands(SymExpr&& expr) {
  std::vector<SymExpr> out;
  out.reserve(4);
  BinOp* node = expr.if_binop();
  if (node == nullptr) {
    out.push_back(std::move(expr));
  } else if (node->op == SymExprOp::DivCeil) {
    out.push_back(std::move(node->args.first));
    out.push_back(std::move(node->args.second));
  } else {
    take_chain(std::move(expr), node->op, out);
  }
  return out;
}

std::set<std::string> variables(const SymExpr& expr) {
  std::set<std::string> out;
  collect_variables(expr, out);
  return out;
}

bool contains_div_ceil(const SymExpr& expr) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return false;
  return node->op == SymExprOp::DivCeil || contains_div_ceil(node->lhs()) || contains_div_ceil(node->rhs());
}

}  // namespace npu_ir_common
