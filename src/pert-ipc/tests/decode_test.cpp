/*
 * Checks the decoder against the encoder and against messages damaged by hand. Random trees go
 * through to_bytes and decode_program and must come back equal, and the same messages cut short or
 * lengthened must be refused. A table of hex messages then pins the error text for one kind of
 * damage at a time, and a last test finds the exact depth at which nesting is refused. The random
 * tests use fixed seeds, so a failure can be repeated.
 */
#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "pert-ipc/decode.h"
#include "pert-ipc/stmt_codec.h"
#include "pert-ipc/testing/random_stmt.h"

namespace pert_ipc {
namespace {

using testing::from_hex;

// Random trees of every instruction and operand form come back as they went out, and every
// message is exactly as long as its header and its nodes say.
TEST(Decode, RandomTreesRoundTrip) {
  testing::RandomStmts random(20240611);
  for (int i = 0; i < 400; ++i) {
    // The bounds 5 and 6 are the first values that the Errors test expects to be refused as
    // protocol and hint. The held size stays 0 because to_bytes takes the size from the tree.
    const Program program{{static_cast<uint8_t>(random.below(256)), static_cast<PertMessageKind>(random.below(5)),
                           static_cast<PertProgramKind>(random.below(6)), 0},
                          random.tree(random.below(6))};
    const std::vector<uint8_t> bytes = program.to_bytes();
    const auto decoded = decode_program(bytes);
    ASSERT_TRUE(decoded.has_value()) << fmt::format("{}", decoded.error()) << "\n" << program.stmt.text();
    Program expected = program;
    // Decoding fills in the body size that was on the wire, so the expected header needs it too.
    // An empty block at the root is not written at all, which makes that size 0.
    expected.header.size_in_bytes = program.stmt.is_empty_block() ? 0 : program.stmt.node_size();
    if (program.stmt.is_empty_block()) expected.stmt = PertStmt();  // a bare header reads as an empty seq
    EXPECT_EQ(*decoded, expected) << program.stmt.text();
    // Holds even where the decoded tree differs from the original: an empty par reads back as an
    // empty seq, and both encode to the same bare header.
    EXPECT_EQ(decoded->to_bytes(), bytes);
    EXPECT_EQ(decode_header(bytes).value(), expected.header);
  }
}

// A message is read to its last byte and no further: every cut of it is refused, and so is
// one byte more.
TEST(Decode, DamagedMessagesAreRefused) {
  testing::RandomStmts random(7);
  for (int i = 0; i < 40; ++i) {
    const std::vector<uint8_t> bytes = Program{{}, random.tree(3)}.to_bytes();
    // Cuts shorter than 7 bytes break the header itself; longer ones leave fewer body bytes than
    // the header announces.
    for (size_t cut = 0; cut < bytes.size(); ++cut) {
      EXPECT_FALSE(decode_program(std::span(bytes).first(cut)).has_value()) << cut;
    }
    std::vector<uint8_t> longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_program(longer).has_value());
  }
}

TEST(Decode, Errors) {
  const char* const seq_of_deinit = "00 00 00 0d 00 00 00  01 0d 00 00 00 01 00  00 06 00 00 00 81";
  // Offsets count from the start of the message, so the root node is at byte 7 and its opcode or
  // first child follows its fixed part. In "block count" the children would start at byte 14, and
  // two of them need at least 10 bytes where 6 are left: the count is refused there, before a
  // child is read.
  const struct {
    const char* name;
    std::string bytes;
    const char* error;
  } cases[] = {
      {"short header", "00 00 00 0d 00 00", "message ends at byte 3 where 4 more bytes were due"},
      {"message kind", "00 05 00 00 00 00 00", "unknown header protocol 0x05"},
      {"program kind", "00 00 06 00 00 00 00", "unknown header hint 0x06"},
      {"body shorter than the header says", "00 00 00 0e 00 00 00  00 06 00 00 00 81",
       "header announces 14 body bytes, but 6 follow"},
      {"statement kind", "00 00 00 06 00 00 00  04 06 00 00 00 81", "unknown statement kind 0x04 at byte 7"},
      {"opcode", "00 00 00 06 00 00 00  00 06 00 00 00 83", "unknown opcode 0x83 at byte 12"},
      {"value tag", "00 00 00 08 00 00 00  00 08 00 00 00 04 02 00", "unknown operand tag 0x02 at byte 13"},
      {"instruction length", "00 00 00 06 00 00 00  00 07 00 00 00 81",
       "statement at byte 7 stores length 7 but takes 6 bytes"},
      {"block size", "00 00 00 0d 00 00 00  01 0c 00 00 00 01 00  00 06 00 00 00 81",
       "statement at byte 7 stores length 12 but takes 13 bytes"},
      {"block count", "00 00 00 0d 00 00 00  01 0d 00 00 00 02 00  00 06 00 00 00 81",
       "message ends at byte 14 where 10 more bytes were due"},
      {"fewer children than the size holds",
       "00 00 00 13 00 00 00  01 13 00 00 00 01 00  00 06 00 00 00 81 "
       "00 06 00 00 00 81",
       "statement at byte 7 stores length 19 but takes 13 bytes"},
      {"let size", "00 00 00 0e 00 00 00  03 0f 00 00 00 01 00 01  00 06 00 00 00 81",
       "statement at byte 7 stores length 15 but takes 14 bytes"},
      {"slice count", "00 00 00 0a 00 00 00  00 0a 00 00 00 04 01 01 00 00",
       "message ends at byte 15 where 8 more bytes were due"},
      {"peer count", "00 00 00 0a 00 00 00  00 1a 00 00 00 80 00 00 03 09",
       "message ends at byte 17 where 1 more bytes were due"},
  };
  for (const auto& c : cases) {
    const auto decoded = decode_program(from_hex(c.bytes));
    ASSERT_FALSE(decoded.has_value()) << c.name;
    EXPECT_EQ(fmt::format("{}", decoded.error()), c.error) << c.name;
  }
  // The block cases are variations of this message, so its success shows that their refusal comes
  // from the changed bytes.
  EXPECT_TRUE(decode_program(from_hex(seq_of_deinit)).has_value());
}

// Nesting is bounded, so a message of nested blocks cannot exhaust the decoder's stack.
TEST(Decode, NestingIsBounded) {
  // Wraps one deinit in `depth` seqs. Each seq puts 7 bytes before its child, so with 257 of them
  // the deinit starts at byte 7 + 7 * 257 = 1806, the offset the refusal reports.
  const auto nested = [](size_t depth) {
    PertStmt stmt = PertInst::with_len_12();
    for (size_t i = 0; i < depth; ++i) stmt = PertStmt::seq({std::move(stmt)}).value();
    return Program{{}, std::move(stmt)}.to_bytes();
  };
  EXPECT_TRUE(decode_program(nested(kMaxStmtDepth)).has_value());
  const auto refused = decode_program(nested(kMaxStmtDepth + 1));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()),
            fmt::format("statements nested too deeply at byte {}", 7 + 7 * (kMaxStmtDepth + 1)));
}

}  // namespace
}  // namespace pert_ipc
