#include "npu-ir-common/sym/sym_expr.h"

#include <algorithm>
#include <limits>
#include <tuple>

#include "base/arith.h"
#include "base/debug.h"
#include "base/json_read.h"

namespace npu_ir_common {

std::string_view op_text(SymExprOp op) {
  switch (op) {
    case SymExprOp::Add: return "+";
    case SymExprOp::Mul: return "*";
    case SymExprOp::DivCeil: return "divceil";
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

// The walks over whole trees below keep their own stacks: a chain of a hundred thousand
// operands nests as deep, in either direction (a chain of leaves to the right, a chain of
// nodes to the left).

namespace {

// Copies and destructions of trees up to this deep recurse; deeper subtrees are walked with a
// stack of their own.
constexpr int kRecursionDepth = 200;
thread_local int t_depth = 0;

class DepthGuard {
 public:
  DepthGuard() { ++t_depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  ~DepthGuard() { --t_depth; }
};

base::Boxed<BinOp> copy_deep(const BinOp& root) {
  base::Boxed<BinOp> out(BinOp{root.op, {}});
  sym_detail::WalkStack<std::pair<const BinOp*, BinOp*>> pending = {{&root, &*out}};
  while (!pending.empty()) {
    const auto [from, to] = pending.pop();
    for (auto side : {&std::pair<SymExpr, SymExpr>::first, &std::pair<SymExpr, SymExpr>::second}) {
      const SymExpr& source = from->args.*side;
      SymExpr& target = to->args.*side;
      if (const BinOp* node = source.if_binop()) {
        target = BinOpExpr(BinOp{node->op, {}});
        pending.push({node, target.if_binop()});
      } else {
        target = source;
      }
    }
  }
  return out;
}

base::Boxed<BinOp> copy_of(const base::Boxed<BinOp>& box) {
  if (t_depth >= kRecursionDepth) return copy_deep(*box);
  const DepthGuard guard;
  return base::Boxed<BinOp>(box);
}

}  // namespace

BinOpExpr::BinOpExpr(const BinOpExpr& other) : inner(copy_of(other.inner)) {}

BinOpExpr& BinOpExpr::operator=(const BinOpExpr& other) {
  if (this != &other) *this = BinOpExpr(other);
  return *this;
}

BinOpExpr::~BinOpExpr() {
  if (inner.empty()) return;
  if (t_depth < kRecursionDepth) {
    const DepthGuard guard;
    const base::Boxed<BinOp> node = std::move(inner);
    return;
  }
  // Takes the boxes of the operand nodes out before a node goes, so that no destructor
  // reaches further than one node down. Operands may have been moved from: a box may be empty.
  const auto child_box = [](SymExpr& operand) -> base::Boxed<BinOp>* {
    auto* child = std::get_if<BinOpExpr>(&operand);
    return child && !child->inner.empty() ? &child->inner : nullptr;
  };
  const auto detach = [&](BinOp& node, std::vector<base::Boxed<BinOp>>& out) {
    for (SymExpr* operand : {&node.args.first, &node.args.second}) {
      if (base::Boxed<BinOp>* box = child_box(*operand)) out.push_back(std::move(*box));
    }
  };
  std::vector<base::Boxed<BinOp>> pending;
  detach(*inner, pending);
  while (!pending.empty()) {
    base::Boxed<BinOp> box = std::move(pending.back());
    pending.pop_back();
    detach(*box, pending);
  }
}

namespace {

// Two trees in step, one pair of subtrees at a time.
class PairWalk {
 public:
  PairWalk(const SymExpr& a, const SymExpr& b) : pending_{{&a, &b}} {}
  bool next(const SymExpr*& x, const SymExpr*& y) {
    if (pending_.empty()) return false;
    std::tie(x, y) = pending_.pop();
    return true;
  }
  // Visits the left operands before the right ones.
  void push_operands(const BinOp& p, const BinOp& q) {
    pending_.push({&p.rhs(), &q.rhs()});
    pending_.push({&p.lhs(), &q.lhs()});
  }

 private:
  sym_detail::WalkStack<std::pair<const SymExpr*, const SymExpr*>> pending_;
};

}  // namespace

namespace {

// Two leaves of one kind (constants or variables) compared by value.
bool leaves_equal(const SymExpr& x, const SymExpr& y) {
  if (const ConstExpr* c = std::get_if<ConstExpr>(&x)) return *c == std::get<ConstExpr>(y);
  return std::get<VarExpr>(x) == std::get<VarExpr>(y);
}

bool equal_walk(const SymExpr& a, const SymExpr& b) {
  PairWalk walk(a, b);
  const SymExpr* x;
  const SymExpr* y;
  while (walk.next(x, y)) {
    if (x->index() != y->index()) return false;
    const BinOp* p = x->if_binop();
    if (p == nullptr) {
      if (!leaves_equal(*x, *y)) return false;
      continue;
    }
    const BinOp* q = y->if_binop();
    if (p->op != q->op) return false;
    walk.push_operands(*p, *q);
  }
  return true;
}

std::strong_ordering order_walk(const SymExpr& a, const SymExpr& b) {
  PairWalk walk(a, b);
  const SymExpr* x;
  const SymExpr* y;
  while (walk.next(x, y)) {
    if (x->index() != y->index()) return x->index() <=> y->index();
    if (const int64_t* c = x->if_const()) {
      if (const auto order = *c <=> *y->if_const(); order != 0) return order;
    } else if (const std::string* name = x->if_var()) {
      if (const auto order = *name <=> *y->if_var(); order != 0) return order;
    } else {
      const BinOp* p = x->if_binop();
      const BinOp* q = y->if_binop();
      if (p->op != q->op) return p->op <=> q->op;
      walk.push_operands(*p, *q);
    }
  }
  return std::strong_ordering::equal;
}

// Recursion into left operands and a loop over right ones, as deep as the budget allows; the
// rest of a deeper pair is walked.
bool equal_at(const SymExpr& a, const SymExpr& b, int depth) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  while (true) {
    if (x->index() != y->index()) return false;
    const BinOp* p = x->if_binop();
    if (p == nullptr) return leaves_equal(*x, *y);
    const BinOp* q = y->if_binop();
    if (p->op != q->op) return false;
    if (depth >= kRecursionDepth) return equal_walk(*x, *y);
    if (!equal_at(p->lhs(), q->lhs(), depth + 1)) return false;
    x = &p->rhs();
    y = &q->rhs();
  }
}

std::strong_ordering order_at(const SymExpr& a, const SymExpr& b, int depth) {
  const SymExpr* x = &a;
  const SymExpr* y = &b;
  while (true) {
    if (x->index() != y->index()) return x->index() <=> y->index();
    if (const int64_t* c = x->if_const()) return *c <=> *y->if_const();
    if (const std::string* name = x->if_var()) return *name <=> *y->if_var();
    const BinOp* p = x->if_binop();
    const BinOp* q = y->if_binop();
    if (p->op != q->op) return p->op <=> q->op;
    if (depth >= kRecursionDepth) return order_walk(*x, *y);
    if (const auto order = order_at(p->lhs(), q->lhs(), depth + 1); order != 0) return order;
    x = &p->rhs();
    y = &q->rhs();
  }
}

}  // namespace

VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(SymExpr)

bool operator==(const SymExpr& a, const SymExpr& b) { return equal_at(a, b, 0); }

std::strong_ordering operator<=>(const SymExpr& a, const SymExpr& b) { return order_at(a, b, 0); }

std::strong_ordering operator<=>(const BinOp& a, const BinOp& b) {
  if (a.op != b.op) return a.op <=> b.op;
  if (const auto order = a.lhs() <=> b.lhs(); order != 0) return order;
  return a.rhs() <=> b.rhs();
}

fmt::appender format_display(fmt::appender out, const SymExpr& expr) {
  // Each step writes a subtree or a piece of text between them.
  std::vector<std::variant<const SymExpr*, std::string_view>> steps = {&expr};
  while (!steps.empty()) {
    const auto step = steps.back();
    steps.pop_back();
    if (const auto* text = std::get_if<std::string_view>(&step)) {
      out = std::copy(text->begin(), text->end(), out);
      continue;
    }
    const SymExpr& at = *std::get<const SymExpr*>(step);
    if (const int64_t* value = at.if_const()) {
      out = fmt::format_to(out, "{}", *value);
    } else if (const std::string* name = at.if_var()) {
      out = std::copy(name->begin(), name->end(), out);
    } else {
      const BinOp& node = *at.if_binop();
      *out++ = '(';
      steps.insert(steps.end(), {")", &node.rhs(), " ", op_text(node.op), " ", &node.lhs()});
    }
  }
  return out;
}

void hash_into(base::WordHasher& hasher, const SymExpr& expr) {
  sym_detail::WalkStack<const SymExpr*> pending = {&expr};
  while (!pending.empty()) {
    const SymExpr& at = *pending.pop();
    hasher.write_word(at.index());
    if (const int64_t* value = at.if_const()) {
      hasher.write_word(static_cast<uint64_t>(*value));
    } else if (const std::string* name = at.if_var()) {
      hasher.write_text(*name);
    } else {
      const BinOp& node = *at.if_binop();
      hasher.write_word(static_cast<uint64_t>(node.op));
      pending.push(&node.rhs());
      pending.push(&node.lhs());
    }
  }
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

// Calls f on every node of the tree, parents before their operands.
template <class F>
void visit_nodes(const SymExpr& expr, F&& f) {
  sym_detail::WalkStack<const SymExpr*> pending = {&expr};
  while (!pending.empty()) {
    const SymExpr& at = *pending.pop();
    if (!f(at)) return;
    if (const BinOp* node = at.if_binop()) {
      pending.push(&node->rhs());
      pending.push(&node->lhs());
    }
  }
}

}  // namespace

std::vector<SymExpr> flatten(const SymExpr& expr, SymExprOp op) {
  if (op == SymExprOp::DivCeil && expr.is_op(op)) base::panic_assertion_failed("inner.op.is_associative()");
  std::vector<SymExpr> out;
  out.reserve(4);
  const auto add = [&](const SymExpr& operand) { out.push_back(operand); };
  sym_detail::visit_chain(expr, op, add);
  return out;
}

namespace {

void take_chain(SymExpr&& expr, SymExprOp op, std::vector<SymExpr>& out) {
  std::vector<SymExpr> pending;
  SymExpr at = std::move(expr);
  while (true) {
    if (BinOp* node = at.if_binop(); node != nullptr && node->op == op) {
      pending.push_back(std::move(node->args.second));
      at = SymExpr(std::move(node->args.first));
      continue;
    }
    out.push_back(std::move(at));
    if (pending.empty()) return;
    at = std::move(pending.back());
    pending.pop_back();
  }
}

}  // namespace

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
  visit_nodes(expr, [&](const SymExpr& at) {
    if (const std::string* name = at.if_var()) out.insert(*name);
    return true;
  });
  return out;
}

bool contains_div_ceil(const SymExpr& expr) {
  bool found = false;
  visit_nodes(expr, [&](const SymExpr& at) {
    found = at.is_op(SymExprOp::DivCeil);
    return !found;
  });
  return found;
}

bool SymExpr::render_rules(base::DebugWriter& writer, const SymExpr& expr) {
  return base::render_by_rules(writer, expr);
}

base::Result<SymExpr, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<SymExpr>) {
  return base::json::read_by_rules<SymExpr>(value);
}

}  // namespace npu_ir_common
