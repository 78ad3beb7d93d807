// Symbolic sizes: integer expressions over named size variables (constants, variables, sums,
// products and ceiling divisions). Every variable denotes a size of at least 1. Constants are
// 64-bit two's complement and wrap on overflow.
//
// This header holds the expression type, its construction, constant extraction, structural
// queries, total order, hash and text form; the normal form is sym_simplify.h, division and
// the comparison of sizes sym_division.h.
#pragma once

#include <compare>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "base/word_hash.h"

namespace npu_ir_common {

enum class SymExprOp : uint8_t { Add, Mul, DivCeil };
VL_ENUM(SymExprOp, Add, Mul, DivCeil)

// "+", "*" or "divceil".
std::string_view op_text(SymExprOp op);

struct BinOp;

struct ConstExpr {
  int64_t value = 0;
  friend auto operator<=>(const ConstExpr&, const ConstExpr&) = default;
};
VL_TUPLE_RECORD(ConstExpr, "Const", value)

struct VarExpr {
  std::string name;
  friend auto operator<=>(const VarExpr&, const VarExpr&) = default;
};
VL_TUPLE_RECORD(VarExpr, "Var", name)

struct BinOpExpr {
  base::Boxed<BinOp> inner;

  BinOpExpr() = default;
  BinOpExpr(base::Boxed<BinOp> node) : inner(std::move(node)) {}  // NOLINT: a node converts to its expression
  // Deep copies and destruction walk the tree with a stack of their own, so that a long chain
  // cannot exhaust the call stack.
  BinOpExpr(const BinOpExpr& other);
  BinOpExpr(BinOpExpr&&) noexcept = default;
  BinOpExpr& operator=(const BinOpExpr& other);
  BinOpExpr& operator=(BinOpExpr&&) noexcept = default;
  ~BinOpExpr();
};
VL_RECORD(BinOpExpr, "BinOp", inner)

struct SymExpr : std::variant<ConstExpr, VarExpr, BinOpExpr> {
  using variant::variant;
  SymExpr() : variant(ConstExpr{}) {}

  static SymExpr constant(int64_t value) { return ConstExpr{value}; }
  static SymExpr var(std::string name) { return VarExpr{std::move(name)}; }
  // A BinOp node; the operands of Add and Mul are stored smaller first (by the total order),
  // DivCeil keeps them as given. Nothing is simplified.
  static SymExpr binary(SymExprOp op, SymExpr lhs, SymExpr rhs);
  // Const(n) for a size; a size beyond the signed 64-bit range is a broken invariant.
  static SymExpr from_size(uint64_t size);

  const int64_t* if_const() const;
  const std::string* if_var() const;
  const BinOp* if_binop() const;
  BinOp* if_binop();
  bool is_const(int64_t value) const;
  // The node's operator when it is a BinOp with that operator.
  bool is_op(SymExprOp op) const;

  // The unsigned size of a constant: "SymExpr is not a constant" for another variant, the
  // integer conversion error for a negative constant.
  base::Result<uint64_t, base::Report> to_constant() const;
  base::Result<uint64_t, base::Report> as_constant() && { return to_constant(); }
  // The signed value of a constant.
  base::Result<int64_t, base::Report> const_value() const;

  VL_OUT_OF_LINE_SPECIAL_MEMBERS(SymExpr)
  friend bool operator==(const SymExpr& a, const SymExpr& b);
  // The total structural order: Const < Var < BinOp; constants by value, names bytewise,
  // nodes by operator, then lhs, then rhs.
  friend std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b);

  friend fmt::appender format_display(fmt::appender out, const SymExpr& expr);
  friend void hash_into(base::WordHasher& hasher, const SymExpr& expr);
  // The generic rendering and reading, compiled once (sym_expr.cpp) for the many records
  // that hold expressions. The rendering hook is defined here, hidden, so that where the
  // rendering is instantiated it is no candidate for the variants, which convert to an
  // expression.
  friend bool debug_fmt(base::DebugWriter& writer, const SymExpr& expr) { return render_rules(writer, expr); }
  static bool render_rules(base::DebugWriter& writer, const SymExpr& expr);
  friend base::Result<SymExpr, base::json::ReadError> read_json(const base::json::Value& value,
                                                                base::json::Tag<SymExpr>);
};

struct BinOp {
  SymExprOp op = SymExprOp::Add;
  std::pair<SymExpr, SymExpr> args;

  const SymExpr& lhs() const { return args.first; }
  const SymExpr& rhs() const { return args.second; }
  friend bool operator==(const BinOp&, const BinOp&) = default;
  friend std::strong_ordering operator<=>(const BinOp& a, const BinOp& b);
};
VL_RECORD(BinOp, "BinOp", op, args)

// A chain of one operator: an empty list gives Const(0) for Add and Const(1) otherwise; Add
// and Mul lists are sorted (stably) first; then the elements are combined from the first on
// with SymExpr::binary.
SymExpr from_operands(SymExprOp op, std::vector<SymExpr> list);

// The operands of an Add or Mul chain (flattened), the two sides of a DivCeil node, or the
// expression itself.
std::vector<SymExpr> operands(const SymExpr& expr);
// The operands of the chain of `op` that starts at `expr`; operands with another operator
// are not entered.
std::vector<SymExpr> flatten(const SymExpr& expr, SymExprOp op);

// `operands`, moved out of an expression the caller gives up.
std::vector<SymExpr> take_operands(SymExpr&& expr);

// Calls f(operand) on each of `operands(expr)` without copying them.
template <class F>
void visit_operands(const SymExpr& expr, F&& f);

std::set<std::string> variables(const SymExpr& expr);
bool contains_div_ceil(const SymExpr& expr);

namespace sym_detail {

// The stack of a walk over a tree: the first entries in place, more on the heap, since the
// walks are many and most trees are small.
template <class T, std::size_t kInline = 16>
class WalkStack {
  static_assert(std::is_trivially_copy_constructible_v<T> && std::is_trivially_destructible_v<T>);

 public:
  WalkStack() = default;
  WalkStack(std::initializer_list<T> entries) {
    for (const T& entry : entries) push(entry);
  }
  void push(const T& entry) {
    if (size_ < kInline) {
      std::construct_at(&inline_.entries[size_], entry);
    } else {
      more_.push_back(entry);
    }
    ++size_;
  }
  T pop() {
    --size_;
    if (size_ < kInline) return inline_.entries[size_];
    const T entry = more_.back();
    more_.pop_back();
    return entry;
  }
  T& top() { return size_ <= kInline ? inline_.entries[size_ - 1] : more_.back(); }
  bool empty() const { return size_ == 0; }

 private:
  // Left unset until used.
  union Slots {
    Slots() {}
    T entries[kInline];
  } inline_;
  std::size_t size_ = 0;
  std::vector<T> more_;
};

// Calls f on each operand of the chain of `op` that starts at `expr`, left to right.
template <class F>
void visit_chain(const SymExpr& expr, SymExprOp op, F& f) {
  WalkStack<const SymExpr*> pending;
  const SymExpr* at = &expr;
  while (true) {
    const BinOp* node = at->if_binop();
    if (node != nullptr && node->op == op) {
      pending.push(&node->rhs());
      at = &node->lhs();
      continue;
    }
    f(*at);
    if (pending.empty()) return;
    at = pending.pop();
  }
}

}  // namespace sym_detail

template <class F>
void visit_operands(const SymExpr& expr, F&& f) {
  const BinOp* node = expr.if_binop();
  if (node == nullptr) return f(expr);
  if (node->op == SymExprOp::DivCeil) {
    f(node->lhs());
    return f(node->rhs());
  }
  sym_detail::visit_chain(expr, node->op, f);
}

}  // namespace npu_ir_common
