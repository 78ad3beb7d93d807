#include "torch-gm-rs/fx/sym_expr.h"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// Copies, comparisons, destruction and the rendering walk the tree on explicit stacks: a
// sum of many terms folds into a tree as deep as it is long, and no walk may need a stack
// frame per level.

std::unique_ptr<SymExpr> SymExpr::node_like(const SymExpr& other) {
  auto node = std::unique_ptr<SymExpr>(new SymExpr);
  node->kind_ = other.kind_;
  node->op_ = other.op_;
  node->value_ = other.value_;
  node->name_ = other.name_;
  return node;
}

SymExpr::SymExpr(const SymExpr& other) : kind_(other.kind_), op_(other.op_), value_(other.value_), name_(other.name_) {
  std::vector<std::pair<const SymExpr*, SymExpr*>> pending{{&other, this}};
  while (!pending.empty()) {
    const auto [from, to] = pending.back();
    pending.pop_back();
    if (from->first_ == nullptr) continue;
    to->first_ = node_like(*from->first_);
    to->second_ = node_like(*from->second_);
    pending.emplace_back(from->first_.get(), to->first_.get());
    pending.emplace_back(from->second_.get(), to->second_.get());
  }
}

SymExpr::SymExpr(SymExpr&& other) noexcept = default;

SymExpr& SymExpr::operator=(const SymExpr& other) {
  if (this != &other) *this = SymExpr(other);
  return *this;
}

SymExpr& SymExpr::operator=(SymExpr&& other) noexcept = default;

// The operands are taken apart here, so that each node is destroyed without operands.
SymExpr::~SymExpr() {
  if (first_ == nullptr) return;
  std::vector<std::unique_ptr<SymExpr>> pending;
  pending.push_back(std::move(first_));
  pending.push_back(std::move(second_));
  while (!pending.empty()) {
    std::unique_ptr<SymExpr> node = std::move(pending.back());
    pending.pop_back();
    if (node->first_ == nullptr) continue;
    pending.push_back(std::move(node->first_));
    pending.push_back(std::move(node->second_));
  }
}

namespace {

// The order of two nodes by their own fields, operands left out.
std::strong_ordering compare_sym_nodes(const SymExpr& a, const SymExpr& b) {
  if (a.kind() != b.kind()) return a.kind() <=> b.kind();
  switch (a.kind()) {
    case SymExpr::Kind::Const: return a.value() <=> b.value();
    case SymExpr::Kind::Var:
      // char_traits<char> compares as unsigned bytes, the shorter of two equal prefixes first.
      return a.name().compare(b.name()) <=> 0;
    case SymExpr::Kind::BinOp: break;
  }
  return a.op() <=> b.op();
}

}  // namespace

// Node by node in prefix order: the first operands' trees before the second operands'.
std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b) {
  std::vector<std::pair<const SymExpr*, const SymExpr*>> pending{{&a, &b}};
  while (!pending.empty()) {
    const auto [x, y] = pending.back();
    pending.pop_back();
    if (const auto order = compare_sym_nodes(*x, *y); order != 0) return order;
    if (x->kind() != SymExpr::Kind::BinOp) continue;
    pending.emplace_back(&x->second(), &y->second());
    pending.emplace_back(&x->first(), &y->first());
  }
  return std::strong_ordering::equal;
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

namespace {

// One step of the rendering: a node at its indentation (in levels of four blanks), a fixed
// text, or a line break followed by the indentation of a level.
struct SymRenderStep {
  enum class Kind : uint8_t { Node, Text, LineBreak } kind;
  const SymExpr* expr = nullptr;
  std::string_view text;
  uint32_t level = 0;
};

// The layouts of the record and tuple builders (base/debug_writer.h), written as the steps
// of one node pushed in reverse, so that the first step is taken next.
void push_sym_binop_steps(std::vector<SymRenderStep>& steps, const SymExpr& expr, uint32_t level, bool pretty) {
  using Kind = SymRenderStep::Kind;
  const auto text = [](std::string_view t) { return SymRenderStep{Kind::Text, nullptr, t, 0}; };
  const auto line = [](uint32_t at) { return SymRenderStep{Kind::LineBreak, nullptr, {}, at}; };
  const auto node = [](const SymExpr& e, uint32_t at) { return SymRenderStep{Kind::Node, &e, {}, at}; };
  std::vector<SymRenderStep> ordered;
  const std::string_view op = expr.op() == SymExprOp::Add ? "Add" : "Mul";
  if (!pretty) {
    ordered = {text("BinOp { op: "),   text(op),   text(", args: ("), node(expr.first(), 0), text(", "),
               node(expr.second(), 0), text(") }")};
  } else {
    ordered = {text("BinOp {"), line(level + 1), text("op: "),
               text(op),        text(","),       line(level + 1),
               text("args: ("), line(level + 2), node(expr.first(), level + 2),
               text(","),       line(level + 2), node(expr.second(), level + 2),
               text(","),       line(level + 1), text("),"),
               line(level),     text("}")};
  }
  steps.insert(steps.end(), ordered.rbegin(), ordered.rend());
}

bool write_sym_leaf(base::DebugWriter& writer, const SymExpr& expr, uint32_t level) {
  const bool is_const = expr.kind() == SymExpr::Kind::Const;
  if (!writer.write(is_const ? "Const(" : "Var(")) return false;
  const std::string indentation(writer.pretty() ? 4 * (level + 1) : 0, ' ');
  if (writer.pretty() && !(writer.write("\n") && writer.write(indentation))) return false;
  if (!(is_const ? writer.write(std::to_string(expr.value())) : base::write_quoted_text(writer, expr.name()))) {
    return false;
  }
  if (!writer.pretty()) return writer.write(")");
  return writer.write(",\n") && writer.write(std::string_view(indentation).substr(4)) && writer.write(")");
}

}  // namespace

bool debug_fmt(base::DebugWriter& writer, const SymExpr& expr) {
  std::vector<SymRenderStep> steps{{SymRenderStep::Kind::Node, &expr, {}, 0}};
  std::string indentation;
  while (!steps.empty()) {
    const SymRenderStep step = steps.back();
    steps.pop_back();
    bool ok = true;
    switch (step.kind) {
      case SymRenderStep::Kind::Text: ok = writer.write(step.text); break;
      case SymRenderStep::Kind::LineBreak:
        indentation.assign(4 * static_cast<size_t>(step.level), ' ');
        ok = writer.write("\n") && writer.write(indentation);
        break;
      case SymRenderStep::Kind::Node:
        if (step.expr->kind() == SymExpr::Kind::BinOp) {
          push_sym_binop_steps(steps, *step.expr, step.level, writer.pretty());
        } else {
          ok = write_sym_leaf(writer, *step.expr, step.level);
        }
        break;
    }
    if (!ok) return false;
  }
  return true;
}

}  // namespace torch_gm_rs::fx
