// Tensor-unit commands on the host: the output slots and the shared-input prefill, the kinds
// answered before any stage, the parallel memset, and the driver's pairing of the slots.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/command/command_entry.h"
#include "npu-executor-common/command/parallel_memset.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-ir-common/access/tensor_read.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using npu_ir_common::TensorLikeMap;
using testing::bytes_of;
using testing::label_tag;

// Starts from the current global configuration, so fields not set here keep their values. With one
// cluster per chip, the number of (chip, cluster) blocks equals `chips`, and that is the length
// the per-block command lists below must have.
npu_config::Config blocks(uint32_t chips, uint32_t slices = 2) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = chips;
  config.num_clusters = 1;
  config.num_slices = slices;
  return config;
}

// Chips c, two partitions p, `rows` rows h of four f32 w.
BufferShape rows_of(uint64_t chips, uint64_t rows) {
  // One chip takes 2 * rows * 4 elements of 4 bytes, so 32 * rows bytes: rows_of(1, 3) is 96 bytes
  // and rows_of(2, 3) is 192.
  return BufferShape{TaggedShape{{{label_tag("c"), chips}}}, {},
                     TaggedShape{{{label_tag("p"), 2}}},     TaggedShape{{{label_tag("h"), rows}}},
                     TaggedShape{{{label_tag("w"), 4}}},     4};
}

// With no bytes given, the tensor keeps whatever buffer its constructor made. The tests use that
// form for outputs, where the shape is what counts.
TensorLike tensor_of(BufferShape shape, std::vector<uint8_t> bytes = {}) {
  TensorLike tensor(std::move(shape), ElementKind::Float32);
  if (!bytes.empty()) tensor.buffer = IrBuffer::from_vec(std::move(bytes));
  return tensor;
}

// Each entry stands for one block, and an empty optional means that block has nothing to copy.
std::vector<std::optional<npu_ir::CommandParallelCopy>> absent_copies(std::size_t count) {
  return std::vector<std::optional<npu_ir::CommandParallelCopy>>(count);
}

// Success becomes the word "slots", so a command that unexpectedly succeeds shows up as a readable
// string mismatch instead of an access to an error that is not there.
std::string failure(const base::Result<std::vector<IrBuffer>, base::Report>& result) {
  return result ? std::string("slots") : result.error().message();
}

TEST(MorvanthCommand, SlotsInOrderAndTheSharedInputPrefill) {
  // The override is scoped, so it has to stay a named local that lives until the last command of
  // the test has run.
  const npu_config::testing::ScopedConfigOverride configured(blocks(1));
  TensorLikeMap tensors;
  tensors.insert(TensorIndex{1}, tensor_of(rows_of(1, 1), std::vector<uint8_t>(64, 7)));
  // Slot k has 1 + k rows, so the four sizes are 32, 64, 96 and 128 bytes. Swapped slots would
  // therefore fail the size comparison even though every byte is zero.
  for (uint64_t k = 0; k < 4; ++k) tensors.insert(TensorIndex{10 + k}, tensor_of(rows_of(1, 1 + k)));
  npu_ir::CommandContext context;
  context.sram_inputs = {TensorIndex{1}};
  npu_ir::CommandOutputs outputs{TensorIndex{10}, {TensorIndex{11}, TensorIndex{12}}, TensorIndex{13}};
  const npu_ir::Command copy = npu_ir::command::ParallelCopy{absent_copies(1)};
  // Every slot is fresh and zero-filled; an all-absent list copies nothing.
  const std::vector<IrBuffer> slots = calculate_morvanth_command(tensors, copy, context, outputs).value();
  ASSERT_EQ(slots.size(), 4U);
  // The input is filled with 7, so input bytes leaking into a slot would differ from the expected
  // zeros.
  for (uint64_t k = 0; k < 4; ++k) EXPECT_EQ(bytes_of(slots[k]), std::vector<uint8_t>(32 * (1 + k), 0)) << k;
  EXPECT_EQ(output_slot_indices(outputs), testing::indices({10, 11, 12, 13}));

  // A shared input of 2 slices x 24 bytes into slots of 2 x 48 bytes, 8 x offset bytes further.
  std::vector<uint8_t> shared(48);
  // The bytes run from 1 to 48: none is zero and none repeats, so a zero in a slot means "not
  // written" and any other byte tells which input position it came from.
  std::iota(shared.begin(), shared.end(), uint8_t{1});
  tensors.insert(TensorIndex{2}, tensor_of(rows_of(1, 1), shared));
  tensors.insert(TensorIndex{20}, tensor_of(rows_of(1, 3)));
  // Works on a copy of the context, so each offset starts without the previous shared input, and
  // returns the bytes of the single 96-byte slot.
  const auto prefilled = [&](int64_t offset) {
    npu_ir::CommandContext with = context;
    with.shared_input = npu_ir::SharedInput{TensorIndex{2}, {offset}, npu_ir_common::BufferType::Sram};
    const npu_ir::CommandOutputs one{TensorIndex{20}, {}, std::nullopt};
    return bytes_of(calculate_morvanth_command(tensors, copy, with, one).value().at(0));
  };
  // Offset 2 shifts by 16 bytes within each slice: input bytes 0..23 land at 16..39 of the first
  // 48-byte slice, and bytes 24..47 at 64..87, which is 16 into the second.
  std::vector<uint8_t> later(96, 0);
  std::copy_n(shared.begin(), 24, later.begin() + 16);
  std::copy_n(shared.begin() + 24, 24, later.begin() + 48 + 16);
  EXPECT_EQ(prefilled(2), later);
  // Offset -2 shifts by -16 bytes, so the first 16 bytes of each 24-byte slice fall before the
  // slot slice and are dropped. The remaining 8 land at its start and must not spill into the
  // neighbouring slice.
  std::vector<uint8_t> earlier(96, 0);
  std::copy_n(shared.begin() + 16, 8, earlier.begin());
  std::copy_n(shared.begin() + 40, 8, earlier.begin() + 48);
  EXPECT_EQ(prefilled(-2), earlier);
  // Offsets whose byte shift lies far before or behind every slice copy nothing.
  for (const int64_t offset : {-(int64_t{1} << 60), -(int64_t{1} << 60) + 1, (int64_t{1} << 60) - 1}) {
    // Times 8, these offsets give -2^63, -2^63 + 8 and 2^63 - 8. They still fit in int64_t, but
    // negating the first or adding a slice length to the last would overflow, so the clipping has
    // to cope with the extremes.
    EXPECT_EQ(prefilled(offset), std::vector<uint8_t>(96, 0)) << offset;
  }
}

TEST(MorvanthCommand, KindsAnsweredBeforeAnyStage) {
  const npu_config::testing::ScopedConfigOverride configured(blocks(1));
  TensorLikeMap tensors;
  tensors.insert(TensorIndex{1}, tensor_of(rows_of(1, 1), std::vector<uint8_t>(64, 7)));
  tensors.insert(TensorIndex{10}, tensor_of(rows_of(1, 1)));
  tensors.insert(TensorIndex{11}, tensor_of(rows_of(1, 1)));
  npu_ir::CommandContext context;
  context.sram_inputs = {TensorIndex{1}};
  const npu_ir::CommandOutputs one{TensorIndex{10}, {}, std::nullopt};
  EXPECT_EQ(failure(calculate_morvanth_command(tensors, npu_ir::command::Void{}, context, one)),
            "Void command shall not be translated. This is only for testing scheduling and allocation.");
  // The second output alone triggers the refusal; the command itself is default-constructed.
  const npu_ir::CommandOutputs two{TensorIndex{10}, {TensorIndex{11}}, std::nullopt};
  EXPECT_EQ(failure(calculate_morvanth_command(tensors, npu_ir::command::StoTrf{}, context, two)),
            "only one output allowed for trf output");
  // A Void command with an unknown input reports the missing tensor, not the Void message, so the
  // tensor lookups come before the kind is answered. The next check shows the same for an output.
  npu_ir::CommandContext missing = context;
  missing.sram_inputs = {TensorIndex{7}};
  EXPECT_EQ(failure(calculate_morvanth_command(tensors, npu_ir::command::Void{}, missing, one)),
            "no tensor exists for 7");
  EXPECT_EQ(failure(calculate_morvanth_command(tensors, npu_ir::command::Void{}, context,
                                               npu_ir::CommandOutputs{TensorIndex{8}, {}, std::nullopt})),
            "no tensor exists for 8");
  // One list entry per (chip, cluster) block.
  EXPECT_NE(base::testing::panic_message([&] {
              (void)calculate_morvanth_command(tensors, npu_ir::command::ParallelCopy{absent_copies(2)}, context, one);
            }).find("left: 1\n right: 2"),
            std::string::npos);
}

// Turns half-open bounds into offset and size, so each end must not be below its start or the
// unsigned difference wraps. The value travels as its bit pattern: 1.0F becomes 0x3F800000.
npu_ir::CommandParallelMemSetInner fill(uint64_t p0, uint64_t p1, uint64_t h0, uint64_t h1, float value) {
  return {{p0, p1 - p0}, {h0, h1 - h0}, npu_ir_common::PadCustom{std::bit_cast<uint32_t>(value)}};
}

TEST(ParallelMemSet, FillsTheRangesOfEachPresentBlock) {
  const npu_config::testing::ScopedConfigOverride configured(blocks(2));
  // Two chips of 2 partitions x 3 rows x 4 f32: block 1 starts at element 24.
  npu_ir::CommandParallelMemSet entry{rows_of(2, 3), ElementKind::Float32, 1, npu_ir::axis_position::Head{2}, {}};
  // The first range covers rows 0 and 1 of both partitions, the second rows 1 and 2 of partition
  // 1. They share partition 1, row 1, so their order in the list decides that row.
  entry.ranges = {fill(0, 2, 0, 2, 1.0F), fill(1, 2, 1, 3, 2.0F)};
  // The position in the list selects the block: chip 0 has no entry, and its 24 elements must stay
  // zero.
  const std::vector<std::optional<npu_ir::CommandParallelMemSet>> entries = {std::nullopt, entry};
  TensorLike tensor = tensor_of(rows_of(2, 3), std::vector<uint8_t>(48 * 4, 0));
  const TensorLike filled = calculate_parallel_memset(std::move(tensor), entries).value();
  std::vector<float> expected(48, 0.0F);
  const auto row = [&](uint64_t p, uint64_t h, float value) {
    // A partition spans 3 rows * 4 = 12 elements. For p = 1, h = 2 the start is 24 + 12 + 8 = 44,
    // the last row of the buffer.
    std::fill_n(expected.begin() + static_cast<std::ptrdiff_t>(24 + p * 12 + h * 4), 4, value);
  };
  row(0, 0, 1.0F);
  row(0, 1, 1.0F);
  row(1, 0, 1.0F);
  // The later range wins where the two overlap.
  row(1, 1, 2.0F);
  row(1, 2, 2.0F);
  const std::span<const float> values = filled.buffer.as_typed_slice<float>();
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), expected);

  // An empty range inside its axis writes nothing; one at offset 0 is no range at all.
  npu_ir::CommandParallelMemSet empty = entry;
  // The pad value is the nonzero bit pattern 1, so a stray write would show against the zeroed
  // buffer.
  empty.ranges = {{{1, 0}, {0, 1}, npu_ir_common::PadCustom{1}}};
  const TensorLike untouched = calculate_parallel_memset(tensor_of(rows_of(2, 3), std::vector<uint8_t>(48 * 4, 0)),
                                                         std::vector{std::optional(empty), std::optional(empty)})
                                   .value();
  EXPECT_EQ(bytes_of(untouched.buffer), std::vector<uint8_t>(48 * 4, 0));
  // Only the offset changes from 1 to 0, yet this empty range panics. The 12 in the expected text
  // is the element step between partitions.
  empty.ranges = {{{0, 0}, {0, 1}, npu_ir_common::PadCustom{1}}};
  EXPECT_NE(base::testing::panic_message([&] {
              (void)calculate_parallel_memset(tensor_of(rows_of(2, 3), std::vector<uint8_t>(48 * 4, 0)),
                                              std::vector{std::optional(empty), std::optional(empty)});
            }).find("cannot slice p=2:12 by 0..0"),
            std::string::npos);
}

// The chip and partitioning axes step by their power-of-two padded sizes in the buffer: the
// ranges are filled where the tensor's views keep the elements.
TEST(ParallelMemSet, FillsWhereTheViewsKeepTheElements) {
  const npu_config::testing::ScopedConfigOverride configured(blocks(2));
  // Size 2 is already a power of two, while 3 is padded to 4. Only the second leaves gaps in the
  // buffer, where steps computed from the plain sizes would hit the wrong elements.
  for (const uint64_t inner : {2, 3}) {
    const BufferShape shape{TaggedShape{{{label_tag("c"), 2}}},
                            {},
                            TaggedShape{{{label_tag("a"), 2}, {label_tag("b"), inner}}},
                            TaggedShape{{{label_tag("h"), 2}}},
                            TaggedShape{{{label_tag("w"), 4}}},
                            4};
    TensorLike tensor(shape, ElementKind::Float32);
    std::vector<float> values(2 * 2 * inner * 2 * 4);
    std::iota(values.begin(), values.end(), 1.0F);
    // Writing through the tensor's views puts each value at its padded position, so the test never
    // computes a buffer offset itself.
    ASSERT_TRUE(tensor.write_array(testing::array<float>({2, 2, inner, 2, 4}, values).view()));
    // Block 1 fills positions 1.. of "b" in its first row "h".
    npu_ir::CommandParallelMemSet entry{shape, ElementKind::Float32, 2, npu_ir::axis_position::Head{3}, {}};
    entry.ranges = {fill(1, inner, 0, 1, -1.0F)};
    const std::vector<std::optional<npu_ir::CommandParallelMemSet>> entries = {std::nullopt, entry};
    const TensorLike filled = calculate_parallel_memset(std::move(tensor), entries).value();
    std::vector<float> expected = values;
    for (uint64_t i = 0; i < expected.size(); ++i) {
      // Splits the dense row-major index, in which "a" may be ignored because both its positions
      // are filled. For inner = 3, i = 56 gives chip 1, b = 7 % 3 = 1, h = 0 and is filled; i = 60
      // has h = 1 and is not.
      const uint64_t chip = i / (16 * inner), b = i / 8 % inner, h = i / 4 % 2;
      if (chip == 1 && b >= 1 && h == 0) expected[i] = -1.0F;
    }
    // Reading back through the views drops the padding, so the result compares directly with the
    // dense expected values.
    EXPECT_EQ(testing::elements_of(npu_ir_common::read_array<float>(filled).value()), expected) << inner;
  }
}

TEST(MorvanthCommand, TheDriverPairsTheSlotsWithTheOutputs) {
  const npu_config::testing::ScopedConfigOverride configured(blocks(2));
  // Here block 0 has the entry and block 1 none, the reverse of the kernel test above.
  npu_ir::CommandParallelMemSet entry{rows_of(2, 3), ElementKind::Float32, 1, npu_ir::axis_position::Head{2}, {}};
  entry.ranges = {fill(0, 1, 0, 1, 3.0F)};
  npu_ir::op::MorvanthCommand command;
  *command.inner = npu_ir::command::ParallelMemSet{{entry, std::nullopt}};
  command.context.sram_inputs = {TensorIndex{1}};
  command.outputs.main_output = TensorIndex{2};
  TensorLikeMap tensors;
  // The input holds 9s, so a result built from the input instead of a fresh zeroed slot would be
  // noticed.
  tensors.insert(TensorIndex{1}, tensor_of(rows_of(2, 3), std::vector<uint8_t>(48 * 4, 9)));
  tensors.insert(TensorIndex{2}, tensor_of(rows_of(2, 3)));
  const OutputPairs pairs = calculate_multi_output({"test/memset", command}, tensors).value();
  ASSERT_EQ(pairs.size(), 1U);
  EXPECT_EQ(pairs[0].first, TensorIndex{2});
  const std::span<const float> values = pairs[0].second.buffer.as_typed_slice<float>();
  std::vector<float> expected(48, 0.0F);
  // Partition 0, row 0 of block 0 is elements 0..3; the other 44 stay zero.
  std::fill_n(expected.begin(), 4, 3.0F);
  EXPECT_EQ(std::vector<float>(values.begin(), values.end()), expected);
  *command.inner = npu_ir::command::Void{};
  // The driver passes the command's error on with its text unchanged.
  EXPECT_EQ(calculate_multi_output({"test/void", command}, tensors).error().message(),
            "Void command shall not be translated. This is only for testing scheduling and allocation.");
}

}  // namespace
}  // namespace npu_executor_common
