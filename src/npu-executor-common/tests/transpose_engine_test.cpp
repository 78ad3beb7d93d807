// The transpose engine: flits cut to their valid elements, tiles transposed and padded to whole
// flits, 4-bit streams unpacked and packed again, and the refusals of shapes that do not fit.
#include "npu-executor-common/tu_stages/transpose_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <bit>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "base/testing/panic_message.h"
#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/element/scalar_narrow_int.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;

npu_ir_common::MultiShape in_slice_of(uint64_t size) {
  const std::string json = fmt::format(
      R"({{"shape": [["InSlice", [{{"Axis": {{"kind": "Orig", "axis": {{"tag": {{"LabelStride":
          {{"label": {{"inner": "i"}}, "stride": 1}}}}, "offset": 0, "size": {}}}, "aliases": []}}}}]]],
          "packing": {{"map": []}}, "tail_alignment": 1, "calculation_buffer_config": "NoConfig"}})",
      size);
  return base::testing::read_json_text<npu_ir_common::MultiShape>(json).value();
}

// One slice; flits of 8 bytes (four bf16), four valid elements per flit.
npu_config::Config narrow_flits() {
  npu_config::Config config = npu_config::global_config();
  config.num_slices = 1;
  config.num_clusters = 1;
  config.num_chips = 1;
  config.fetch_network_width = 8;
  config.te_io_width = 4;
  return config;
}

npu_ir::TransposeEngine transpose_of(uint64_t input, uint64_t output, uint64_t rows,
                                     ElementKind type = ElementKind::Bfloat16) {
  npu_ir::TransposeEngine engine;
  engine.input_shape = in_slice_of(input);
  engine.output_shape = in_slice_of(output);
  engine.element_type = type;
  engine.fetch_in_cols = 2;
  engine.fetch_in_rows = rows;
  engine.fetch_out_rows = 2;
  engine.te_valid_length_multiple = 1;
  return engine;
}

std::string transpose_failure(const base::Result<npu_ir_common::TensorLike, base::Report>& result) {
  return result ? std::string("a tensor") : result.error().message();
}

TEST(TransposeEngineStage, TilesTransposedAndPaddedToWholeFlits) {
  const npu_config::testing::ScopedConfigOverride configured(narrow_flits());
  std::vector<uint16_t> stream(16);
  for (uint16_t i = 0; i < 16; ++i) stream[i] = static_cast<uint16_t>(i + 1);
  const auto result = calculate_transpose_engine(transpose_of(16, 32, 2), IrBuffer::from_vec(std::move(stream)));
  ASSERT_TRUE(result) << result.error().message();
  const auto out = result->buffer.as_typed_slice<uint16_t>();
  // Tile t holds the rows [4t+1, 4t+2] and [4t+3, 4t+4]; transposed, each row is a flit of four.
  const std::vector<uint16_t> first(out.begin(), out.begin() + 16);
  EXPECT_EQ(first, (std::vector<uint16_t>{1, 3, 0, 0, 2, 4, 0, 0, 5, 7, 0, 0, 6, 8, 0, 0}));
  EXPECT_EQ(out.size(), 32U);
}

TEST(TransposeEngineStage, FourBitStreamsLeavePackedAsInt4) {
  const npu_config::testing::ScopedConfigOverride configured(narrow_flits());
  npu_ir::TransposeEngine engine = transpose_of(4, 4, 2, ElementKind::RawInt4);
  engine.fetch_in_cols = 0;
  const auto result = calculate_transpose_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>{0x21, 0x43}));
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->element_type.kind(), ElementKind::Int4);
  const auto bytes = result->buffer.as_slice();
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), (std::vector<uint8_t>{0x21, 0x43}));
}

TEST(TransposeEngineStage, ShapesThatDoNotFitAreRefused) {
  const npu_config::testing::ScopedConfigOverride configured(narrow_flits());
  // Six elements are no whole number of four-element flits.
  EXPECT_EQ(transpose_failure(
                calculate_transpose_engine(transpose_of(6, 32, 2), IrBuffer::from_vec(std::vector<uint16_t>(6))))
                .rfind("invalid new shape(", 0),
            0U);
  // Eight tile rows do not fit a flit of four.
  EXPECT_EQ(transpose_failure(
                calculate_transpose_engine(transpose_of(16, 32, 8), IrBuffer::from_vec(std::vector<uint16_t>(16)))),
            "a transpose tile of 8 rows does not fit a flit of 4 elements");
  // The output shape must hold the transposed elements.
  EXPECT_EQ(transpose_failure(
                calculate_transpose_engine(transpose_of(16, 24, 2), IrBuffer::from_vec(std::vector<uint16_t>(16)))),
            "the transposed stream of 32 elements does not fill the output shape of 24 elements");
}

// The flit holds elements of one width: RawInt5 and RawInt9 have none, and a flit that is no
// whole number of elements breaks the command.
TEST(TransposeEngineStage, FlitsWithoutWholeElementsStop) {
  const std::vector<std::tuple<ElementKind, uint32_t, std::string>> cases = {
      {ElementKind::RawInt5, 8, "size_in_bytes of i5 should not be used"},
      {ElementKind::RawInt9, 8,
       "i9 has two types of size_in_bytes. 1 == codegen size(10 bits is considered as 1 byte). 2 == calcluation size "
       "backed by i16 buffer."},
      {ElementKind::Float32, 6, "assertion failed: bytes * 8 % bits == 0"},
  };
  for (const auto& [type, width, expected] : cases) {
    npu_config::Config config = narrow_flits();
    config.fetch_network_width = width;
    const npu_config::testing::ScopedConfigOverride configured(config);
    EXPECT_EQ(base::testing::panic_message([&] {
                (void)calculate_transpose_engine(transpose_of(16, 32, 2, type),
                                                 IrBuffer::from_vec(std::vector<uint32_t>(16)));
              }),
              expected)
        << fmt::format("{}", ElementType(type));
  }
}

// The stage against its steps written out over element indices: flits of c elements keep their
// first d, rows of fetch_in_cols elements make tiles of fetch_in_rows rows, each row cut to
// fetch_out_rows, every tile padded to c rows with zeros and transposed. Bfloat16 and packed
// 4-bit streams (c and d counted in 4-bit values), valid lengths below and at the flit.
TEST(TransposeEngineStage, TilesMatchTheStepsIndexByIndex) {
  struct Case {
    ElementKind type;
    uint32_t width;  // fetch_network_width
    uint32_t io;     // te_io_width
    uint64_t volume, cols, rows, out_rows, multiple;
  };
  const std::vector<Case> cases = {
      {ElementKind::Bfloat16, 8, 2, 16, 2, 2, 2, 1}, {ElementKind::Bfloat16, 8, 4, 16, 2, 2, 1, 1},
      {ElementKind::Bfloat16, 16, 2, 32, 2, 2, 2, 2}, {ElementKind::Bfloat16, 16, 2, 32, 1, 4, 1, 1},
      {ElementKind::Bfloat16, 16, 4, 64, 4, 2, 3, 1}, {ElementKind::RawInt4, 8, 4, 32, 2, 4, 2, 1},
  };
  for (const Case& k : cases) {
    npu_config::Config config = narrow_flits();
    config.fetch_network_width = k.width;
    config.te_io_width = k.io;
    const npu_config::testing::ScopedConfigOverride configured(config);
    const bool nibbles = k.type == ElementKind::RawInt4;
    const uint64_t c = nibbles ? 2 * k.width : k.width / 2;
    const uint64_t d = k.io * k.multiple * (nibbles ? 2 : 1);
    const uint64_t w = k.volume * d / c / k.cols;
    std::vector<int> stream(k.volume);
    for (size_t i = 0; i < stream.size(); ++i) {
      stream[i] = nibbles ? static_cast<int>(i % 15) - 7 : static_cast<int>(i + 1);
    }
    std::vector<int> kept;
    for (uint64_t flit = 0; flit < k.volume / c; ++flit) {
      for (uint64_t e = 0; e < d; ++e) kept.push_back(stream[flit * c + e]);
    }
    std::vector<int> expected;
    for (uint64_t tile = 0; tile < w / k.rows; ++tile) {
      for (uint64_t j = 0; j < k.out_rows; ++j) {
        for (uint64_t i = 0; i < c; ++i) expected.push_back(i < k.rows ? kept[(tile * k.rows + i) * k.cols + j] : 0);
      }
    }
    npu_ir::TransposeEngine engine = transpose_of(k.volume, expected.size(), k.rows, k.type);
    engine.fetch_in_cols = k.cols;
    engine.fetch_out_rows = k.out_rows;
    engine.te_valid_length_multiple = k.multiple;
    std::vector<int> got;
    if (nibbles) {
      const std::vector<int8_t> values(stream.begin(), stream.end());
      const auto result = calculate_transpose_engine(engine, IrBuffer::pack_int4(values));
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->element_type.kind(), ElementKind::Int4);
      const auto decoded = result->i4_view().value();
      for (const auto value : decoded.elements()) got.push_back(value.value());
    } else {
      const std::vector<uint16_t> codes(stream.begin(), stream.end());
      const auto result = calculate_transpose_engine(engine, IrBuffer::from_vec(std::vector<uint16_t>(codes)));
      ASSERT_TRUE(result) << result.error().message();
      result->view<npu_ir_common::bf16>().value().for_each(
          [&](npu_ir_common::bf16 code) { got.push_back(std::bit_cast<uint16_t>(code)); });
    }
    EXPECT_EQ(got, expected) << fmt::format("{} flits of {} bytes, {} valid, tiles {}x{} to {}", ElementType(k.type),
                                            k.width, d, k.rows, k.cols, k.out_rows);
  }
}

}  // namespace
}  // namespace npu_executor_common
