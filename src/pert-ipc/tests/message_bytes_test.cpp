// The bytes of whole messages: the card reads them, so every byte binds.
#include <gtest/gtest.h>

#include "hex_bytes.h"
#include "pert-ipc/program.h"

namespace pert_ipc {
namespace {

using device_id::DeviceId;
using testing::from_hex;
using testing::to_hex;

// The smallest statement used here, a node of 6 bytes: kind, 32-bit length and opcode.
PertStmt deinit() { return PertInst::with_len_12(); }

TEST(MessageBytes, GoldenMessages) {
  const DeviceId device{0, 0, 3};
  // Three one-byte header fields and a 32-bit size precede the root node, and the size does not
  // count those 7 bytes. In the first case 0d is 13: 7 for the head of the seq and 6 for its
  // child. An empty block is left out only at the root; below a let or another block it is written
  // as 7 bytes. The let case adds up to 6 + 18 + 7 = 31, or 1f.
  const struct {
    const char* name;
    Program program;
    const char* bytes;
  } cases[] = {
      {"seq of deinit",
       {{}, PertStmt::seq({deinit()}).value()},
       "00 00 00 0d 00 00 00  01 0d 00 00 00 01 00  00 06 00 00 00 81"},
      {"deinit alone", {{}, deinit()}, "00 00 00 06 00 00 00  00 06 00 00 00 81"},
      {"init and notify_to",
       {{},
        PertStmt::seq({PertInst::with_len_11(device, {}, 2, 0), PertInst::with_len_6(device, 0x4000000000)}).value()},
       "00 00 00 32 00 00 00  01 32 00 00 00 02 00 "
       "00 1a 00 00 00 80 00 00 03 00 80 00 80 00 20 00 20 00 00 20 00 00 02 00 00 01 "
       "00 11 00 00 00 06 00 00 03 00 00 00 00 40 00 00 00"},
      {"empty seq", {{}, PertStmt::seq({}).value()}, "00 00 00 00 00 00 00"},
      {"empty par", {{}, PertStmt::par({}).value()}, "00 00 00 00 00 00 00"},
      {"header fields in order, held size ignored",
       {{7, PertMessageKind::MessageViaDriverHeader, PertProgramKind::DebugCommand, 999}, deinit()},
       "07 04 05 06 00 00 00  00 06 00 00 00 81"},
      {"empty par under a let is written",
       {{}, PertStmt::let_in(9, {0x10, 0x20}, PertStmt::par({}).value()).value()},
       "00 00 00 1f 00 00 00  03 1f 00 00 00 09 01 02 10 00 00 00 00 00 00 00 20 00 00 00 00 00 00 00 "
       "02 07 00 00 00 00 00"},
      {"empty blocks inside a tree are written",
       {{}, PertStmt::seq({PertStmt::par({}).value()}).value()},
       "00 00 00 0e 00 00 00  01 0e 00 00 00 01 00  02 07 00 00 00 00 00"},
  };
  for (const auto& c : cases) {
    const std::vector<uint8_t> bytes = c.program.to_bytes();
    // The expected text goes through from_hex and back to lose its double spaces, so that a
    // mismatch prints as two comparable lines of hex.
    EXPECT_EQ(to_hex(bytes), to_hex(from_hex(c.bytes))) << c.name;
    // The buffer is meant to be allocated once at its final size; growing it while writing could
    // leave spare capacity.
    EXPECT_EQ(bytes.capacity(), bytes.size()) << c.name;
  }
}

TEST(MessageBytes, InitAndNotifyText) {
  const DeviceId device{0, 0, 3};
  const Program program{
      {}, PertStmt::seq({PertInst::with_len_11(device, {}, 2, 0), PertInst::with_len_6(device, 0x4000000000)}).value()};
  // The separator stands before each child but the first, so the second statement begins with a
  // comma after its indentation.
  EXPECT_EQ(program.stmt.text(),
            "seq(2) [\n"
            "  init(DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }, peer([]), 0x80, 0x80, 0x20, 0x20, 0x2000, 0x2, "
            "0x0, 0x100)\n"
            "  , notify_to(DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }, 0x4000000000)\n"
            "]\n");
  // The debug form shows the size held in the header, 0 here, and not the 50 bytes that to_bytes
  // would write for this tree.
  EXPECT_EQ(fmt::format("{:?}", program),
            "Program { header: Header { version: 0, protocol: FromHostReply, hint: NotDefined, size_in_bytes: 0 }, "
            "stmt: " +
                program.stmt.text() + " }");
}

// Bytes 3 to 6 hold the body size little-endian: a par of statements of 13 and 21 bytes (41)
// in a seq with a statement of 13 bytes is 61 bytes, the message 68.
TEST(MessageBytes, BodySizeIsTheStatementSize) {
  // 7 bytes for the head of a block and 6 for the deinit. The next one adds an await of 8 bytes: 5
  // for the node, then opcode, tag and variable number.
  const PertStmt thirteen = PertStmt::seq({deinit()}).value();
  const PertStmt twenty_one = PertStmt::seq({PertStmt::inst(inst::AwaitValue{pert_value::Var{0}}), deinit()}).value();
  ASSERT_EQ(thirteen.node_size(), 13u);
  ASSERT_EQ(twenty_one.node_size(), 21u);
  const PertStmt par = PertStmt::par({thirteen, twenty_one}).value();
  EXPECT_EQ(par.node_size(), 41u);
  // `thirteen` is used in the par and again beside it, and counts in both places: 7 + 41 + 13 =
  // 61.
  const PertStmt seq = PertStmt::seq({par, thirteen}).value();
  EXPECT_EQ(seq.node_size(), 61u);
  const std::vector<uint8_t> bytes = Program{{}, seq}.to_bytes();
  EXPECT_EQ(bytes.size(), 68u);
  // 61 is 0x3d, in the lowest byte first.
  EXPECT_EQ(to_hex({bytes.begin() + 3, bytes.begin() + 7}), "3d 00 00 00");
}

}  // namespace
}  // namespace pert_ipc
