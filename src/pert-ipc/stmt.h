// Statement trees of messages to the runtime on the card. A statement is an instruction, a
// block run in order (seq), a block run side by side (par), or a let that binds a variable
// for its body. Each node knows its encoded size, computed once when it is built; the
// builders check every limit of the wire format (65535 statements per block, sizes within
// 32 bits), so that a built tree always encodes as it says.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/debug_writer.h"
#include "base/result.h"
#include "pert-ipc/insts.h"
#include "pert-ipc/stmt_error.h"
#include "pert-ipc/values.h"

namespace pert_ipc {

class PertStmt;

namespace stmt {

struct Inst {
  PertInst inst;
  uint32_t len = 0;
  friend bool operator==(const Inst&, const Inst&) = default;
};

// The children of a seq or par block.
struct Block {
  std::vector<PertStmt> children;
  uint32_t size = 0;
  uint16_t count = 0;
  friend bool operator==(const Block&, const Block&) = default;
};

struct Seq : Block {
  friend bool operator==(const Seq&, const Seq&) = default;
};

struct Par : Block {
  friend bool operator==(const Par&, const Par&) = default;
};

struct Let {
  uint8_t var = 0;
  PertValue value;
  base::Boxed<PertStmt> body;
  uint32_t size = 0;
  friend bool operator==(const Let&, const Let&) = default;
};

}  // namespace stmt

class PertStmt {
 public:
  using Node = std::variant<stmt::Inst, stmt::Seq, stmt::Par, stmt::Let>;

  // An empty seq.
  PertStmt();

  static PertStmt inst(PertInst inst);
  static base::Result<PertStmt, StmtError> seq(std::vector<PertStmt> children);
  static base::Result<PertStmt, StmtError> par(std::vector<PertStmt> children);
  // Binds variable `var` to the slice of `values` for `body`.
  static base::Result<PertStmt, StmtError> let_in(uint8_t var, std::vector<uint64_t> values, PertStmt body);
  // The same with any value.
  static base::Result<PertStmt, StmtError> let_value(uint8_t var, PertValue value, PertStmt body);

  // `a` then `b`, as one seq: a seq operand gives its children (one level), any other
  // operand is one child.
  static base::Result<PertStmt, StmtError> then(PertStmt a, PertStmt b);

  const Node& node() const noexcept { return node_; }
  // The bytes of this node on the wire.
  uint32_t node_size() const noexcept;
  // Whether this is a seq or par block without children (a message of the header alone).
  bool is_empty_block() const noexcept;

  // The text form: one line per instruction, blocks as "seq(2) [" ... "]" with their
  // children indented by two blanks, a later child of a seq prefixed ", " and of a par "| ",
  // lets as "let 0 = slice([0x1]) in" over their body.
  void fmt(std::string& out, std::string_view prefix, size_t depth) const;
  std::string text() const;
  friend fmt::appender format_display(fmt::appender out, const PertStmt& stmt);
  friend bool debug_fmt(base::DebugWriter& writer, const PertStmt& stmt);

  friend bool operator==(const PertStmt&, const PertStmt&) = default;

 private:
  explicit PertStmt(Node node) : node_(std::move(node)) {}

  template <class BlockKind>
  static base::Result<PertStmt, StmtError> block(std::vector<PertStmt> children);

  Node node_;
};

}  // namespace pert_ipc
