/*
 * Tests how statement trees are built: the size each node reports, how two statements are joined,
 * the limits on blocks and the printed form. Short helpers wrap the checked builders and unwrap
 * their results, so trees can be written as nested calls. Tests of the limits call PertStmt
 * directly, because they need the error that the helpers would not return.
 */
#include <gtest/gtest.h>

#include "pert-ipc/stmt.h"

namespace pert_ipc {
namespace {

PertStmt seq(std::vector<PertStmt> children) { return PertStmt::seq(std::move(children)).value(); }
PertStmt par(std::vector<PertStmt> children) { return PertStmt::par(std::move(children)).value(); }
PertStmt sleep(uint32_t duration) { return PertStmt::inst(inst::Sleep{duration}); }  // 10 bytes
// Binds variable 0 to a slice of one value, which takes 16 bytes before the body: 6 for the head
// with its variable number and 10 for the value.
PertStmt let(PertStmt body) { return PertStmt::let_in(0, {1}, std::move(body)).value(); }
PertStmt then(PertStmt a, PertStmt b) { return PertStmt::then(std::move(a), std::move(b)).value(); }

TEST(PertStmt, NodeSizes) {
  // A default statement is an empty seq, so it already has the 7 bytes of a block's head: kind,
  // 32-bit length and 16-bit count.
  EXPECT_EQ(PertStmt().node_size(), 7u);
  EXPECT_EQ(seq({}).node_size(), 7u);
  EXPECT_EQ(sleep(1).node_size(), 10u);
  EXPECT_EQ(par({sleep(1), sleep(2)}).node_size(), 27u);
  EXPECT_EQ(seq({par({sleep(1)}), sleep(2)}).node_size(), 7u + 17 + 10);
  EXPECT_EQ(let(sleep(1)).node_size(), 6u + 10 + 10);
  // An empty slice still takes its tag and count, 2 bytes, as much as the variable reference
  // below.
  EXPECT_EQ(PertStmt::let_in(3, {}, seq({})).value().node_size(), 6u + 2 + 7);
  EXPECT_EQ(PertStmt::let_value(3, pert_value::Var{1}, sleep(1)).value().node_size(), 6u + 2 + 10);
}

// Only seq operands are opened, one level deep; the result is always a new seq.
TEST(PertStmt, Then) {
  // A seq is opened only if the other operand is a seq or an instruction. Next to a par or a let
  // it stays whole, as in "seq, par", where the result holds two children and not the contents of
  // the first.
  const struct {
    const char* name;
    PertStmt a, b, expected;
  } cases[] = {
      {"seq, seq", seq({sleep(1)}), seq({sleep(2), sleep(3)}), seq({sleep(1), sleep(2), sleep(3)})},
      {"seq, inst", seq({sleep(1), sleep(2)}), sleep(3), seq({sleep(1), sleep(2), sleep(3)})},
      {"seq, par", seq({sleep(1)}), par({sleep(2)}), seq({seq({sleep(1)}), par({sleep(2)})})},
      {"seq, let", seq({sleep(1)}), let(sleep(2)), seq({seq({sleep(1)}), let(sleep(2))})},
      {"inst, seq", sleep(1), seq({sleep(2)}), seq({sleep(1), sleep(2)})},
      {"inst, inst", sleep(1), sleep(2), seq({sleep(1), sleep(2)})},
      {"inst, par", sleep(1), par({sleep(2)}), seq({sleep(1), par({sleep(2)})})},
      {"par, inst", par({sleep(1)}), sleep(2), seq({par({sleep(1)}), sleep(2)})},
      {"par, seq", par({sleep(1)}), seq({sleep(2)}), seq({par({sleep(1)}), seq({sleep(2)})})},
      {"let, seq", let(sleep(1)), seq({sleep(2)}), seq({let(sleep(1)), seq({sleep(2)})})},
      {"nested seq stays", seq({sleep(1)}), seq({seq({sleep(2)})}), seq({sleep(1), seq({sleep(2)})})},
      {"empty seqs", seq({}), seq({}), seq({})},
  };
  for (const auto& c : cases) {
    const PertStmt joined = then(c.a, c.b);
    EXPECT_EQ(joined, c.expected) << c.name << ":\n" << joined.text();
    // The joined block must report the same size as one built directly from the same children.
    EXPECT_EQ(joined.node_size(), c.expected.node_size()) << c.name;
  }
  // The heads of both opened seqs disappear and one new head is added: 17 + 27 - 14 + 7 = 37.
  EXPECT_EQ(then(seq({sleep(1)}), seq({sleep(2), sleep(3)})).node_size(), 7u + 3 * 10);
}

// The 16-bit count and the 32-bit sizes are checked, never wrapped.
TEST(PertStmt, Limits) {
  // 65535 is the largest 16-bit count. Deinit keeps the tree small, at 6 bytes a node.
  std::vector<PertStmt> full(65535, PertStmt::inst(inst::Deinit{}));
  const PertStmt largest = seq(full);
  EXPECT_EQ(std::get<stmt::Seq>(largest.node()).count, 65535);
  EXPECT_EQ(largest.node_size(), 7u + 65535 * 6);

  full.push_back(PertStmt::inst(inst::Deinit{}));
  // The list is passed without a move because the next check still needs all 65536 statements.
  EXPECT_EQ(PertStmt::par(full).error(), StmtError(stmt_error::TooManyStatements{65536}));
  EXPECT_EQ(fmt::format("{}", PertStmt::seq(std::move(full)).error()),
            "a statement block holds at most 65535 statements, not 65536");
  // Joining opens the full seq, so one more instruction on either side exceeds the count.
  EXPECT_EQ(PertStmt::then(largest, sleep(1)).error(), StmtError(stmt_error::TooManyStatements{65536}));
  EXPECT_EQ(PertStmt::then(sleep(1), largest).error(), StmtError(stmt_error::TooManyStatements{65536}));
  // Beside a par the full seq stays a single child, so the new block holds only two statements and
  // the join succeeds.
  EXPECT_EQ(PertStmt::then(largest, par({})).value().node_size(), 7u + largest.node_size() + 7);
}

// A tree of 4 GiB cannot be held here; the bound is that of the 32-bit field itself.
TEST(PertStmt, SizeOverflowMessage) {
  // 4294967296 is 2^32, one more than the largest value of the length field.
  EXPECT_EQ(fmt::format("{}", StmtError(stmt_error::SizeOverflow{4294967296})),
            "a statement of 4294967296 bytes does not fit in a message");
}

TEST(PertStmt, Text) {
  const PertStmt tree = seq({
      PertInst::with_len_3(0x10),
      par({PertInst::with_len_12(), PertInst::with_len_4({0x10, 0x20}), seq({})}),
      PertStmt::let_in(2, {0x1}, PertStmt::inst(inst::AwaitValue{pert_value::Var{2}})).value(),
  });
  // Each level indents by two spaces. Children of a seq are separated by a comma and those of a
  // par by a bar, while the body of a let stands on its own line one level deeper.
  EXPECT_EQ(tree.text(),
            "seq(3) [\n"
            "  await(0x10)\n"
            "  , par(3) [\n"
            "    deinit\n"
            "    | await(slice([0x10, 0x20]))\n"
            "    | seq(0) [\n"
            "    ]\n"
            "  ]\n"
            "  , let 2 = slice([0x1]) in\n"
            "    await(var(2))\n"
            "]\n");
  EXPECT_EQ(fmt::format("{}", tree), tree.text());
  EXPECT_EQ(fmt::format("{:?}", tree), tree.text());
  std::string out;
  // Appends to the string with a given separator and level: level 2 gives four spaces, then the
  // bar.
  PertInst::with_len_12().fmt(out, "| ", 2);
  EXPECT_EQ(out, "    | deinit\n");
}

}  // namespace
}  // namespace pert_ipc
