// The fetch stages of a tensor-unit command: the read with its 0xFF outside the slices and its
// custom bases, the pad fill before and after the conversion, the table lookup and the
// conversion kernels.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <numeric>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-executor-common/tu_stages/fetch_conversion.h"
#include "npu-executor-common/tu_stages/fetch_sequencer.h"
#include "npu-executor-common/tu_stages/fetch_table_lookup.h"
#include "npu-ir-common/access/tensor_read.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;
using testing::bytes_of;
using testing::label_tag;
namespace fetch = npu_ir::fetch;
using C = npu_ir::FetchTypeConversion;

// One chip and cluster of two slices; SRAM words of 8 bytes.
npu_config::Config two_slices(uint32_t architecture = 3) {
  npu_config::Config config = npu_config::global_config();
  config.num_chips = 1;
  config.num_clusters = 1;
  config.num_slices = 2;
  config.sram_access_width = 8;
  config.architecture_id = architecture;
  return config;
}

// Two slices p, each `rows` rows h of eight elements w; the projection walks them in order from
// `base` elements.
npu_ir::FetchSequencer rows_fetch(uint64_t rows, ElementKind kind = ElementKind::RawInt8, int64_t base = 0) {
  npu_ir::FetchSequencer fetch;
  fetch.sequencer.element_type = kind;
  fetch.sequencer.source_shape = BufferShape{{},
                                             {},
                                             TaggedShape{{{label_tag("p"), 2}}},
                                             TaggedShape{{{label_tag("h"), rows}}},
                                             TaggedShape{{{label_tag("w"), 8}}},
                                             8};
  fetch.sequencer.projection = {{{label_tag("h"), rows, 8}, {label_tag("w"), 8, 1}}, base};
  fetch.sequencer.target_tail_shape_alignment = 8;
  fetch.padding = fetch::padding::AllSlice{fetch::slice_padding::None{}};
  fetch.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{1};
  return fetch;
}

IrBuffer counting(uint64_t bytes, uint8_t first = 0) { return IrBuffer::from_vec(testing::byte_ramp(bytes, first)); }

std::string failure(const base::Result<TensorLike, base::Report>& result) {
  return result ? std::string("a tensor") : result.error().message();
}

TEST(FetchSequencer, ReadsOutsideTheSliceAsFfAndShiftsByTheCustomBases) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  npu_ir::FetchSequencer fetch = rows_fetch(1, ElementKind::RawInt8, -2);
  fetch.custom_bases = std::vector<int64_t>{0, 4};
  const IrBuffer input = counting(16, 0x10);
  const TensorLike fetched = calculate_fetch_sequencer(fetch, {&input, 1}, nullptr).value();
  EXPECT_EQ(bytes_of(fetched.buffer), (std::vector<uint8_t>{0xFF, 0xFF, 0x10, 0x11, 0x12, 0x13, 0x14, 0x15,  //
                                                            0xFF, 0xFF, 0x1C, 0x1D, 0x1E, 0x1F, 0xFF, 0xFF}));
  // The refusals that come before any byte is read.
  fetch.unverified = true;
  EXPECT_EQ(failure(calculate_fetch_sequencer(fetch, {}, nullptr)), "FetchSequencer is not verifed");
  fetch.unverified = false;
  fetch.interleave = true;
  EXPECT_EQ(failure(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr)), "input_buffers.len() (1) != 2 (2)");
  fetch.interleave = false;
  const IrBuffer two[] = {input, input};
  EXPECT_EQ(failure(calculate_fetch_sequencer(fetch, two, nullptr)), "input_buffers.len() (2) != 1 (1)");
  fetch.custom_bases = std::vector<int64_t>{0};
  EXPECT_NE(base::testing::panic_message([&] { (void)calculate_fetch_sequencer(fetch, {&input, 1}, nullptr); }), "");
}

// A walk backwards from the start of each slice reads the bytes before it as 0xFF, without
// forming their addresses.
TEST(FetchSequencer, AWalkBeforeTheSliceReadsFf) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  // Row 0 of each slice in place, row 1 two rows before it.
  npu_ir::FetchSequencer fetch = rows_fetch(2);
  fetch.sequencer.projection.axes.front().stride = -16;
  const IrBuffer input = counting(32);
  std::vector<uint8_t> expected(32, 0xFF);
  std::iota(expected.begin(), expected.begin() + 8, uint8_t{0});
  std::iota(expected.begin() + 16, expected.begin() + 24, uint8_t{16});
  EXPECT_EQ(bytes_of(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr).value().buffer), expected);
}

// A walk that leaves bytes of its target unwritten gets them zero, also in recycled memory; one
// that writes every byte skips the zero fill and gives the same bytes.
TEST(FetchSequencer, BytesTheWalkLeavesReadZero) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  const IrBuffer input = counting(16, 0x10);
  for (int round = 0; round < 3; ++round) {
    {
      IrBuffer dirty = IrBuffer::allocate(16);
      std::ranges::fill(dirty.as_mut_slice(), uint8_t{0xAA});
    }
    npu_ir::FetchSequencer half = rows_fetch(1);
    half.sequencer.projection = {{{label_tag("w"), 4, 1}}, 0};
    EXPECT_EQ(bytes_of(calculate_fetch_sequencer(half, {&input, 1}, nullptr).value().buffer),
              (std::vector<uint8_t>{0x10, 0x11, 0x12, 0x13, 0, 0, 0, 0, 0x18, 0x19, 0x1A, 0x1B, 0, 0, 0, 0}));
    EXPECT_EQ(bytes_of(calculate_fetch_sequencer(rows_fetch(1), {&input, 1}, nullptr).value().buffer), bytes_of(input));
  }
}

TEST(FetchSequencer, InterleavesTwoInputsAndStepsAnIndirectAxis) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  // Four bytes of each input a slice, the second input's a row of 8 after the first's.
  npu_ir::FetchSequencer fetch = rows_fetch(1);
  fetch.sequencer.projection = {{{label_tag("interleave"), 2, 0}, {label_tag("w"), 4, 1}}, 0};
  fetch.interleave = true;
  const IrBuffer inputs[] = {counting(16, 0x00), counting(16, 0x80)};
  const TensorLike fetched = calculate_fetch_sequencer(fetch, inputs, nullptr).value();
  EXPECT_EQ(bytes_of(fetched.buffer),
            (std::vector<uint8_t>{0x00, 0x01, 0x02, 0x03, 0, 0, 0, 0, 0x80, 0x81, 0x82, 0x83, 0, 0, 0, 0,  //
                                  0x08, 0x09, 0x0A, 0x0B, 0, 0, 0, 0, 0x88, 0x89, 0x8A, 0x8B, 0, 0, 0, 0}));

  // Rows stepped through each slice's index list: slice 0 reads rows 2, 0, slice 1 rows 1, 1.
  npu_ir::FetchSequencer indirect = rows_fetch(2);
  indirect.sequencer.source_shape.in_slice_shape = TaggedShape{{{label_tag("h"), 3}}};
  indirect.fetch_mode = fetch::fetch_mode::IndirectLoop{label_tag("h"), {{0}, {{2, 0}, {1, 1}}}};
  const IrBuffer rows = counting(48);
  const std::vector<uint8_t> bytes = bytes_of(calculate_fetch_sequencer(indirect, {&rows, 1}, nullptr).value().buffer);
  std::vector<uint8_t> expected;
  for (const int row : {2, 0, 3 + 1, 3 + 1}) {
    for (uint8_t w = 0; w < 8; ++w) expected.push_back(static_cast<uint8_t>(row * 8 + w));
  }
  EXPECT_EQ(bytes, expected);
}

TEST(FetchSequencer, AMultiShapeSequencerReadsAlikeAndTakesItsOutputShape) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  const npu_ir::FetchSequencer plain = rows_fetch(2, ElementKind::RawInt8, 4);
  npu_ir::MultiShapeFetchSequencer multi;
  multi.input_shape = npu_ir_common::MultiShape::from_buffer_shape(plain.sequencer.source_shape, true).value();
  multi.output_shape =
      npu_ir_common::MultiShape::from_buffer_shape(plain.sequencer.target_shape().value(), true).value();
  multi.projection = plain.sequencer.projection;
  multi.fetch_mode_with_element_type = {ElementKind::RawInt8, ElementKind::RawInt8, npu_ir::zero_point_info::None{},
                                        fetch::fetch_mode::TensorLoop{}};
  multi.padding = plain.padding;
  const IrBuffer input = counting(32);
  const TensorLike from_plain = calculate_fetch_sequencer(plain, {&input, 1}, nullptr).value();
  const TensorLike from_multi =
      calculate_fetch_sequencer_common(npu_ir::fetch_sequencer_common::Multi{multi}, {&input, 1}, nullptr).value();
  EXPECT_EQ(bytes_of(from_multi.buffer), bytes_of(from_plain.buffer));
  EXPECT_EQ(from_multi.shape, npu_ir_common::Shape(multi.output_shape));
  EXPECT_NE(from_plain.shape, from_multi.shape);
}

fetch::SlicePadding last_rows(uint32_t value, uint64_t valid, bool after, uint64_t left = 0) {
  fetch::slice_padding::LastAxisPad pad;
  pad.pad_value = value;
  pad.last_axis = label_tag("h");
  pad.left_padding = fetch::left_padding::PadAllValidAxis{left};
  pad.right_padding = fetch::right_padding::FixedValidCount{{valid}};
  pad.after_conversion = after;
  return pad;
}

TEST(FetchPadding, PadsBeforeAndAfterTheConversion) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  const IrBuffer input = counting(32);
  // Before: fetches of one byte repeat the pad's low byte; the first two of row 0 and the
  // last three of row 1 in each slice.
  npu_ir::FetchSequencer fetch = rows_fetch(2);
  fetch.padding = fetch::padding::AllSlice{last_rows(0x12AB, 5, false, 2)};
  std::vector<uint8_t> expected = bytes_of(input);
  for (const std::size_t at : {0, 1, 13, 14, 15}) expected[at] = expected[16 + at] = 0xAB;
  EXPECT_EQ(bytes_of(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr).value().buffer), expected);
  // Fetches of two bytes repeat its low 16 bits, placed by the byte's position in the word.
  fetch.fetch_size_mode = fetch::fetch_size_mode::CustomFetchSize{2};
  for (const std::size_t at : {0, 1, 13, 14, 15}) expected[at] = expected[16 + at] = at % 2 == 0 ? 0xAB : 0x12;
  EXPECT_EQ(bytes_of(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr).value().buffer), expected);
  // An entry for after the conversion leaves the stream as fetched when nothing converts.
  fetch.padding = fetch::padding::PerSlice{{last_rows(0xAB, 5, true)}};
  EXPECT_EQ(failure(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr)),
            "pad_after neither conversion nor table lookup");

  // After a widening to int9 less 3, a 9-bit pad of 0x1FF is -1 in 16 bits; only slice 0's
  // entry is given.
  fetch.padding = fetch::padding::PerSlice{{last_rows(0x1FF, 5, true)}};
  fetch.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::Static{3}, ElementKind::RawInt9};
  const TensorLike widened = calculate_fetch_sequencer(fetch, {&input, 1}, nullptr).value();
  EXPECT_EQ(widened.element_type.kind(), ElementKind::RawInt9);
  const std::span<const int16_t> values = widened.buffer.as_typed_slice<int16_t>();
  std::vector<int16_t> minus_three(32);
  std::iota(minus_three.begin(), minus_three.end(), int16_t{-3});
  for (const std::size_t at : {13, 14, 15}) minus_three[at] = -1;
  EXPECT_EQ(std::vector<int16_t>(values.begin(), values.end()), minus_three);
  fetch.padding = fetch::padding::AllSlice{[] {
    fetch::SlicePadding pad = last_rows(0, 5, false);
    std::get<fetch::slice_padding::LastAxisPad>(pad).last_axis = label_tag("q");
    return pad;
  }()};
  EXPECT_EQ(failure(calculate_fetch_sequencer(fetch, {&input, 1}, nullptr)), "invalid last axis q");
}

TEST(FetchTableLookup, GathersTheValuesOfTheKeys) {
  const std::vector<std::vector<uint8_t>> one = {{0x10, 0x00, 0x20, 0x00, 0x30, 0x00, 0x40, 0x00}};
  const uint16_t keys[] = {3, 0, 3};
  EXPECT_EQ(gather_table_values(keys, one, 2, 1), (std::vector<uint8_t>{0x40, 0x00, 0x10, 0x00, 0x40, 0x00}));
  // Two tables taking turns every two keys.
  const std::vector<std::vector<uint8_t>> two = {{0xA0}, {0xB0}};
  const uint16_t zeros[] = {0, 0, 0, 0, 0};
  EXPECT_EQ(gather_table_values(zeros, two, 1, 2), (std::vector<uint8_t>{0xA0, 0xA0, 0xB0, 0xB0, 0xA0}));
  // An entry past its table names the first byte read beyond it; the period and the table list
  // are judged only when a key needs a table.
  const struct {
    std::vector<uint16_t> keys;
    std::vector<std::vector<uint8_t>> tables;
    uint64_t period;
    const char* stop;
  } stops[] = {
      {{4}, one, 1, "index out of bounds: the len is 8 but the index is 8"},
      {{0, 6}, one, 1, "index out of bounds: the len is 8 but the index is 12"},
      {{0, 0}, {{0x10, 0x00, 0x20}, {0x30}}, 1, "index out of bounds: the len is 1 but the index is 1"},
      {{1}, {{0x10, 0x00, 0x20}}, 1, "index out of bounds: the len is 3 but the index is 3"},
      {{0}, one, 0, "attempt to divide by zero"},
      {{0}, {}, 1, "attempt to calculate the remainder with a divisor of zero"},
  };
  for (const auto& s : stops) {
    EXPECT_EQ(base::testing::panic_message([&] { gather_table_values(s.keys, s.tables, 2, s.period); }), s.stop);
  }
  EXPECT_TRUE(gather_table_values({}, one, 2, 0).empty());
  EXPECT_TRUE(gather_table_values({}, {}, 2, 1).empty());

  // 4-bit keys, the low half of a byte first.
  npu_ir::FetchSequencer fetch = rows_fetch(1, ElementKind::RawInt4);
  std::vector<uint8_t> table(16);
  std::iota(table.begin(), table.end(), uint8_t{0x50});
  fetch.fetch_mode = fetch::fetch_mode::TableLookUp{table, ElementKind::RawInt8, 1};
  const IrBuffer looked_up = fetch_sequencer_table_lookup(npu_ir::fetch_sequencer_common::Base{fetch},
                                                          IrBuffer::from_vec(std::vector<uint8_t>{0x21, 0xF0}))
                                 .value();
  EXPECT_EQ(bytes_of(looked_up), (std::vector<uint8_t>{0x51, 0x52, 0x50, 0x5F}));
  fetch.sequencer.element_type = ElementKind::RawInt32;
  EXPECT_EQ(fetch_sequencer_table_lookup(npu_ir::fetch_sequencer_common::Base{fetch}, looked_up).error().message(),
            "Currently, only 4, 8 and 16bit keys are valid");
}

std::vector<uint8_t> chunked(C kind, std::vector<uint8_t> elements, uint64_t chunk, std::vector<int32_t> points,
                             uint64_t period) {
  return fetch_convert_chunked(kind, elements, chunk, points, period);
}

TEST(FetchConversion, WidensLessTheZeroPoints) {
  EXPECT_EQ(chunked(C::Int4ToInt5, {0xF8}, 1, {7}, 1), std::vector<uint8_t>{0xF1});
  EXPECT_EQ(chunked(C::Int8ToInt9, {0x80}, 1, {127}, 1), (std::vector<uint8_t>{0x01, 0xFF}));
  EXPECT_EQ(chunked(C::Int16ToInt9, {0x00, 0x01, 0xFF, 0x01}, 2, {5}, 8),
            (std::vector<uint8_t>{0x00, 0xFF, 0xFF, 0xFF}));
  // Period 3 on chunks of 8: z0 three times, z1 three times, z0 twice, and again from z0.
  const std::vector<uint8_t> widened = chunked(C::Int8ToInt32, std::vector<uint8_t>(16, 10), 8, {1, 2}, 3);
  std::vector<int32_t> values(16);
  std::memcpy(values.data(), widened.data(), widened.size());
  EXPECT_EQ(values, (std::vector<int32_t>{9, 9, 9, 8, 8, 8, 9, 9, 9, 9, 9, 8, 8, 8, 9, 9}));
  EXPECT_EQ(base::testing::panic_message([] {
              (void)chunked(C::Int4ToInt32, {0}, 1, {8}, 1);
            }).find("8 does not fit for i4") != std::string::npos,
            true);
  // A period of 0 stops at the first element; an empty input divides by nothing.
  EXPECT_EQ(base::testing::panic_message([] { (void)chunked(C::Int8ToInt32, {1}, 1, {0}, 0); }),
            "attempt to divide by zero");
  EXPECT_EQ(chunked(C::Int8ToInt32, {}, 1, {0}, 0), std::vector<uint8_t>{});
  // Chunks of no elements: a stop, not one chunk of the whole input.
  for (const std::vector<uint8_t>& elements : {std::vector<uint8_t>{}, std::vector<uint8_t>{10, 10}}) {
    EXPECT_EQ(base::testing::panic_message([&] { (void)chunked(C::Int8ToInt32, elements, 0, {1, 2}, 1); }),
              "chunk size must be non-zero");
  }
  // An empty 4-bit stream unpacks to no values and then stops the same way.
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  npu_ir::FetchSequencer fetch = rows_fetch(2, ElementKind::RawInt4);
  fetch.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::Static{1}, ElementKind::RawInt32};
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)fetch_sequencer_convert(npu_ir::FetchSequencerCommon{npu_ir::fetch_sequencer_common::Base{fetch}},
                                            IrBuffer{}, nullptr);
            }),
            "chunk size must be non-zero");
}

TEST(FetchConversion, ConvertsFloatsAndRefusesZeroPointLoopsOffMorvanthS) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices(1));
  npu_ir::FetchSequencer fetch = rows_fetch(1, ElementKind::Float32);
  fetch.sequencer.source_shape.tail_shape = TaggedShape{{{label_tag("w"), 2}}};
  fetch.sequencer.source_shape.tail_shape_alignment = 2;
  fetch.sequencer.projection = {{{label_tag("w"), 2, 1}}, 0};
  fetch.sequencer.target_tail_shape_alignment = 4;
  fetch.conversion = fetch::conversion::DequantizePerTensor{fetch::zero_point::None{}, ElementKind::Bfloat16};
  // 1.00390625 is half way between bf16 1.0 and the next: to the even one; a subnormal is 0.
  const std::vector<float> floats = {1.00390625F, 1.0F, 1e-40F, -1.0F};
  IrBuffer input = IrBuffer::from_slice(std::span<const float>(floats));
  const TensorLike converted =
      fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, nullptr).value();
  const std::span<const uint16_t> bf16 = converted.buffer.as_typed_slice<uint16_t>();
  EXPECT_EQ(std::vector<uint16_t>(bf16.begin(), bf16.end()), (std::vector<uint16_t>{0x3F80, 0x3F80, 0x0000, 0xBF80}));

  fetch.conversion = fetch::conversion::None{};
  fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt9, {}, {}};
  fetch.sequencer.element_type = ElementKind::RawInt8;
  EXPECT_EQ(failure(fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, &input)),
            "currently only support morvanth-s");
  EXPECT_EQ(failure(fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, nullptr)),
            "zero_points_buffer should be Some but None");
}

TEST(FetchConversion, BroadcastsAZeroPointTensor) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  // Rows h of 8 w; one zero point per w, the same for every row.
  npu_ir::FetchSequencer fetch = rows_fetch(2);
  BufferShape points = fetch.sequencer.source_shape;
  points.in_slice_shape = {};
  fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt32, points, {}};
  const IrBuffer input = IrBuffer::from_vec(std::vector<uint8_t>(32, 100));
  const IrBuffer zero_points = counting(16);
  const TensorLike converted =
      fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, &zero_points).value();
  const std::span<const int32_t> values = converted.buffer.as_typed_slice<int32_t>();
  std::vector<int32_t> expected;
  for (int32_t slice = 0; slice < 2; ++slice) {
    for (int32_t row = 0; row < 2; ++row) {
      for (int32_t w = 0; w < 8; ++w) expected.push_back(100 - (slice * 8 + w));
    }
  }
  EXPECT_EQ(std::vector<int32_t>(values.begin(), values.end()), expected);
  points.tail_shape = TaggedShape{{{label_tag("v"), 8}}};
  fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt32, points, {}};
  EXPECT_EQ(failure(fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, &zero_points)),
            "target shape should contain all of input shape");
  // A missing zero-point axis is named before any zero-point axes out of order.
  points.in_slice_shape = TaggedShape{{{label_tag("w"), 8}}};
  points.tail_shape = TaggedShape{{{label_tag("h"), 2}, {label_tag("v"), 8}}};
  fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt32, points, {}};
  EXPECT_EQ(failure(fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, &zero_points)),
            "target shape should contain all of input shape");
  points.tail_shape = TaggedShape{{{label_tag("h"), 2}}};
  fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt32, points, {}};
  EXPECT_EQ(failure(fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, input, &zero_points)),
            "target axis except broadcast axis should have same axis order as input shape");
}

// The partitioning axes step by their power-of-two padded sizes in the buffers: each element is
// paired with the zero point of its own coordinates where the views keep them.
TEST(FetchConversion, PairsTheZeroPointsWhereTheViewsKeepTheElements) {
  const npu_config::testing::ScopedConfigOverride configured(two_slices());
  for (const uint64_t inner : {2, 3}) {
    npu_ir::FetchSequencer fetch = rows_fetch(2);
    fetch.sequencer.source_shape.partitioning_shape = TaggedShape{{{label_tag("a"), 2}, {label_tag("b"), inner}}};
    BufferShape points = fetch.sequencer.source_shape;
    points.in_slice_shape = {};
    fetch.fetch_mode = fetch::fetch_mode::TensorLoopWithZeropoints{ElementKind::RawInt32, points, {}};
    TensorLike data(fetch.sequencer.target_shape().value(), ElementKind::RawInt8);
    std::vector<int8_t> values(2 * inner * 2 * 8);
    std::iota(values.begin(), values.end(), int8_t{-50});
    ASSERT_TRUE(data.write_array(testing::array<int8_t>({2, inner, 2, 8}, values).view()));
    TensorLike zero_points(points, ElementKind::RawInt8);
    std::vector<int8_t> offsets(2 * inner * 8);
    std::iota(offsets.begin(), offsets.end(), int8_t{0});
    ASSERT_TRUE(zero_points.write_array(testing::array<int8_t>({2, inner, 8}, offsets).view()));
    const TensorLike converted =
        fetch_sequencer_convert(npu_ir::fetch_sequencer_common::Base{fetch}, data.buffer, &zero_points.buffer).value();
    std::vector<int32_t> expected;
    for (std::size_t i = 0; i < values.size(); ++i) expected.push_back(values[i] - offsets[i / 16 * 8 + i % 8]);
    EXPECT_EQ(testing::elements_of(npu_ir_common::read_array<int32_t>(converted).value()), expected) << inner;
  }
}

}  // namespace
}  // namespace npu_executor_common
