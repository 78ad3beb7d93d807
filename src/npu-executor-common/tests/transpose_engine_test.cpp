// The transpose engine: flits cut to their valid elements, tiles transposed and padded to whole
// flits, 4-bit streams unpacked and packed again, and the refusals of shapes that do not fit.
#include "npu-executor-common/tu_stages/transpose_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/testing/read_json_text.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;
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

}  // namespace
}  // namespace npu_executor_common
