// The checks of a fetch sequencer, in their order, and the per-slice padding rule.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir/tu_commands/fetch_checks.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::ElementKind;
using testing::fetch_of;
using testing::labelled;
using testing::sequencer;

// 4 rows of 32 elements of `kind`, on a configuration of 16 slices and 32-byte widths.
FetchSequencer checked_rows(ElementKind kind = ElementKind::RawInt8) {
  // Rows start 32 elements apart and hold 32 elements, so there are no gaps. This fetch passes
  // verify() as it is, which lets a test change one thing and know what caused the error.
  return fetch_of(sequencer({{labelled("a"), 4, 32}, {labelled("b"), 32, 1}}, 32, kind));
}

// The count of 16 matters to the index list tests, where broadcast positions and lists together
// must give exactly this many slices.
npu_config::Config sixteen_slices() {
  npu_config::Config config = testing::widths(32);
  config.num_slices = 16;
  return config;
}

// Turns the result into one string, so that a passing check and an exact error message are
// compared the same way.
std::string verified(const FetchSequencer& fetch) {
  const auto checked = verify(fetch);
  return checked ? "ok" : checked.error().message();
}

// Most sequencers here start from the valid fetch and break a single rule, so the message shows
// which check stopped it.
TEST(FetchChecks, InTheirOrder) {
  const ScopedConfigOverride configured(sixteen_slices());
  EXPECT_EQ(verified(checked_rows()), "ok");
  FetchSequencer wide = checked_rows(ElementKind::Float64);
  EXPECT_EQ(verified(wide), "invalid element type");
  // The same Float64 fetch passes once it is marked unverified, so the flag lifts the element type
  // check.
  wide.unverified = true;
  EXPECT_EQ(verified(wide), "ok");
  FetchSequencer sub = checked_rows();
  // Outside the main context only an 8-byte fetch is accepted, so 16 is refused.
  sub.is_main_context = false;
  sub.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{16};
  EXPECT_EQ(verified(sub), "sub fetch unit should have 8B fetch size, but 16B given");
  FetchSequencer custom = checked_rows();
  custom.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{3};
  EXPECT_EQ(verified(custom), "invalid fetch size");
  // A 32-bit element per byte of fetch is no whole element.
  FetchSequencer partial = checked_rows(ElementKind::Float32);
  partial.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{1};
  EXPECT_EQ(verified(partial), "1 bytes hold no whole number of Float32 elements");
  // Rows of 24 elements aligned to 32 leave 8 unused elements at the tail. Fetches of 1, 2 or 4
  // bytes allow no such bubble.
  FetchSequencer gap = fetch_of(sequencer({{labelled("a"), 4, 40}, {labelled("b"), 24, 1}}, 32));
  gap.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{4};
  EXPECT_EQ(verified(gap),
            "When fetch size is [1,2,4], aligned_tail_shape_volume and tail_volume should be equal. "
            "It means no bubble at tail(aligned_tail_shape_volume: 32, tail_volume: 24)");
  // Tail and alignment are both 20, so the bubble check before this one holds and the word size
  // check is reached.
  FetchSequencer bubble = fetch_of(sequencer({{labelled("a"), 4, 20}, {labelled("b"), 20, 1}}, 20));
  bubble.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{4};
  EXPECT_EQ(verified(bubble), "slice volume of output shape should be multiple of word size");
  FetchSequencer shifted = checked_rows();
  // The bitmap 0 broadcasts nothing and there are 16 lists, so the index lists are valid: 1 * 16 =
  // 16 slices. What remains to be refused is the projection with its base of 8.
  shifted.fetch_mode = fetch::fetch_mode::IndirectLoop{
      labelled("a"), {{0}, {{1}, {2}, {3}, {4}, {5}, {6}, {7}, {8}, {9}, {10}, {11}, {12}, {13}, {14}, {15}, {0}}}};
  shifted.sequencer.projection.base = 8;
  EXPECT_EQ(verified(shifted), "invalid projection:\n8:[a_1=4:32, b_1=32:1]");
  FetchSequencer table = checked_rows();
  table.fetch_mode = fetch::fetch_mode::MultipleTableLookUp{{{1}}, ElementKind::RawInt8, labelled("a"), 1};
  // Widens the key to 32 bits, above the 16 that a multiple table lookup accepts.
  table.sequencer.element_type = ElementKind::RawInt32;
  EXPECT_EQ(verified(table), "key_size should be 4, 8, 16 bits for multiple table lookup");
}

TEST(FetchChecks, TheAddressSpaceInSramWords) {
  npu_config::Config config = testing::widths(2);
  config.size_sram_slice_address_space = uint32_t{1} << 31;
  const ScopedConfigOverride configured(config);
  // A negative offset takes the address space as its base: 2^30 words do not fit 30 bits.
  FetchSequencer fetch = checked_rows();
  fetch.sequencer.projection.base = -1;
  EXPECT_EQ(verified(fetch), "TryFromError");
  // Two bytes less is one word less at this width. 2^30 - 1 is the largest value that fits 30
  // bits, so the same fetch now passes.
  config.size_sram_slice_address_space -= 2;
  const ScopedConfigOverride smaller(config);
  EXPECT_EQ(verified(fetch), "ok");
}

TEST(FetchChecks, IndexListsCoverTheSlices) {
  const ScopedConfigOverride configured(sixteen_slices());
  FetchSequencer fetch = checked_rows();
  // Replaces the whole fetch mode of the shared fetch on each call, so the calls do not affect
  // each other.
  const auto indirect = [&](uint64_t bitmap, std::vector<std::vector<uint16_t>> lists) {
    fetch.fetch_mode = fetch::fetch_mode::IndirectLoop{labelled("a"), {{bitmap}, std::move(lists)}};
    return verified(fetch);
  };
  // Each set bit doubles the slices that a list serves: three bits and two lists give 8 * 2 = 16.
  EXPECT_EQ(indirect(0b0111, {{1, 2, 3}, {4, 5, 6}}), "ok");
  // A fourth bit gives 16 * 2 = 32, twice the configured slices.
  EXPECT_EQ(indirect(0b1111, {{1, 2, 3}, {4, 5, 6}}),
            "(1 << indirect_indices.broadcast_bitmap.num_broadcast_positions()) *\n"
            "indirect_indices.indices_vec.len() (32) != global_config().num_slices_per_execution() (16)");
  // 2 << 64 needs more than 64 bits.
  EXPECT_EQ(indirect(~uint64_t{0}, {{1}, {2}}),
            "(1 << indirect_indices.broadcast_bitmap.num_broadcast_positions()) *\n"
            "indirect_indices.indices_vec.len() (36893488147419103232) != "
            "global_config().num_slices_per_execution() (16)");
  // The product is 16 again, so the count check holds and the unequal list lengths are what gets
  // reported.
  EXPECT_EQ(indirect(0b0111, {{1, 2, 3}, {4, 5}}),
            "Condition failed: `indirect_indices.indices_vec.iter().all(|indices| indices.len() ==\n"
            "indirect_indices.indices_vec[0].len())`");
}

TEST(FetchChecks, MorvanthSFeatures) {
  npu_config::Config config = sixteen_slices();
  // Selects a chip on which the morvanth-s features are not available.
  config.architecture_id = 1;
  const ScopedConfigOverride other_chip(config);
  FetchSequencer table = checked_rows(ElementKind::RawInt32);
  // A plain table lookup does not need morvanth-s, so it passes on this chip as well.
  table.fetch_mode = fetch::fetch_mode::TableLookUp{{1, 2}, ElementKind::RawInt32, 1};
  EXPECT_EQ(verified(table), "ok");
  EXPECT_FALSE(*requires_morvanth_s(table));
  fetch::slice_padding::LastAxisPad pad;
  pad.last_axis = labelled("b");
  // Padding after the conversion is what makes the fetch need morvanth-s; the table lookup beside
  // it has just passed.
  pad.after_conversion = true;
  table.padding = fetch::padding::AllSlice{pad};
  EXPECT_EQ(verified(table), "morvanth feature is enabled in non morvanth-s config");
}

TEST(FetchChecks, PerSlicePaddingRepeatsOneCluster) {
  npu_config::Config config = npu_config::global_config();
  config.num_slices = 2;
  // Two slices in each of two clusters, so a complete list has four entries: the first two for one
  // cluster, the next two for the other.
  config.num_clusters = 2;
  const ScopedConfigOverride configured(config);
  fetch::slice_padding::LastAxisPad pad;
  pad.last_axis = labelled("b");
  const fetch::SlicePadding none = fetch::slice_padding::None{};
  const auto checked = [](std::vector<fetch::SlicePadding> slices) {
    const auto result = verify_per_slice(fetch::padding::PerSlice{std::move(slices)});
    return result ? "ok" : result.error().message();
  };
  EXPECT_EQ(checked({pad, none, pad, none}), "ok");
  // The clusters hold {pad, none} and {none, none}, so they differ.
  EXPECT_EQ(checked({pad, none, none, none}), "All clusters should have same paddings");
  // One cluster agrees with itself, so only the missing entries of the second one are reported.
  EXPECT_EQ(checked({pad, none}), "Padding::PerSlice should specify all the slices' paddings");
  // Three entries leave {pad} against {pad, none}. The difference is reported, not the wrong
  // length, so clusters are compared before the length is checked.
  EXPECT_EQ(checked({pad, none, pad}), "All clusters should have same paddings");
  // A padding stored once for the whole fetch has no list to compare and is accepted.
  EXPECT_TRUE(verify_per_slice(fetch::padding::AllSlice{pad}).has_value());
}

}  // namespace
}  // namespace npu_ir
