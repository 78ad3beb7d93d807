// The tensor-unit contraction and the attention kernel read from their stored form and computed
// through the dispatch, with the same bytes on one processor as on all of them.
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "executor_test_support.h"
#include "npu-executor-common/operator/operator_calculate.h"
#include "npu-ir-common/element/scalar_half.h"
#include "tu_contraction_operator.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using K = npu_ir_common::ElementKind;

// The innermost piece of the stored operators that the helpers below assemble as JSON text, for
// option() to turn into an operator. Doubled braces are literal braces to fmt, so the label m
// gives {"Label": {"inner": {"inner": "m"}}}. Labels are inserted without escaping and must hold
// no quotes or backslashes.
std::string tag_json(const char* label) { return fmt::format(R"({{"Label": {{"inner": {{"inner": "{}"}}}}}})", label); }

std::string axes_json(std::vector<std::pair<const char*, uint64_t>> axes) {
  std::string text;
  for (const auto& [label, size] : axes) {
    // The separator is left out while the text is still empty, so it stands between entries only.
    // An empty list gives [], and the given axis order is kept.
    text += fmt::format(R"({}{{"tag": {}, "size": {}}})", text.empty() ? "" : ", ", tag_json(label), size);
  }
  return "[" + text + "]";
}

std::string descriptor_json(std::vector<std::pair<const char*, uint64_t>> axes, const char* type) {
  return fmt::format(R"({{"shape": {{"inner": {}}}, "element_type": "{}"}})", axes_json(std::move(axes)), type);
}

// One operand of a product: its own axes, plus a tile along the axis it lacks. A query over q and
// d, tiled 48 times along k, covers the product's q, k and d.
std::string read_json(std::vector<std::pair<const char*, uint64_t>> axes, const char* type, const char* tile,
                      uint64_t tile_size) {
  return fmt::format(
      R"({{"input": {}, "subtraction": "None", "paddings": [], "slides": [], "strides": [],
          "tiles": [{{"axis": {}, "size": {}}}]}})",
      descriptor_json(std::move(axes), type), tag_json(tile), tile_size);
}

// lhs . rhs over `all`, summed over `reduced`, written as Float32 `out`.
std::string product_json(const std::string& lhs, const std::string& rhs,
                         std::vector<std::pair<const char*, uint64_t>> all, const char* reduced,
                         std::vector<std::pair<const char*, uint64_t>> out) {
  // The same descriptor serves as the write's input and output, so the write neither converts the
  // type nor changes the shape.
  const std::string written = descriptor_json(std::move(out), "Float32");
  // The reduced tag has to be an axis of `all` that is missing from `out`. The product space is
  // described as Float32 whatever the operands' types are.
  return fmt::format(
      R"({{"reads": [{}, {}], "ein_ops": {{"reduce": {{"input": {}, "axes": [{}], "mode": "Add", "source": ""}},
          "mul_source": ""}}, "vector_ops": null, "write": {{"input": {}, "output": {}}}}})",
      lhs, rhs, descriptor_json(std::move(all), "Float32"), tag_json(reduced), written, written);
}

// Each axis gets one role, and the filter tile is the role left when both flags are false. In the
// matrix product, n tiles the input, m tiles the filter and k is contracted. Passing both flags as
// true would give an axis two roles.
std::string contraction_axis_json(const char* label, uint64_t size, bool input_tile, bool contraction) {
  return fmt::format(R"({{"tag": {}, "size": {}, "is_input_tile": {}, "is_filter_tile": {}, "is_contraction": {},
                         "is_output_tile": false}})",
                     tag_json(label), size, input_tile, !input_tile && !contraction, contraction);
}

// The matrix product tiling of tu_contraction_fixtures.h in its stored form.
std::string matmul_json(uint64_t m, uint64_t k, uint64_t n, const char* type) {
  // The object is left open here. Each level below adds a field that starts with a comma, and the
  // closing brace comes from the outer format string.
  std::string inner = fmt::format(R"({{"dpe_element_type": "{0}", "trf_element_type": "{0}")", type);
  // A field is written for each level, and fourteen of the sixteen hold no axes: m goes to pe, and
  // n followed by k goes to lat.
  for (const char* level :
       {"chip", "cluster", "split", "slice_dummy", "pe", "slice", "gat", "outer_acc", "acc", "shift_reuse_acc",
        "feed_reuse", "feed_reuse_acc", "mac_rows", "dpe_reg_tile", "dpe_elementwise", "lat"}) {
    std::string axes;
    // The level is a char pointer. Without the string_view, == would compare addresses instead of
    // text.
    if (std::string_view(level) == "pe") axes = contraction_axis_json("m", m, false, false);
    if (std::string_view(level) == "lat") {
      axes = contraction_axis_json("n", n, true, false) + ", " + contraction_axis_json("k", k, false, true);
    }
    inner += fmt::format(R"(, "{}": {{"axes": [{}]}})", level, axes);
  }
  return fmt::format(
      R"({{"LowLevelTuContraction": {{"input": 0, "filter": 1, "vrfs": [], "output": 2, "inner": {}}},
          "tail_padding": [0, 0], "reduce_mode": "Add", "slidings": [], "vector_ops": null,
          "acc_major_mode": "RowMajor", "input_zero_point": "None", "filter_zero_point": "None",
          "segment_info": {{"separate_vector_ops": false, "segments": []}}}}}})",
      inner);
}

// Being set marks the process as the child, and the value is the path it writes to.
constexpr const char* kChildOutput = "VL_TU_DISPATCH_CHILD_OUT";

// The output's bytes on one processor and on all that this process may run on. The entry
// computes in the executor's arena, whose threads are as many as the processors the process may
// run on when it first computes: the one-processor side is this test run again as a child
// process that inherits a mask of one processor, and writes its bytes where the variable
// kChildOutput names. In that child, no pair (the test ends there).
std::optional<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> on_one_processor_and_all(
    const npu_ir::OperatorOption& option, const TensorLikeMap& map) {
  // A failed calculation is recorded and yields no bytes, so the buffer is never dereferenced and
  // the caller's size check fails as well.
  const auto run = [&] {
    const auto buffer = calculate_inner(option, map);
    EXPECT_TRUE(buffer) << buffer.error().message();
    return buffer ? bytes_of(*buffer) : std::vector<uint8_t>{};
  };
  // Both processes run the same test body and part here, before this function computes anything.
  // The mask is checked first, since a child on several processors would compare nothing new.
  if (const char* path = std::getenv(kChildOutput)) {
    cpu_set_t mask;
    EXPECT_EQ(sched_getaffinity(0, sizeof mask, &mask), 0);
    EXPECT_EQ(CPU_COUNT(&mask), 1);
    const std::vector<uint8_t> bytes = run();
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // the child finishes and the parent reads the file.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return std::nullopt;
  }
  // The directory has to outlive the read of the child's file further down.
  const base::testing::TempDir dir;
  const std::string out = (dir.path() / "bytes").string();
  cpu_set_t all;
  EXPECT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  // The first processor in the current mask is taken rather than number 0, because a process
  // confined to other processors could not be moved to 0.
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  // The calling thread's mask, which a process it starts inherits.
  EXPECT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
  const ::testing::TestInfo& test = *::testing::UnitTest::GetInstance()->current_test_info();
  // Suite and test name together select just the calling test, so the child repeats that one
  // alone.
  const base::testing::ChildRun child = base::testing::run_test_child(
      dir.path(), std::string(test.test_suite_name()) + "." + test.name(), {kChildOutput},
      {std::string(kChildOutput) + "=" + out});
  // The full mask must be back before run() below. If this process computes for the first time
  // there, its arena would otherwise get one thread, and both sides would be the one-processor
  // case.
  EXPECT_EQ(sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_TRUE(child.succeeded()) << child.console;
  std::ifstream in(out, std::ios::binary);
  // A file that was never written reads as an empty vector, which the callers' size checks catch.
  std::vector<uint8_t> alone{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  return std::pair(std::move(alone), run());
}

TEST(TensorUnitDispatch, AContractionFromItsStoredFormGivesTheSameBytesOnAnyThreadCount) {
  constexpr uint64_t kM = 96, kK = 8, kN = 4;
  // The fixed seed is essential: the child repeats this body from the start and must draw the same
  // inputs as the parent, or the bytes would differ for reasons unrelated to threads.
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-4.0F, 4.0F);
  std::vector<uint16_t> x(kM * kK), w(kK * kN);
  for (uint16_t& v : x) v = npu_ir_common::f32_to_bf16_saturating(value(rng)).bits;
  for (uint16_t& v : w) v = npu_ir_common::f32_to_bf16_saturating(value(rng)).bits;
  // The positions in this list are the indices the JSON uses: 0 the input, 1 the filter and 2 the
  // output, which is given a shape but no values.
  const TensorLikeMap map = map_of({tensor(projection({{"m", kM}, {"k", kK}}), K::Bfloat16, x),
                                    tensor(projection({{"k", kK}, {"n", kN}}), K::Bfloat16, w),
                                    TensorLike(projection({{"m", kM}, {"n", kN}}), K::Float32)});
  const auto runs = on_one_processor_and_all(option(matmul_json(kM, kK, kN, "Bfloat16")), map);
  if (!runs) return;
  const auto& [one, all] = *runs;
  // The output is 96 * 4 floats, 1536 bytes. Without this check two failed runs, both empty, would
  // pass the comparison.
  EXPECT_EQ(one.size(), kM * kN * sizeof(float));
  EXPECT_EQ(one, all);
  // The record built in place computes the same.
  const auto built = calculate_inner(contraction_of(matmul_tiles(kM, kK, kN, K::Bfloat16)), map);
  ASSERT_TRUE(built);
  EXPECT_EQ(bytes_of(*built), one);
}

TEST(TensorUnitDispatch, AnAttentionKernelFromItsStoredFormGivesTheSameBytesOnAnyThreadCount) {
  constexpr uint64_t kQ = 64, kL = 48, kD = 8;
  // Scores: the query is tiled along k and the key along q, and summing over d leaves one number
  // for each pair of q and k.
  const std::string qk = product_json(read_json({{"q", kQ}, {"d", kD}}, "Float32", "k", kL),
                                      read_json({{"k", kL}, {"d", kD}}, "Float32", "q", kQ),
                                      {{"q", kQ}, {"k", kL}, {"d", kD}}, "d", {{"q", kQ}, {"k", kL}});
  // Here the q by k scores are read as Bfloat16, although the first product writes Float32.
  // Summing over k leaves q by d, the shape of the result.
  const std::string qkv = product_json(read_json({{"q", kQ}, {"k", kL}}, "Bfloat16", "d", kD),
                                       read_json({{"k", kL}, {"d", kD}}, "Float32", "q", kQ),
                                       {{"q", kQ}, {"d", kD}, {"k", kL}}, "k", {{"q", kQ}, {"d", kD}});
  const npu_ir::OperatorOption attention = option(fmt::format(
      R"({{"AttentionKernel": {{"query": 0, "key": 1, "mask": 2, "value": 3, "output": 4, "qk_qparams": [],
          "qkv_qparams": [], "qk_einsum": {}, "mask_by_where": true, "mask_tagged_shape": {{"inner": {}}},
          "key_sequence_label": {{"inner": "k"}}, "scale": 8.0, "qkv_einsum": {}, "sparsity": "None"}}}})",
      qk, axes_json({{"q", kQ}, {"k", kL}}), qkv));
  std::mt19937 rng(5);
  std::uniform_real_distribution<float> value(-2.0F, 2.0F);
  // The generator is captured by reference, so each call continues its sequence. The braced list
  // below evaluates its entries in order, so query, key and value get the same numbers in parent
  // and child.
  const auto values = [&](uint64_t n) {
    std::vector<float> out(n);
    for (float& v : out) v = value(rng);
    return out;
  };
  std::vector<uint8_t> mask(kQ * kL);
  // One entry in seven is masked out. A row has 48 entries and 48 % 7 is 6, so the masked columns
  // move by one from row to row: 3, 10, 17 in row 0 and 4, 11, 18 in row 1. No row is masked
  // completely.
  for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = i % 7 == 3 ? 0 : 1;
  // The mask is a flat list of 64 * 48 values, and the operator's mask_tagged_shape gives it the
  // axes q and k. The output record has a single element while the result must be 2048 bytes, so
  // that record does not set the result's length.
  const TensorLikeMap map =
      map_of({tensor(dims({kQ, kD}), K::Float32, values(kQ * kD)), tensor(dims({kL, kD}), K::Float32, values(kL * kD)),
              tensor(dims({kQ * kL}), K::Bool, mask), tensor(dims({kL, kD}), K::Float32, values(kL * kD)), f32({1})});
  const auto runs = on_one_processor_and_all(attention, map);
  if (!runs) return;
  const auto& [one, all] = *runs;
  EXPECT_EQ(one.size(), kQ * kD * sizeof(float));
  EXPECT_EQ(one, all);
}

}  // namespace
}  // namespace npu_executor_common
