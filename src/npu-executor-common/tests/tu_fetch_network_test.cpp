// The fetch network stage: a Direct network copies, the Dim1 shifts move slice groups and fill
// the emptied group with 0x80 (refusing volumes of 0 and inputs too short for the shift), the
// register-file contents of a load; and the axis and index lists of the tensor-unit stages.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/axis_lists.h"
#include "npu-executor-common/tu_stages/fetch_network.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;
using testing::byte_ramp;
using testing::bytes_of;
using testing::label_tag;
using testing::sliced_config;

npu_ir::FetchNetwork direct_network() { return testing::rows_network(ElementKind::Float32); }

npu_ir::FetchNetwork shifted(npu_ir_common::BroadcastKind kind) {
  npu_ir::FetchNetwork network = direct_network();
  network.broadcast_kind = std::move(kind);
  return network;
}

std::string fetched(const npu_ir::FetchNetwork& network, std::vector<uint8_t> input,
                    std::vector<uint8_t>* bytes = nullptr) {
  const auto result = calculate_fetch_network(network, IrBuffer::from_vec(std::move(input)));
  if (!result) return result.error().message();
  if (bytes != nullptr) *bytes = bytes_of(result->buffer);
  return "fetched";
}

TEST(FetchNetworkStage, DirectCopiesAndTheShiftsMoveSliceGroups) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const std::vector<uint8_t> input = byte_ramp(128);
  std::vector<uint8_t> bytes;
  ASSERT_EQ(fetched(direct_network(), input, &bytes), "fetched");
  EXPECT_EQ(bytes, input);
  // Layouts that agree byte for byte share the input's memory.
  const IrBuffer shared = IrBuffer::from_vec(std::vector<uint8_t>(input));
  EXPECT_EQ(calculate_fetch_network(direct_network(), shared).value().buffer.as_slice().data(),
            shared.as_slice().data());
  // Rows of six f32 padded to eight: packets move whole, their padding with them.
  std::vector<uint8_t> padded = input;
  for (std::size_t k = 0; k < padded.size(); k += 32) std::fill_n(padded.begin() + k + 24, 8, 0xAB);
  ASSERT_EQ(fetched(testing::rows_network(ElementKind::Float32, 2, 6), padded, &bytes), "fetched");
  EXPECT_EQ(bytes, padded);

  // One block of two groups of one slice: the second slice's packet moves to the first.
  std::vector<uint8_t> left(128, 0x80);
  std::copy_n(input.begin() + 64, 64, left.begin());
  ASSERT_EQ(fetched(shifted(npu_ir_common::Dim1LeftwardBroadcast{1, 2}), input, &bytes), "fetched");
  EXPECT_EQ(bytes, left);
  std::vector<uint8_t> right(128, 0x80);
  std::copy_n(input.begin(), 64, right.begin() + 64);
  ASSERT_EQ(fetched(shifted(npu_ir_common::Dim1RightwardBroadcast{1, 2}), input, &bytes), "fetched");
  EXPECT_EQ(bytes, right);
  // More groups than a cluster holds: nothing moves.
  ASSERT_EQ(fetched(shifted(npu_ir_common::Dim1LeftwardBroadcast{1, 4}), input, &bytes), "fetched");
  EXPECT_EQ(bytes, std::vector<uint8_t>(128, 0x80));

  EXPECT_EQ(fetched(shifted(npu_ir_common::Dim1LeftwardBroadcast{0, 2}), input),
            "the fetch network's shift is outside the supported range: dim0_volume 0, dim1_volume 2");
  EXPECT_EQ(fetched(shifted(npu_ir_common::Dim1RightwardBroadcast{1, 0}), input),
            "the fetch network's shift is outside the supported range: dim0_volume 1, dim1_volume 0");
  EXPECT_EQ(fetched(shifted(npu_ir_common::Dim1LeftwardBroadcast{1, 2}), byte_ramp(100)),
            "the fetch network's shift is outside the supported range: slice group block 0 of 128 bytes passes the "
            "input of 100 bytes");
}

TEST(FetchNetworkStage, RegisterFileContentsOfALoad) {
  const npu_config::testing::ScopedConfigOverride configured(sliced_config(1, 2));
  const npu_ir::FetchNetwork network = direct_network();
  const std::vector<uint8_t> input = byte_ramp(128);
  const TensorLike stream = calculate_fetch_network(network, IrBuffer::from_vec(std::vector<uint8_t>(input))).value();
  // f32 elements 2..6 of each slice's 16.
  const IrBuffer rows = fetch_network_to_register_file(network, stream, 2, 4).value();
  std::vector<uint8_t> expected(input.begin() + 8, input.begin() + 24);
  expected.insert(expected.end(), input.begin() + 72, input.begin() + 88);
  EXPECT_EQ(bytes_of(rows), expected);
  EXPECT_EQ(fetch_network_to_register_file(network, stream, 14, 4).error().message(),
            "the register file's elements 14..18 pass the 16 fetched elements of a slice");
  for (const npu_ir_common::BroadcastKind& kind :
       {npu_ir_common::BroadcastKind(npu_ir_common::Dim1LeftwardBroadcast{1, 2}),
        npu_ir_common::BroadcastKind(npu_ir_common::Dim1RightwardBroadcast{1, 2})}) {
    EXPECT_EQ(fetch_network_to_register_file(shifted(kind), stream, 0, 4).error().message(),
              "Dim1Leftward or Dim1Rightward topology is not yet suppored for LoadTensorRegisterFile");
  }
}

TEST(StageAxisLists, OrdersContainmentAndStrides) {
  const std::vector<TaggedAxis> none;
  const std::vector<TaggedAxis> ab = {{label_tag("a"), 2}, {label_tag("b"), 3}};
  const std::vector<TaggedAxis> c = {{label_tag("c"), 4}};
  const std::vector<std::span<const TaggedAxis>> groups = {none, ab, c};
  const std::vector<const TaggedAxis*> refs = collect_axis_refs(groups);
  ASSERT_EQ(refs.size(), 3U);
  EXPECT_EQ(refs[0], &ab[0]);
  EXPECT_EQ(refs[2], &c[0]);
  EXPECT_EQ(collect_axis_sizes(groups), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_EQ(innermost_volume(groups, 0).value(), 1U);
  EXPECT_EQ(innermost_volume(groups, 2).value(), 12U);
  EXPECT_EQ(innermost_volume(groups, 9).value(), 24U);
  const std::vector<std::size_t> positions = {1, 0};
  EXPECT_EQ(gather_axis_sizes(positions, ab), (std::vector<uint64_t>{3, 2}));

  // Containment compares tags and sizes: a "b" of another size is not contained.
  const BufferShape shape{{},
                          {},
                          TaggedShape{{{label_tag("a"), 2}}},
                          TaggedShape{{{label_tag("b"), 5}}},
                          TaggedShape{{{label_tag("c"), 4}}},
                          0};
  EXPECT_TRUE(find_axis_not_contained(groups, shape));
  const std::vector<const TaggedAxis*> contained = collect_axes_contained(groups, shape);
  ASSERT_EQ(contained.size(), 2U);
  EXPECT_EQ(contained[0], &ab[0]);
  EXPECT_EQ(contained[1], &c[0]);

  const std::vector<int64_t> sizes = {2, 3, 4};
  EXPECT_EQ(suffix_strides(sizes, 16, 1).value(), (std::vector<uint64_t>{16, 64, 192}));
  EXPECT_EQ(suffix_strides(sizes, 1, 0).value(), (std::vector<uint64_t>{1, 4, 12, 24}));

  const std::vector<std::size_t> one_three = {1, 3};
  EXPECT_EQ(range_without({0, 5}, one_three), (std::vector<std::size_t>{0, 2, 4}));
  EXPECT_TRUE(range_without({3, 3}, one_three).empty());
  std::vector<std::size_t> extended = {9};
  const std::vector<std::size_t> one = {1};
  extend_range_without_shifted(extended, {2, 6}, 2, one);
  EXPECT_EQ(extended, (std::vector<std::size_t>{9, 2, 4, 5}));
  const std::vector<std::size_t> zero_one = {0, 1};
  EXPECT_EQ(collect_range_then_list(IndexRange{3, 5}, zero_one), (std::vector<std::size_t>{3, 4, 0, 1}));
  const std::vector<IndexPair> pairs = {{7, 1}, {8, 2}};
  EXPECT_EQ(second_components(pairs), (std::vector<std::size_t>{1, 2}));
  std::vector<IndexPair> shifted_pairs;
  extend_pairs_shifted(shifted_pairs, pairs, 10);
  EXPECT_EQ(shifted_pairs, (std::vector<IndexPair>{{7, 11}, {8, 12}}));
}

}  // namespace
}  // namespace npu_executor_common
