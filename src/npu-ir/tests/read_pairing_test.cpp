// The walk over a tensor kernel's reads and the operands it pairs.
#include <gtest/gtest.h>

#include <vector>

#include "base/testing/panic_message.h"
#include "npu-ir/tensor_kernel/read_pairing.h"

namespace npu_ir::tensor_kernel {
namespace {

// Builds a read in which only the subtraction is chosen and the other fields keep their defaults,
// since the pairing tests vary nothing else.
Read read_subtracting(Subtraction subtraction) {
  Read read;
  read.subtraction = std::move(subtraction);
  return read;
}

TEST(ReadPairing, AReadSubtractingATensorTakesTheNextRead) {
  const std::vector<Read> reads = {read_subtracting(subtraction::Tensor{}), read_subtracting(subtraction::None{}),
                                   read_subtracting(subtraction::Single{3})};
  const std::vector<ReadWalkEntry> entries = walk_reads<uint64_t>(reads).value();
  // An entry holds whether a tensor is subtracted, the position after the read, and the read's own
  // position. Read 0 subtracts a tensor, so it consumes read 1 and gives {true, 1, 0}; the walk
  // resumes at read 2, whose next position 3 is past the end but unused because the flag is false.
  EXPECT_EQ(entries, (std::vector<ReadWalkEntry>{{true, 1, 0}, {false, 3, 2}}));
  const std::vector<ReadPair<uint64_t>> pairs = pair_read_operands<uint64_t>(entries, reads);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0].read, &reads[0]);
  EXPECT_EQ(pairs[0].subtracted, &reads[1]);
  EXPECT_EQ(pairs[1].read, &reads[2]);
  EXPECT_EQ(pairs[1].subtracted, nullptr);

  EXPECT_TRUE(walk_reads<uint64_t>({}).value().empty());
  // Swapped, the plain read comes first and the subtracting one last, with no read left to take;
  // the walk reports this as an error value, not a panic.
  EXPECT_EQ(walk_reads<uint64_t>(std::vector<Read>{reads[1], reads[0]}).error().message(),
            "next read for subtraction tensor should be exist");
}

TEST(ReadPairing, PositionsPastTheReadsStop) {
  using base::testing::panic_message;
  // Three reads make 0 to 2 the valid positions. The read's own position is checked in the first
  // case, the next position only when the flag is true, so {false, 5, 2} passes despite its 5.
  const std::vector<Read> reads(3);
  const struct {
    ReadWalkEntry entry;
    const char* stop;
  } cases[] = {
      {{false, 0, 3}, "index out of bounds: the len is 3 but the index is 3"},
      {{true, 5, 1}, "index out of bounds: the len is 3 but the index is 5"},
      {{false, 5, 2}, "<no panic>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(panic_message([&] { (void)pair_read_operands<uint64_t>(std::vector{c.entry}, reads); }), c.stop);
  }
}

}  // namespace
}  // namespace npu_ir::tensor_kernel
