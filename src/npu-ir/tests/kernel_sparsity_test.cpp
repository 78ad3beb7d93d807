// The sparsity of kernels: its stored forms and its text, with the windows of its axes.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>

#include "operator_test_support.h"

namespace npu_ir {
namespace {

using namespace testing;

PatternAxis axis(const char* key, uint64_t original_size, uint64_t offset, uint64_t size) {
  return {npu_ir_common::AxisTagLabel::shared(key), offset, size, original_size};
}

TEST(KernelSparsity, PatternAxesPrintTheirWindowUnlessWhole) {
  EXPECT_EQ(fmt::format("{}", axis("q", 128, 0, 128)), "q=128");
  EXPECT_EQ(fmt::format("{}", axis("q", 128, 64, 32)), "q=128[64..96]");
  EXPECT_EQ(fmt::format("{}", axis("q", 128, 0, 64)), "q=128[0..64]");
  EXPECT_EQ(fmt::format("{}", axis("q", 128, 64, 64)), "q=128[64..128]");
  // A stored window may end past 64 bits: its end is still the sum.
  EXPECT_EQ(fmt::format("{}", axis("q", 8, UINT64_MAX, 2)), "q=8[18446744073709551615..18446744073709551617]");
  EXPECT_EQ(fmt::format("{}", axis("q", 8, UINT64_MAX, UINT64_MAX)),
            "q=8[18446744073709551615..36893488147419103230]");
}

TEST(KernelSparsity, StoredFormsAndTexts) {
  const struct {
    std::string json;
    std::string text;
  } cases[] = {
      {R"("None")", "None"},
      {R"({"Sparse": {"valid_pattern": "NonZero", "batch_axes": [], "valid_len": null}})", "NonZero/batches:[]/-"},
      // NonZero reads with any content and keeps none of it.
      {R"({"Sparse": {"valid_pattern": {"NonZero": {"axis": 0}}}})", "NonZero/batches:[]/-"},
      {R"({"Sparse": {"valid_pattern": {"NonZero": {"axis": 0}}, "valid_len": 10}})", "NonZero/batches:[]/10"},
      {fmt::format(R"({{"Sparse": {{"valid_pattern": {{"Linear": {{"axis": {}}}}}, "valid_len": 3}}}})",
                   pattern_axis("s", 16, 4, 8)),
       "Linear(s=16[4..12])/batches:[]/3"},
      {fmt::format(
           R"({{"Sparse": {{"valid_pattern": {{"CausalSquare": {{"axis1": {}, "axis2": {}}}}}, "batch_axes": [{}],
                            "valid_len": 100}}}})",
           pattern_axis("q", 128), pattern_axis("k", 128), pattern_axis("b", 4)),
       "CausalSquare(q=128, k=128)/batches:[b=4]/100"},
      {fmt::format(
           R"({{"Sparse": {{"valid_pattern": {{"CausalSquare": {{"axis1": {}, "axis2": {}}}}}, "batch_axes": [{}]}}}})",
           pattern_axis("q", 128), pattern_axis("k", 128), pattern_axis("b", 4, 2, 2)),
       "CausalSquare(q=128, k=128)/batches:[b=4[2..4]]/-"},
      // Batch axes and the valid length inside the square stand in for absent ones beside it.
      {fmt::format(R"({{"Sparse": {{"valid_pattern": {{"CausalSquare": {{"axis1": {}, "axis2": {},
                                   "batch_axes": [{}, {}], "valid_len": 9}}}}}}}})",
                   pattern_axis("q", 128), pattern_axis("k", 128), pattern_axis("b", 4), pattern_axis("h", 8, 2, 2)),
       "CausalSquare(q=128, k=128)/batches:[b=4, h=8[2..4]]/9"},
      {fmt::format(R"({{"Sparse": {{"valid_pattern": {{"FullSquare": {{"axis1": {}, "axis2": {}}}}}}}}})",
                   pattern_axis("q", 64), pattern_axis("k", 64, 0, 32)),
       "FullSquare(q=64, k=64[0..32])/batches:[]/-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const KernelSparsity sparsity = read_ok<KernelSparsity>(c.json);
    EXPECT_EQ(fmt::format("{}", sparsity), c.text);
    EXPECT_EQ(fmt::format("{:?}", base::dbg(sparsity)), c.text);
  }
}

TEST(KernelSparsity, PatternAxesAreRecords) {
  // A label alone is no pattern axis, and the patterns with axes need their content.
  EXPECT_FALSE(
      base::testing::read_json_text<KernelSparsity>(R"({"Sparse": {"valid_pattern": {"Linear": {"axis": "s"}}}})")
          .has_value());
  EXPECT_FALSE(base::testing::read_json_text<KernelSparsity>(R"({"Sparse": {"valid_pattern": "Linear"}})").has_value());
  EXPECT_FALSE(
      base::testing::read_json_text<PatternAxis>(R"({"key": {"inner": "s"}, "offset": 0, "size": 4})").has_value());
}

}  // namespace
}  // namespace npu_ir
