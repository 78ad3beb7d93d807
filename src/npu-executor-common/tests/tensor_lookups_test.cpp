// Gathering tensors from a map by index lists, binding buffers to output records, typed views
// of tensor lists, keyed lookups, and the pairing of outputs with their results.
#include <gtest/gtest.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/executor/buffer_shape_ops.h"
#include "npu-executor-common/internal/tensor_lookups.h"
#include "npu-executor-common/operator/output_pairs.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// The tensors that most lookup tests here share. The indices leave gaps, so 4 and 99 are free to
// stand for missing entries. The buffers differ in length (4, 8 and 2 bytes for indices 3, 5 and
// 7), so a length alone tells which tensor came back.
TensorLikeMap three_tensors() {
  TensorLikeMap map;
  map.insert(TensorIndex{3}, f32({1}, {3}));
  map.insert(TensorIndex{5}, f32({2}, {5, 6}));
  TensorLike bytes(dims({2}), ElementKind::RawInt8);
  bytes.buffer = IrBuffer::from_vec(std::vector<int8_t>{-1, 2});
  map.insert(TensorIndex{7}, bytes);
  return map;
}

TEST(TensorLookups, GatherInListOrderOrFailAtTheFirstMissingIndex) {
  const TensorLikeMap map = three_tensors();
  // Index 3 is found before 99 fails, yet the caller gets only the error: one missing index fails
  // the whole list.
  EXPECT_EQ(get_all(map, indices({3, 99, 5})).error().message(), "no tensor exists for 99");
  EXPECT_TRUE(get_all(map, {}).value().empty());
  // A repeated index is allowed and gives one entry per occurrence. The pointer checks below show
  // that owned records still share the map's storage, so owning a record does not mean owning its
  // bytes.
  const auto twice = get_all_owned(map, indices({5, 5})).value();
  ASSERT_EQ(twice.size(), 2u);
  EXPECT_EQ(twice[0].buffer.as_slice().data(), twice[1].buffer.as_slice().data());
  EXPECT_EQ(twice[0].buffer.as_slice().data(), map.index(TensorIndex{5}).buffer.as_slice().data());
  // The record comes back with an empty buffer although tensor 3 holds four bytes in the map.
  EXPECT_TRUE(get_all_without_buffer(map, indices({3})).value()[0].buffer.is_empty());
  // Position 1 of the list {5, 3} is tensor 3, one float or 4 bytes. Following the map's order
  // instead would give the 8 bytes of tensor 5.
  EXPECT_EQ(get_all_buffers(map, indices({5, 3})).value()[1].len(), 4u);

  TensorTable table;
  // This copy is not all or nothing: tensor 3 is already in the table when 4 fails, and 5 is never
  // reached. A caller must not take the table as unchanged after an error.
  EXPECT_EQ(copy_into_table(map, indices({3, 4, 5}), table).error().message(), "no tensor exists for 4");
  EXPECT_EQ(table.size(), 1u);

  // Sizes come from the records and contents do not: tensor 5 holds 5 and 6, but its new buffer is
  // two floats of zeros, 8 bytes. Two int8 values need 2 bytes.
  const auto fresh = allocate_output_buffers(map, indices({5, 7})).value();
  EXPECT_EQ(bytes_of(fresh[0]), std::vector<uint8_t>(8, 0));
  EXPECT_EQ(fresh[1].len(), 2u);
}

TEST(TensorLookups, BuffersBindToTheMapsRecordsInOrder) {
  const TensorLikeMap map = three_tensors();
  // Buffers pair with indices by position, so the 8-byte one goes to tensor 5 and the 4-byte one
  // to tensor 3. The shapes are taken from the map.
  const auto outputs =
      outputs_with_buffers(map, indices({5, 3}), {IrBuffer::allocate(8), IrBuffer::allocate(4)}).value();
  EXPECT_EQ(outputs[0].shape, dims({2}));
  EXPECT_EQ(outputs[1].shape, dims({1}));
  // A count mismatch is a panic, not a returned error. The left number counts the indices and the
  // right one the buffers.
  EXPECT_EQ(base::testing::panic_message([&] { (void)outputs_with_buffers(map, indices({5}), {}); }),
            "assertion `left == right` failed: one buffer per output\n  left: 1\n right: 0");
}

TEST(TensorLookups, TypedViewsOfTensorLists) {
  const TensorLikeMap map = three_tensors();
  const auto bytes = get_all(map, indices({7})).value();
  EXPECT_EQ(view_tensors<int8_t>(bytes).value()[0].get({1}), 2);
  // Tensor 7 fits int8_t and tensor 3 does not, so a single wrong type fails the view of the whole
  // list.
  const auto mixed = get_all(map, indices({7, 3})).value();
  EXPECT_EQ(view_tensors<int8_t>(mixed).error().message(),
            "Invalid type reference of `i8` to tensor of type `Float32`");
}

TEST(TensorLookups, KeyedLookupsNameTheMissingKey) {
  // The lookup works for different key types, and the message prints the key in its own format: a
  // plain 2 for an integer, TensorIndex(4) for an index.
  const std::unordered_map<uint64_t, uint64_t> words{{1, 10}};
  EXPECT_EQ(*get_or_error(words, uint64_t{1}).value(), 10u);
  EXPECT_EQ(get_or_error(words, uint64_t{2}).error().message(), "no element exists for 2");
  std::unordered_map<TensorIndex, TensorLike, npu_ir::IndexHash> tensors;
  EXPECT_EQ(get_or_error(tensors, TensorIndex{4}).error().message(), "no element exists for TensorIndex(4)");
}

TEST(OutputPairs, CommandOutputsAndOffsets) {
  npu_ir::CommandOutputs outputs;
  outputs.branch_log_output = TensorIndex{9};
  EXPECT_EQ(command_output_indices(outputs), indices({9}));
  // The indices are flattened in field order: the single output, then the list. The absent
  // optional adds nothing.
  outputs = {TensorIndex{1}, indices({2, 3}), std::nullopt};
  EXPECT_EQ(command_output_indices(outputs), indices({1, 2, 3}));

  EXPECT_TRUE(pair_outputs_exact({}, {}).empty());
  // Two indices against one tensor give one pair: the cloned form stops at the shorter list, while
  // the exact form below panics on the same kind of mismatch.
  EXPECT_EQ(pair_outputs_cloned(indices({4, 5}), std::vector<TensorLike>{f32({1})}).size(), 1u);
  EXPECT_EQ(base::testing::panic_message([&] { (void)pair_outputs_exact(indices({1}), {}); }),
            "assertion `left == right` failed: one tensor per output index\n  left: 1\n right: 0");

  EXPECT_TRUE(offsets_with_base({}, 7).empty());
  // The base is added to each offset: 0 + 7 and 4 + 7.
  EXPECT_EQ(offsets_with_base(std::vector<uint64_t>{0, 4}, 7), (std::vector<uint64_t>{7, 11}));
  // The first list holds positions into the second. Position 2 is named twice, so its value 9
  // appears twice.
  EXPECT_EQ(select_by_positions(std::vector<uint64_t>{2, 2}, std::vector<uint64_t>{7, 8, 9}),
            (std::vector<uint64_t>{9, 9}));
  // Position 3 equals the length, the smallest position out of range.
  EXPECT_EQ(base::testing::panic_message(
                [] { (void)select_by_positions(std::vector<uint64_t>{3}, std::vector<uint64_t>{7, 8, 9}); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(BufferShapeOps, PartsFromTheConfigurationTagsAndStrides) {
  using npu_ir_common::AxisTag;
  using npu_ir_common::TaggedShape;
  // Only the chip and cluster counts are replaced. The slice count stays as configured, and p is
  // given exactly that size below. The override must stay alive while the shapes are built.
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  config.num_clusters = 2;
  const npu_config::testing::ScopedConfigOverride one_chip(config);
  const auto shape = buffer_shape_from_config_and_parts(TaggedShape{{{AxisTag::new_label("p"), config.num_slices}}},
                                                        TaggedShape{{{AxisTag::new_label("h"), 3}}},
                                                        TaggedShape{{{AxisTag::new_label("w"), 8}}}, 8)
                         .value();
  // One chip gives no chip axis, while two clusters that no part names give a dummy axis. The
  // shape then has four axes in order: cluster, p, h and w.
  EXPECT_TRUE(shape.chip_shape.inner.empty());
  ASSERT_EQ(shape.cluster_shape.inner.size(), 1u);
  EXPECT_TRUE(shape.cluster_shape.inner[0].tag.is_dummy());
  EXPECT_EQ(axis_with_tag(shape, AxisTag::new_label("h"))->size, 3u);
  EXPECT_EQ(axis_with_tag(shape, AxisTag::new_label("x")), nullptr);
  // Position 0 is the cluster axis when there is no chip axis; past the last axis there is none.
  EXPECT_TRUE(shape.get(0)->tag.is_dummy());
  EXPECT_EQ(shape.get(4), nullptr);
  // Strides are given in axis order, so h takes 8 and w takes 1: one step along h passes the 8
  // positions of w, and 24 is 3 times 8.
  const auto strided = buffer_strided_shape_with_strides(shape, {96, 24, 8, 1}).value();
  EXPECT_EQ(strided.in_slice_shape.axes[0].stride, 8);
  EXPECT_EQ(strided.tail_shape.axes[0].stride, 1);
  EXPECT_EQ(base::testing::panic_message([&] { (void)buffer_strided_shape_with_strides(shape, {1}); }),
            "assertion `left == right` failed: one stride per axis\n  left: 1\n right: 4");
  // Here p has size 3 instead of the slice count, and the mismatch comes back as an error result,
  // not as a panic.
  EXPECT_FALSE(
      buffer_shape_from_config_and_parts(TaggedShape{{{AxisTag::new_label("p"), 3}}}, TaggedShape{}, TaggedShape{}, 1));
}

}  // namespace
}  // namespace npu_executor_common
