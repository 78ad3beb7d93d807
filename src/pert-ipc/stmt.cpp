/*
 * Builds statement nodes with their encoded sizes, joins them and renders them as text. The block
 * and let builders add up the sizes cached in their children, so building a parent does not walk
 * the tree below again, and they return an error when a limit is passed. Joining ends in the same
 * seq builder and gets the same checks. The text form comes from one recursive function that
 * appends to a shared string.
 */
#include "pert-ipc/stmt.h"

#include <limits>

#include "pert-ipc/operand_text.h"
#include "pert-ipc/operand_walk.h"

namespace pert_ipc {

namespace {

// A node size that fits its 32-bit field, else the refusal.
base::Result<uint32_t, StmtError> checked_size(uint64_t size) {
  if (size > std::numeric_limits<uint32_t>::max()) return base::unexpected(StmtError(stmt_error::SizeOverflow{size}));
  return static_cast<uint32_t>(size);
}

}  // namespace

PertStmt::PertStmt() : node_(stmt::Seq{{{}, wire::kBlockOverhead, 0}}) {}

// The length is computed before the instruction is moved into the node. It covers the statement's
// own kind and length fields as well as the instruction.
PertStmt PertStmt::inst(PertInst inst) {
  const uint32_t len = wire::kInstOverhead + inst.encoded_size();
  return PertStmt(stmt::Inst{std::move(inst), len});
}

// The count is checked before it is narrowed to 16 bits, so the cast below loses nothing. Two
// children of 10 and 20 bytes give 7 + 30 = 37.
template <class BlockKind>
base::Result<PertStmt, StmtError> PertStmt::block(std::vector<PertStmt> children) {
  if (children.size() > wire::kMaxBlockChildren) {
    return base::unexpected(StmtError(stmt_error::TooManyStatements{children.size()}));
  }
  // At most 65535 sizes below 2^32 each: the sum cannot wrap in 64 bits.
  uint64_t size = wire::kBlockOverhead;
  for (const PertStmt& child : children) size += child.node_size();
  const uint32_t checked = VL_TRY(checked_size(size));
  const auto count = static_cast<uint16_t>(children.size());
  BlockKind node;
  node.children = std::move(children);
  node.size = checked;
  node.count = count;
  return PertStmt(std::move(node));
}

base::Result<PertStmt, StmtError> PertStmt::seq(std::vector<PertStmt> children) {
  return block<stmt::Seq>(std::move(children));
}

base::Result<PertStmt, StmtError> PertStmt::par(std::vector<PertStmt> children) {
  return block<stmt::Par>(std::move(children));
}

base::Result<PertStmt, StmtError> PertStmt::let_in(uint8_t var, std::vector<uint64_t> values, PertStmt body) {
  return let_value(var, VL_TRY(PertValue::slice(std::move(values))), std::move(body));
}

base::Result<PertStmt, StmtError> PertStmt::let_value(uint8_t var, PertValue value, PertStmt body) {
  // Widened first: a body of 4294967295 bytes plus the overhead would wrap in 32 bits and pass the
  // check.
  const uint64_t size = uint64_t{wire::kLetOverhead} + operand_walk::wire_size(value) + body.node_size();
  const uint32_t checked = VL_TRY(checked_size(size));
  return PertStmt(stmt::Let{var, std::move(value), std::move(body), checked});
}

// With instructions x and y, seq[x] then y gives seq[x, y], while seq[x] then a par gives
// seq[seq[x], par]. An empty seq next to an instruction adds no child.
base::Result<PertStmt, StmtError> PertStmt::then(PertStmt a, PertStmt b) {
  std::vector<PertStmt> children;
  const auto append_children = [&](PertStmt&& operand) {
    // Valid only for a seq operand, which the two flags below ensure; std::get throws for another
    // node.
    auto& opened = std::get<stmt::Seq>(operand.node_).children;
    children.insert(children.end(), std::make_move_iterator(opened.begin()), std::make_move_iterator(opened.end()));
  };
  // A seq operand is opened only next to an instruction or another seq: a par or let
  // beside a seq stays with it as two children.
  const bool b_opens = std::holds_alternative<stmt::Seq>(b.node_) &&
                       (std::holds_alternative<stmt::Seq>(a.node_) || std::holds_alternative<stmt::Inst>(a.node_));
  const bool a_opens = std::holds_alternative<stmt::Seq>(a.node_) &&
                       (std::holds_alternative<stmt::Seq>(b.node_) || std::holds_alternative<stmt::Inst>(b.node_));
  for (auto [operand, opens] : {std::pair{&a, a_opens}, std::pair{&b, b_opens}}) {
    if (opens) {
      append_children(std::move(*operand));
    } else {
      children.push_back(std::move(*operand));
    }
  }
  // Both operands can be within the limit and the join still be refused: 40000 and 30000 children
  // make 70000.
  return seq(std::move(children));
}

uint32_t PertStmt::node_size() const noexcept {
  return std::visit(
      [](const auto& node) {
        if constexpr (std::is_same_v<std::decay_t<decltype(node)>, stmt::Inst>) {
          return node.len;
        } else {
          return node.size;
        }
      },
      node_);
}

// Looks at direct children only: a seq holding one empty seq has a count of 1 and is not empty.
bool PertStmt::is_empty_block() const noexcept {
  if (const auto* seq = std::get_if<stmt::Seq>(&node_)) return seq->count == 0;
  if (const auto* par = std::get_if<stmt::Par>(&node_)) return par->count == 0;
  return false;
}

void PertStmt::fmt(std::string& out, std::string_view prefix, size_t depth) const {
  const std::string indent(2 * depth, ' ');
  const auto block = [&](std::string_view keyword, const stmt::Block& node, std::string_view later_prefix) {
    fmt::format_to(std::back_inserter(out), "{}{}{}({}) [\n", indent, prefix, keyword, node.count);
    // The separator stands after the child's indent, so two deinit instructions in a seq print as
    // "deinit" and then ", deinit", each on its own line.
    for (size_t i = 0; i < node.children.size(); ++i) node.children[i].fmt(out, i == 0 ? "" : later_prefix, depth + 1);
    out += indent;
    out += "]\n";
  };
  if (const auto* inst = std::get_if<stmt::Inst>(&node_)) {
    fmt::format_to(std::back_inserter(out), "{}{}{}\n", indent, prefix, inst->inst.text());
  } else if (const auto* seq = std::get_if<stmt::Seq>(&node_)) {
    block("seq", *seq, ", ");
  } else if (const auto* par = std::get_if<stmt::Par>(&node_)) {
    block("par", *par, "| ");
  } else {
    const auto& let = std::get<stmt::Let>(node_);
    fmt::format_to(std::back_inserter(out), "{}{}let {} = ", indent, prefix, let.var);
    append_operand_text(out, let.value);
    out += " in\n";
    let.body->fmt(out, "", depth + 1);
  }
}

std::string PertStmt::text() const {
  std::string out;
  fmt(out, "", 0);
  return out;
}

fmt::appender format_display(fmt::appender out, const PertStmt& stmt) { return fmt::format_to(out, "{}", stmt.text()); }

bool debug_fmt(base::DebugWriter& writer, const PertStmt& stmt) { return writer.write(stmt.text()); }

}  // namespace pert_ipc
