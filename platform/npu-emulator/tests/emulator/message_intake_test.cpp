// Program messages as the card takes them in: random trees of every instruction and operand
// form, and mutants of them, through the runtime and through the IPC FIFO. The device they go
// to is never initialised, so whatever decodes ends at its first instruction.
#include <map>
#include <random>

#include "npu-emulator/ipc_server.h"
#include "pert-ipc/decode.h"
#include "pert-ipc/testing/random_stmt.h"
#include "support.h"

namespace npu_emulator::test {
namespace {

using pert_ipc::PertMessageKind;
using pert_ipc::PertProgramKind;

pert_ipc::Program random_program(pert_ipc::testing::RandomStmts& random) {
  return {{static_cast<uint8_t>(random.below(256)), static_cast<PertMessageKind>(random.below(5)),
           static_cast<PertProgramKind>(random.below(6)), 0},
          random.tree(random.below(5))};
}

// A changed byte, a cut, or bytes added.
std::vector<uint8_t> mutate(std::vector<uint8_t> bytes, std::mt19937_64& rng) {
  const auto below = [&](size_t bound) { return std::uniform_int_distribution<size_t>(0, bound - 1)(rng); };
  switch (below(3)) {
    case 0: bytes[below(bytes.size())] = static_cast<uint8_t>(rng()); break;
    case 1: bytes.resize(below(bytes.size())); break;
    default:
      for (size_t n = below(8) + 1; n > 0; --n) {
        bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(below(bytes.size() + 1)), static_cast<uint8_t>(rng()));
      }
  }
  return bytes;
}

TEST(MessageIntake, RandomTreesRoundTripAndMutantsDecodeExactlyOrFailToParse) {
  EmulatedTree tree(TreeSettings::with_chips(1));
  Device& device = tree.device("npu0pe3");
  pert_ipc::testing::RandomStmts random(20251217);
  std::mt19937_64 rng(5);
  for (int i = 0; i < 150; ++i) {
    const pert_ipc::Program program = random_program(random);
    const std::vector<uint8_t> original = program.to_bytes();
    const auto decoded_original = pert_ipc::decode_program(original);
    ASSERT_TRUE(decoded_original.has_value()) << program.stmt.text();
    if (!program.stmt.is_empty_block()) {
      EXPECT_EQ(decoded_original->stmt, program.stmt);
    }
    EXPECT_NE(run_message(tree.machine(), device, original), PertStatus::ParseFailed);
    for (int m = 0; m < 20; ++m) {
      const std::vector<uint8_t> mutant = mutate(original, rng);
      const auto decoded = pert_ipc::decode_program(mutant);
      const PertStatus status = run_message(tree.machine(), device, mutant);
      if (!decoded) {
        EXPECT_EQ(status, PertStatus::ParseFailed);
        continue;
      }
      EXPECT_NE(status, PertStatus::ParseFailed);
      // What decodes is a message exactly (a body of an empty block is written as none).
      if (!decoded->stmt.is_empty_block()) {
        EXPECT_EQ(decoded->to_bytes(), mutant);
      }
    }
  }
}

TEST(MessageIntake, BackToBackMessagesInOneFifoWriteAreFramedAndEachAnsweredUnderItsNumber) {
  EmulatedTree tree(TreeSettings::with_chips(1));
  pert_ipc::testing::RandomStmts random(99);
  std::mt19937_64 rng(3);
  std::vector<uint8_t> stream;
  // The replying messages: their numbers, and whether they fail to parse.
  std::map<uint32_t, bool> expected;
  for (uint32_t sequence = 0; sequence < 120; ++sequence) {
    const pert_ipc::Program program = random_program(random);
    std::vector<uint8_t> bytes = program.to_bytes();
    // Every third message has a damaged body but an intact header, so framing holds.
    if (sequence % 3 == 2 && bytes.size() > 7) bytes[7 + rng() % (bytes.size() - 7)] ^= 0x5a;
    const auto decoded = pert_ipc::decode_program(bytes);
    const bool replies = program.header.protocol != PertMessageKind::FromHostNoReply &&
                         program.header.protocol != PertMessageKind::FromPeerNoReply;
    if (replies) expected.emplace(sequence, !decoded);
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  tree.claim("npu0pe5");
  const int ipc = tree.open("npu0pe5");
  const int done = tree.open("npu0pe5.done");
  ASSERT_EQ(::write(ipc, stream.data(), stream.size()), static_cast<ssize_t>(stream.size()));
  const auto parse_failed = static_cast<uint32_t>(PertStatus::ParseFailed);
  // Programs end in any order, and so do their answers.
  std::map<uint32_t, bool> answered;
  for (size_t i = 0; i < expected.size(); ++i) {
    Completion got;
    ASSERT_EQ(::read(done, &got, sizeof got), 8);
    EXPECT_TRUE(answered.emplace(got.sequence, got.status == parse_failed).second) << got.sequence;
  }
  EXPECT_EQ(answered, expected);
}

}  // namespace
}  // namespace npu_emulator::test
