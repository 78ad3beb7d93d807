/*
 * Turns a statement tree into bytes and back, each node led by a kind byte and a 32-bit size that
 * counts the whole node. Writing copies the sizes held in the tree. Reading takes the fields in
 * the same order and recurses for block children and let bodies. Failures are recorded in the
 * shared byte reader, whose state decides whether decoding goes on.
 */
#include "pert-ipc/stmt_codec.h"

#include "pert-ipc/inst_codec.h"
#include "pert-ipc/operand_walk.h"

namespace pert_ipc {

void write_stmt(ByteWriter& out, const PertStmt& stmt) {
  // The 7 bytes ahead of the children, 1 + 4 + 2, are part of the stored size.
  const auto write_block = [&](wire::StmtKind kind, const stmt::Block& block) {
    out.put(static_cast<uint8_t>(kind));
    out.put(block.size);
    out.put(block.count);
    for (const PertStmt& child : block.children) write_stmt(out, child);
  };
  const PertStmt::Node& node = stmt.node();
  if (const auto* inst = std::get_if<stmt::Inst>(&node)) {
    out.put(static_cast<uint8_t>(wire::StmtKind::Inst));
    out.put(inst->len);
    write_inst(out, inst->inst);
  } else if (const auto* seq = std::get_if<stmt::Seq>(&node)) {
    write_block(wire::StmtKind::Seq, *seq);
  } else if (const auto* par = std::get_if<stmt::Par>(&node)) {
    write_block(wire::StmtKind::Par, *par);
  } else {
    const auto& let = std::get<stmt::Let>(node);
    out.put(static_cast<uint8_t>(wire::StmtKind::Let));
    out.put(let.size);
    out.put(let.var);
    operand_walk::Writer writer{out};
    operand_walk::walk(writer, let.value);
    write_stmt(out, *let.body);
  }
}

namespace {

// Reads statements depth first; each node is rebuilt through the statement builders, and
// the sizes those compute must equal the stored ones and the bytes the node took.
class StmtReader {
 public:
  explicit StmtReader(ByteReader& in) : in_(in) {}

  PertStmt read(size_t depth) {
    // Taken before the kind byte, since the stored size covers the kind and size fields too.
    const size_t start = in_.offset();
    // Tested before this node takes a byte or reads a child, which bounds the recursion on deeply
    // nested input. The root is depth 0, so a node at kMaxStmtDepth itself is still read.
    if (depth > kMaxStmtDepth) {
      in_.fail(decode_error::TooDeep{start});
      return {};
    }
    const auto kind = in_.take<uint8_t>();
    const auto stored = in_.take<uint32_t>();
    if (in_.failed()) return {};
    PertStmt stmt;
    switch (static_cast<wire::StmtKind>(kind)) {
      case wire::StmtKind::Inst: stmt = PertStmt::inst(read_inst(in_)); break;
      case wire::StmtKind::Seq: stmt = built(PertStmt::seq(read_children(depth)), start); break;
      case wire::StmtKind::Par: stmt = built(PertStmt::par(read_children(depth)), start); break;
      case wire::StmtKind::Let: stmt = read_let(depth, start); break;
      default: in_.fail(decode_error::UnknownStatement{start, kind}); return {};
    }
    if (in_.failed()) return {};
    const size_t taken = in_.offset() - start;
    if (stored != taken || stmt.node_size() != taken) in_.fail(decode_error::SizeMismatch{start, stored, taken});
    return stmt;
  }

 private:
  std::vector<PertStmt> read_children(size_t depth) {
    const auto count = in_.take<uint16_t>();
    std::vector<PertStmt> children;
    // Every child takes at least 5 bytes: a count the rest of the message cannot hold is
    // refused before anything is reserved for it.
    if (in_.failed() || in_.remaining() / wire::kInstOverhead < count) {
      in_.fail(decode_error::Truncated{in_.offset(), size_t{count} * wire::kInstOverhead});
      return children;
    }
    children.reserve(count);
    // After a failure the list may be short or end in a placeholder; read() sees the failed reader
    // and drops the block built from it.
    for (uint16_t i = 0; i < count && !in_.failed(); ++i) children.push_back(read(depth + 1));
    return children;
  }

  PertStmt read_let(size_t depth, size_t start) {
    const auto var = in_.take<uint8_t>();
    PertValue value;
    operand_walk::Reader reader{in_};
    operand_walk::walk(reader, value);
    if (in_.failed()) return {};
    PertStmt body = read(depth + 1);
    if (in_.failed()) return {};
    return built(PertStmt::let_value(var, std::move(value), std::move(body)), start);
  }

  // A node the builders refuse cannot have matched its stored 32-bit size and count.
  PertStmt built(base::Result<PertStmt, StmtError> node, size_t start) {
    if (node.has_value()) return std::move(*node);
    in_.fail(decode_error::SizeMismatch{start, 0, in_.offset() - start});
    return {};
  }

  ByteReader& in_;
};

}  // namespace

// Reads one statement from the current offset and does not check for bytes after it. Test
// in.failed() before using the result: after a size mismatch it can still hold the decoded tree.
PertStmt read_stmt(ByteReader& in) { return StmtReader(in).read(0); }

}  // namespace pert_ipc
