// The FX reader's symbolic size: a constant, a size variable, or a sum or product of two
// operands, each operand owned in its own node. Copies are deep; the total order compares the
// variant first (Const < Var < BinOp), then constants by value, names byte by byte, and
// operations by operator (Add < Mul), first and second operand. Copies, comparisons, the
// rendering and destruction walk the tree without recursion, so any depth works.
#pragma once

#include <compare>
#include <cstdint>
#include <memory>
#include <string>

namespace base {
class DebugWriter;
}

namespace torch_gm_rs::fx {

enum class SymExprOp : uint8_t { Add, Mul };

class SymExpr {
 public:
  enum class Kind : uint8_t { Const, Var, BinOp };

  static SymExpr constant(int64_t value);
  static SymExpr var(std::string name);
  // The operands in the order given.
  static SymExpr binop(SymExprOp op, SymExpr first, SymExpr second);

  SymExpr(const SymExpr& other);
  SymExpr(SymExpr&& other) noexcept;
  SymExpr& operator=(const SymExpr& other);
  SymExpr& operator=(SymExpr&& other) noexcept;
  ~SymExpr();

  Kind kind() const { return kind_; }
  int64_t value() const { return value_; }
  const std::string& name() const { return name_; }
  SymExprOp op() const { return op_; }
  const SymExpr& first() const { return *first_; }
  const SymExpr& second() const { return *second_; }

  friend std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b);
  friend bool operator==(const SymExpr& a, const SymExpr& b);

 private:
  SymExpr() = default;
  // A node with the fields of `other` and no operands yet.
  static std::unique_ptr<SymExpr> node_like(const SymExpr& other);

  Kind kind_ = Kind::Const;
  SymExprOp op_ = SymExprOp::Add;
  int64_t value_ = 0;
  std::string name_;
  std::unique_ptr<SymExpr> first_;
  std::unique_ptr<SymExpr> second_;
};

// The operation with the smaller operand first.
SymExpr canonical_binop(SymExprOp op, SymExpr a, SymExpr b);

// The product of `count` copies of `base`, built from the left through canonical_binop: the
// base itself for 1, and the empty product Const(1) for 0.
SymExpr expand_power(const SymExpr& base, uint64_t count);

// Const(1), Var("s0"), BinOp { op: Add, args: (Const(1), Var("s0")) }.
bool debug_fmt(base::DebugWriter& writer, const SymExpr& expr);

}  // namespace torch_gm_rs::fx
