#include "torch-gm-rs/fx/sym_expr.h"

#include <utility>

#include "base/debug_writer.h"

namespace torch_gm_rs::fx {

SymExpr SymExpr::constant(int64_t value) {
  SymExpr expr;
  expr.value_ = value;
  return expr;
}

SymExpr SymExpr::var(std::string name) {
  SymExpr expr;
  expr.kind_ = Kind::Var;
  expr.name_ = std::move(name);
  return expr;
}

SymExpr SymExpr::binop(SymExprOp op, SymExpr first, SymExpr second) {
  SymExpr expr;
  expr.kind_ = Kind::BinOp;
  expr.op_ = op;
  expr.first_ = std::make_unique<SymExpr>(std::move(first));
  expr.second_ = std::make_unique<SymExpr>(std::move(second));
  return expr;
}

SymExpr::SymExpr(const SymExpr& other)
    : kind_(other.kind_),
      op_(other.op_),
      value_(other.value_),
      name_(other.name_),
      first_(other.first_ ? std::make_unique<SymExpr>(*other.first_) : nullptr),
      second_(other.second_ ? std::make_unique<SymExpr>(*other.second_) : nullptr) {}

SymExpr::SymExpr(SymExpr&& other) noexcept = default;

SymExpr& SymExpr::operator=(const SymExpr& other) {
  if (this != &other) *this = SymExpr(other);
  return *this;
}

SymExpr& SymExpr::operator=(SymExpr&& other) noexcept = default;
SymExpr::~SymExpr() = default;

std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b) {
  if (a.kind_ != b.kind_) return a.kind_ <=> b.kind_;
  switch (a.kind_) {
    case SymExpr::Kind::Const: return a.value_ <=> b.value_;
    case SymExpr::Kind::Var:
      // char_traits<char> compares as unsigned bytes, the shorter of two equal prefixes first.
      return a.name_.compare(b.name_) <=> 0;
    case SymExpr::Kind::BinOp: break;
  }
  if (a.op_ != b.op_) return a.op_ <=> b.op_;
  if (const auto first = *a.first_ <=> *b.first_; first != 0) return first;
  return *a.second_ <=> *b.second_;
}

bool operator==(const SymExpr& a, const SymExpr& b) { return (a <=> b) == 0; }

SymExpr canonical_binop(SymExprOp op, SymExpr a, SymExpr b) {
  if (a < b) return SymExpr::binop(op, std::move(a), std::move(b));
  return SymExpr::binop(op, std::move(b), std::move(a));
}

SymExpr expand_power(const SymExpr& base, uint64_t count) {
  if (count == 0) return SymExpr::constant(1);
  SymExpr product = base;
  for (uint64_t i = 1; i < count; ++i) product = canonical_binop(SymExprOp::Mul, std::move(product), base);
  return product;
}

bool debug_fmt(base::DebugWriter& writer, const SymExpr& expr) {
  switch (expr.kind()) {
    case SymExpr::Kind::Const:
      return writer.tuple("Const")
          .value([&](base::DebugWriter& w) { return w.write(std::to_string(expr.value())); })
          .finish();
    case SymExpr::Kind::Var:
      return writer.tuple("Var")
          .value([&](base::DebugWriter& w) { return base::write_quoted_text(w, expr.name()); })
          .finish();
    case SymExpr::Kind::BinOp: break;
  }
  return writer.record("BinOp")
      .field("op", [&](base::DebugWriter& w) { return w.write(expr.op() == SymExprOp::Add ? "Add" : "Mul"); })
      .field("args",
             [&](base::DebugWriter& w) {
               return w.tuple("")
                   .value([&](base::DebugWriter& v) { return debug_fmt(v, expr.first()); })
                   .value([&](base::DebugWriter& v) { return debug_fmt(v, expr.second()); })
                   .finish();
             })
      .finish();
}

}  // namespace torch_gm_rs::fx
