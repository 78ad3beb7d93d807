// The dot-product engine: the dispatch on the record's element-type pair, the integer kernel's
// zero points, maxima and wrapping sums, the float kernel's folds and accumulator order, both
// kernels against plain loops over random operands, and the filter tail cut of the operand
// preparation.
#include "npu-executor-common/tu_stages/dot_product_engine.h"

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <oneapi/tbb/task_arena.h>

#include <gmpxx.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "base/testing/panic_message.h"
#include "kernel_tensors.h"
#include "npu-config/global_config.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/dot_product_engine_kernels.h"
#include "npu-executor-common/tu_stages/dot_product_engine_operands.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-mac-tree/mac_tree.h"
#include "npu-mac-tree/mac_tree_contraction.h"

namespace npu_executor_common {
namespace {

using npu_ir::DotProductEngine;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::StridedAxis;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;
using testing::label_tag;

// In-slice [h=rows], tail [w=width] aligned to the width.
BufferShape engine_rows(uint64_t rows, uint64_t width) {
  // The alignment equals the tail volume, so a row carries no padding and the operand holds
  // exactly rows x width elements. Tests that need padding or an alignment of their own build the
  // shape by hand instead.
  return BufferShape{{}, {}, {}, TaggedShape{{{label_tag("h"), rows}}}, TaggedShape{{{label_tag("w"), width}}}, width};
}

// Contraction modes, MAC row axes, rounding and accumulator order stay at the record's defaults,
// under which nothing is contracted. A test sets the ones it needs on the returned record, and has
// to do so before register_file_of derives the filter layout from it.
DotProductEngine engine_of(ElementType input, ElementType filter, BufferShape shape) {
  DotProductEngine engine;
  engine.input_shape = std::move(shape);
  engine.input_element_type = std::move(input);
  engine.filter_element_type = std::move(filter);
  return engine;
}

// The layout comes from the record itself, so the byte count of the buffer has to suit the
// record's final MAC rows and tail. Both value() calls assume success: a record whose filter
// layout cannot be derived, or bytes that do not fit, end the test here and not in the engine.
// Tests of those cases build their register file by hand.
TensorLike register_file_of(const DotProductEngine& engine, IrBuffer bytes) {
  return TensorLike::with_buffer(npu_ir::filter_shape(engine).value(), engine.filter_element_type, std::move(bytes))
      .value();
}

// Runs the engine on raw operand bytes and returns the 32-bit results flattened. An engine error
// is recorded as a test failure and gives an empty vector, so callers that index into the result
// assert its size first.
std::vector<int32_t> int_results(const DotProductEngine& engine, std::vector<uint8_t> input,
                                 std::vector<uint8_t> filter) {
  const auto result = calculate_dot_product_engine(engine, IrBuffer::from_vec(std::move(input)),
                                                   register_file_of(engine, IrBuffer::from_vec(std::move(filter))));
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  EXPECT_EQ(result->element_type.kind(), ElementKind::RawInt32);
  // The view refers to the result's buffer, so the values are copied out before the result goes
  // away.
  const auto view = result->view<int32_t>().value();
  std::vector<int32_t> values(view.size());
  view.copy_to(values);
  return values;
}

// The conversion is modulo 256, which gives the two's complement byte: -2 becomes 0xFE and -128
// becomes 0x80.
uint8_t dpe_byte(int value) { return static_cast<uint8_t>(value); }

// The output layouts are checked against the configuration: one slice per partitioning position.
npu_config::Config dpe_slices(uint32_t count) {
  // Starts from a copy of the global configuration, so settings other than the slice, chip and
  // cluster counts keep their values. The copy takes effect only while the ScopedConfigOverride
  // built from it is alive, which is why the tests hold that object in a named local.
  npu_config::Config config = npu_config::global_config();
  config.num_slices = count;
  config.num_chips = 1;
  config.num_clusters = 1;
  return config;
}

// Each result is (x - 3) * (w + 2). The first is (0 - 3) * (1 + 2) = -9. The second is 0 because
// the filter value -2 is its own zero point, and the fourth is 0 because the input value 3 is. The
// stored extremes follow: (-128 - 3) * (3 + 2) = -655 and (127 - 3) * (7 + 2) = 1116.
TEST(DotProductEngineStage, WithoutContractionEachElementIsItsProduct) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const ElementType input = ElementType::int8_with_zero_point_and_scale(3, 1.0).value();
  const ElementType filter = ElementType::int8_with_zero_point_and_scale(-2, 1.0).value();
  const DotProductEngine engine = engine_of(input, filter, engine_rows(2, 4));
  const std::vector<int32_t> values =
      int_results(engine, {0, 1, 2, 3, 4, 5, dpe_byte(-128), 127}, {1, dpe_byte(-2), 0, 5, 127, dpe_byte(-128), 3, 7});
  EXPECT_EQ(values, (std::vector<int32_t>{-9, 0, -2, 0, 129, 2 * -126, -131 * 5, 124 * 9}));
}

// The engine's single accumulator is compared with an exact GMP sum reduced modulo 2^32. With 384
// products of about 100000 x 127 the exact sum lies near 4.9 billion, beyond both the signed and
// the unsigned 32-bit range.
TEST(DotProductEngineStage, SumsWrapLikeExactIntegersModulo32Bits) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  // A large zero point makes the products pass the 32-bit range.
  const ElementType input = ElementType::int8_with_zero_point_and_scale(-100000, 1.0).value();
  const ElementType filter(ElementKind::RawInt9);
  DotProductEngine engine = engine_of(input, filter, engine_rows(6, 64));
  // The tail contraction folds the 64 positions of a row and the head contraction folds axis 0,
  // the 6 rows, so together they leave one accumulator.
  engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{0}};
  std::mt19937 random(47);
  std::uniform_int_distribution<int> x_values(-128, 127);
  std::uniform_int_distribution<int> w_values(0, 255);
  std::vector<uint8_t> x(6 * 64);
  std::vector<int16_t> w(6 * 64);
  mpz_class exact = 0;
  // Subtracting the zero point -100000 adds 100000 to the input value. The filter values are used
  // as drawn, since this RawInt9 type carries no zero point, and they are stored as 16-bit
  // integers, two bytes per value.
  for (size_t i = 0; i < x.size(); ++i) {
    const int a = x_values(random);
    const int b = w_values(random);
    x[i] = dpe_byte(a);
    w[i] = static_cast<int16_t>(b);
    exact += mpz_class(a + 100000) * b;
  }
  // The remainder of GMP integers takes the sign of the dividend, so a negative sum would need
  // 2^32 added to land in [0, 2^32). The comparison below is made on unsigned values for the same
  // reason: the bits have to match, not the signed reading.
  mpz_class modulo = exact % (mpz_class(1) << 32);
  if (modulo < 0) modulo += mpz_class(1) << 32;
  std::vector<uint8_t> w_bytes(w.size() * 2);
  std::memcpy(w_bytes.data(), w.data(), w_bytes.size());
  const std::vector<int32_t> values = int_results(engine, x, w_bytes);
  ASSERT_EQ(values.size(), 1U);
  EXPECT_EQ(static_cast<uint32_t>(values[0]), static_cast<uint32_t>(modulo.get_ui()));
  // Guards the test itself: had the exact sum stayed within 31 bits, an accumulator that never
  // wraps would pass as well.
  EXPECT_GT(abs(exact), mpz_class(1) << 31);
}

// A position takes part in the maximum only if its filter value differs from the filter's zero
// point. With none taking part the starting value comes out: -256 is twice -128 and -16 is twice
// -8. In the third case positions 1 and 3 take part, with inputs 9 and 4, so the result is 9. In
// the last case all four take part, but their negative inputs stay under the starting 0.
TEST(DotProductEngineStage, MaxModeStartsBelowEveryValueOfTheInputType) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  struct Case {
    ElementType input;
    ElementType filter;
    std::vector<uint8_t> x;
    std::vector<uint8_t> w;
    int32_t expected;
  };
  const ElementType int8_zp5 = ElementType::int8_with_zero_point_and_scale(5, 1.0).value();
  const ElementType int4_zp1 = ElementType::int4_with_zero_point_and_scale(1, 1.0).value();
  const std::vector<Case> cases = {
      // Every filter value at its zero point: the initial value.
      {ElementKind::RawInt8, int8_zp5, {1, 2, 3, 4}, {5, 5, 5, 5}, -256},
      {ElementKind::RawInt4, int4_zp1, {0x21, 0x43}, {0x11, 0x11}, -16},
      // The largest participating x - zp_in.
      {ElementKind::RawInt8, int8_zp5, {1, 9, 3, 4}, {5, 6, 5, 0}, 9},
      // 5- and 9-bit inputs start at 0: no maximum is negative.
      {ElementKind::RawInt5,
       ElementKind::RawInt5,
       {dpe_byte(-3), dpe_byte(-7), dpe_byte(-1), dpe_byte(-2)},
       {1, 1, 1, 1},
       0},
  };
  for (const Case& each : cases) {
    // The shape is always one row of four elements. The 4-bit case therefore passes only two bytes
    // per operand, two values in each, low half first.
    DotProductEngine engine = engine_of(each.input, each.filter, engine_rows(1, 4));
    engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByMax{1};
    const std::vector<int32_t> values = int_results(engine, each.x, each.w);
    ASSERT_EQ(values.size(), 1U) << fmt::format("{}", each.input);
    EXPECT_EQ(values[0], each.expected) << fmt::format("{} x {}", each.input, each.filter);
  }
}

// The vectorised runs give the plain sums for every operand pair, over lengths with and without
// a remainder and the extreme values (two products of -32768 pass 31 bits).
TEST(DotProductEngineStage, VectorisedRunsGiveThePlainSums) {
  std::mt19937 random(94);
  // A quarter of the draws are the type's minimum and a quarter its maximum, so neighbouring
  // extremes, the hard case for a widened pair sum, come up often. The element type is passed as a
  // type_identity argument because a lambda's template parameter cannot be deduced from its return
  // type.
  const auto values = [&]<class T>(std::type_identity<T>, size_t count) {
    std::uniform_int_distribution<int> any(std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    std::vector<T> out(count);
    for (size_t i = 0; i < count; ++i) {
      const int pick = static_cast<int>(random() % 4);
      out[i] = pick == 0 ? std::numeric_limits<T>::min() : pick == 1 ? std::numeric_limits<T>::max() : T(any(random));
    }
    return out;
  };
  // All three sums have to agree. By expansion, the sum of (x - zx) * (w - zw) is the sum of x *
  // w, less zw times the sum of x, less zx times the sum of w, plus n * zx * zw, so an error in a
  // single-operand sum would show only under a nonzero zero point.
  const auto same = [](const RunSums& a, const RunSums& b) {
    return a.products == b.products && a.lhs == b.lhs && a.rhs == b.rhs;
  };
  // 15, 16 and 17 sit around a run of 16, 40 leaves a remainder of 8 and 1001 one of 9. At length
  // 0 the vectors are empty and data() may be null, so the functions must not read through their
  // pointers.
  for (const size_t length : {0, 1, 15, 16, 17, 40, 256, 1001}) {
    const auto i8a = values(std::type_identity<int8_t>{}, length);
    const auto i8b = values(std::type_identity<int8_t>{}, length);
    const auto i16a = values(std::type_identity<int16_t>{}, length);
    const auto i16b = values(std::type_identity<int16_t>{}, length);
    EXPECT_TRUE(same(run_sums(i8a.data(), i8b.data(), length), run_sums_plain(i8a.data(), i8b.data(), length)));
    EXPECT_TRUE(same(run_sums(i8a.data(), i16b.data(), length), run_sums_plain(i8a.data(), i16b.data(), length)));
    EXPECT_TRUE(same(run_sums(i16a.data(), i8b.data(), length), run_sums_plain(i16a.data(), i8b.data(), length)));
    EXPECT_TRUE(same(run_sums(i16a.data(), i16b.data(), length), run_sums_plain(i16a.data(), i16b.data(), length)))
        << length;
  }
  // (-32768)^2 is 2^30, so a pair already reaches 2^31, one more than a signed 32-bit lane holds.
  // The total 2^35 is a multiple of 2^32 and wraps to 0. Pairs clamped to 2^31 - 1 would give 2^35
  // - 16 instead, which does not wrap to 0.
  std::vector<int16_t> lowest(32, std::numeric_limits<int16_t>::min());
  EXPECT_EQ(run_sums(lowest.data(), lowest.data(), 32).products, 0U);  // 32 x 2^30 wraps to 0
}

// Stored values of `kind` for logical values: a byte each, 16 bits for RawInt9, two to a byte
// for the 4-bit kinds.
std::vector<uint8_t> stored_ints(ElementKind kind, const std::vector<int>& values) {
  // The values are expected to be in range for the kind already, as nothing is checked or clamped
  // here. For a DoubleInt4 kind the list holds the single 4-bit halves, so the number of stored
  // elements is half its length.
  std::vector<uint8_t> bytes;
  if (kind == ElementKind::RawInt9) {
    for (const int v : values) {
      // Low byte first, with the sign carried through the high byte: -256 is stored as 0x00 0xFF
      // and 255 as 0xFF 0x00.
      bytes.push_back(static_cast<uint8_t>(v & 0xFF));
      bytes.push_back(static_cast<uint8_t>((v >> 8) & 0xFF));
    }
  } else if (kind == ElementKind::RawInt4 || kind == ElementKind::Int4 || kind == ElementKind::DoubleInt4) {
    std::vector<int8_t> narrow(values.begin(), values.end());
    const IrBuffer packed = IrBuffer::pack_int4(narrow);
    bytes.assign(packed.as_slice().begin(), packed.as_slice().end());
  } else {
    // A 5-bit value also takes a whole byte, sign-extended: -16 is stored as 0xF0.
    for (const int v : values) bytes.push_back(static_cast<uint8_t>(v));
  }
  return bytes;
}

// The integer kernel against plain loops: every element-type pair, zero points up to the ends
// of the 32-bit range, sums and maxima, with and without a head contraction, 1 and 8 threads.
TEST(DotProductEngineStage, IntegerKernelMatchesPlainLoops) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  // The zero point is a full 32-bit value, not limited to the range of the 8-bit element. The
  // pairs below use this to make x - zp pass 32 bits.
  const auto int8_zp = [](int32_t zp) { return ElementType::int8_with_zero_point_and_scale(zp, 1.0).value(); };
  const auto int4_zp = [](int32_t zp) { return ElementType::int4_with_zero_point_and_scale(zp, 1.0).value(); };
  const ElementType di4 = ElementType::double_int4_with_zero_point_and_scale(2, 1.0).value();
  const std::vector<std::pair<ElementType, ElementType>> pairs = {
      {ElementKind::RawInt8, ElementKind::RawInt8},
      {int8_zp(std::numeric_limits<int32_t>::max()), int8_zp(std::numeric_limits<int32_t>::min())},
      {int8_zp(-100000), ElementKind::RawInt8},
      {ElementKind::RawInt8, int8_zp(77)},
      {int8_zp(3), ElementKind::RawInt9},
      {ElementKind::RawInt9, int8_zp(-5)},
      {ElementKind::RawInt9, ElementKind::RawInt9},
      {ElementKind::RawInt5, ElementKind::RawInt5},
      {ElementKind::RawInt4, int4_zp(7)},
      {int4_zp(-3), ElementKind::RawInt5},
      {ElementKind::RawInt5, ElementKind::RawInt4},
      {di4, ElementType::double_int4_with_zero_point_and_scale(-1, 1.0).value()},
  };
  // The inclusive range of the logical values. Its lower end also fixes the starting value of a
  // maximum further down. The default stands for the 8-bit kinds.
  const auto range_of = [](ElementKind kind) {
    switch (kind) {
      case ElementKind::RawInt4:
      case ElementKind::Int4:
      case ElementKind::DoubleInt4: return std::pair{-8, 7};
      case ElementKind::RawInt5: return std::pair{-16, 15};
      case ElementKind::RawInt9: return std::pair{-256, 255};
      default: return std::pair{-128, 127};
    }
  };
  // The row and MAC row counts are both odd, so work cannot be shared out evenly in halves. The
  // length 40 is two runs of 16 and a remainder of 8, and it is even, which the DoubleInt4 pairs
  // need.
  constexpr size_t kRows = 3;
  constexpr size_t kMacRows = 3;
  constexpr size_t kLength = 40;
  std::mt19937 random(95);
  for (const auto& [in_type, filter_type] : pairs) {
    // One draw in five is the lowest value, one the highest and one the zero point, the rest are
    // random. The zero-point draw matters for the filter, where it produces the positions a
    // maximum has to skip. A zero point outside the element's range, such as -100000 for int8,
    // cannot be stored, and a random value takes its place.
    const auto draw = [&](ElementKind kind, int32_t zero_point, size_t count) {
      const auto [low, high] = range_of(kind);
      std::uniform_int_distribution<int> any(low, high);
      std::vector<int> out(count);
      for (int& v : out) {
        const int pick = static_cast<int>(random() % 5);
        const bool at_zero_point = pick == 2 && zero_point >= low && zero_point <= high;
        v = pick == 0 ? low : pick == 1 ? high : at_zero_point ? zero_point : any(random);
      }
      return out;
    };
    const int32_t zx = in_type.zero_point();
    const int32_t zw = filter_type.zero_point();
    // The input has one run per row h, which its three MAC rows share, while the filter has a run
    // of its own for each (h, n). This is why w is three times as long and is indexed by (h *
    // kMacRows + n) * kLength + k.
    const std::vector<int> x = draw(in_type.kind(), zx, kRows * kLength);
    const std::vector<int> w = draw(filter_type.kind(), zw, kRows * kMacRows * kLength);
    // A maximum starts below every value of the 4- and 8-bit inputs, at 0 for the 5- and 9-bit ones.
    const bool from_zero = in_type.kind() == ElementKind::RawInt5 || in_type.kind() == ElementKind::RawInt9;
    // Twice the lower end of the range: -256 for 8-bit inputs and -16 for 4-bit ones.
    const int32_t init = from_zero ? 0 : 2 * range_of(in_type.kind()).first;
    for (const bool by_max : {false, true}) {
      for (const bool over_rows : {false, true}) {
        // A DoubleInt4 element holds two logical values, so the 40 values of a run are a tail of
        // 20 elements. The loops below keep counting in logical values.
        const size_t width = in_type.kind() == ElementKind::DoubleInt4 ? kLength / 2 : kLength;
        DotProductEngine engine = engine_of(in_type, filter_type, engine_rows(kRows, width));
        // The MAC rows have to be in the record before int_results is called, since the register
        // file's layout is derived from them there.
        engine.mac_rows_axes = {{label_tag("n"), kMacRows}};
        if (by_max) {
          engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByMax{1};
        } else {
          engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
        }
        // The head contraction uses the same operation as the tail contraction. The two are not
        // mixed here, so the plain loops can fold both into one accumulator with one rule.
        if (over_rows && by_max) engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByMax{{0}};
        if (over_rows && !by_max) engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{0}};
        // Sums wrapped to 32 bits, maxima over the filter values off their zero point.
        std::vector<int32_t> expected(over_rows ? kMacRows : kRows * kMacRows, by_max ? init : 0);
        for (size_t h = 0; h < kRows; ++h) {
          for (size_t n = 0; n < kMacRows; ++n) {
            // With the head contraction the three rows fold into one accumulator per MAC row, 3 in
            // all. Without it each (h, n) has its own, 9 in all, stored with n moving fastest.
            int32_t& out = expected[over_rows ? n : h * kMacRows + n];
            for (size_t k = 0; k < kLength; ++k) {
              const int64_t a = int64_t{x[h * kLength + k]} - zx;
              const int64_t b = int64_t{w[(h * kMacRows + n) * kLength + k]} - zw;
              if (by_max) {
                // The difference is wrapped to 32 bits before it is compared. With the zero point
                // 2147483647 and x = -128, a is -2147483775, which wraps to 2147483521 and so
                // beats the starting value -256. Comparing in 64 bits would leave -256 and
                // disagree with the kernel.
                if (b != 0) out = std::max(out, static_cast<int32_t>(static_cast<uint32_t>(a)));
              } else {
                // The product and the sum are taken on unsigned values, where overflow is defined
                // as wrapping. The low 32 bits of the unsigned 64-bit product are those of the
                // signed one, so the result is the exact sum modulo 2^32 whatever order it is
                // added in.
                out = static_cast<int32_t>(static_cast<uint32_t>(out) +
                                           static_cast<uint32_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b)));
              }
            }
          }
        }
        for (const int threads : {1, 8}) {
          std::vector<int32_t> values;
          // The arena limits how many threads may join the work started inside it, so the kernel
          // has to be called within execute(). The values are kept outside the lambda to be
          // compared once the arena is done.
          tbb::task_arena(threads).execute([&] {
            values = int_results(engine, stored_ints(in_type.kind(), x), stored_ints(filter_type.kind(), w));
          });
          EXPECT_EQ(values, expected) << fmt::format("{} x {}, max {}, over rows {}, {} threads", in_type, filter_type,
                                                     by_max, over_rows, threads);
        }
      }
    }
  }
}

TEST(DotProductEngineStage, DoubleInt4HalvesComeLowFirst) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const ElementType di4 = ElementType::double_int4_with_zero_point_and_scale(0, 1.0).value();
  // The shape counts two stored elements, yet four results come back: the halves count as
  // positions of their own in the output.
  DotProductEngine engine = engine_of(di4, di4, engine_rows(1, 2));
  // 0x8F holds -1 then -8, 0x7A -6 then 7; each times 1 (0x11) without contraction.
  EXPECT_EQ(int_results(engine, {0x8F, 0x7A}, {0x11, 0x11}), (std::vector<int32_t>{-1, -8, -6, 7}));
}

// A DoubleInt4 register file takes the plain way, where the tail count is the record's: two
// axes reach over the input's one tail axis into the MAC rows, which repeat the input inside
// every contracted run. The input is read within its bytes, and the sums (one per in-slice
// position) do not fill the output, which keeps the whole tail.
TEST(DotProductEngineStage, TailCountOverTheMacRowsReadsTheInputInBounds) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const ElementType di4 = ElementType::double_int4_with_zero_point_and_scale(0, 1.0).value();
  DotProductEngine engine = engine_of(ElementKind::RawInt5, di4, engine_rows(2, 4));
  engine.mac_rows_axes = {{label_tag("n"), 2}};
  // A count of 2 takes the tail axis w and the MAC row axis n next to it, leaving one sum per row
  // h, hence 2. The output still has 2 rows x 2 MAC rows x 4 tail positions = 16, which is where
  // both numbers of the message come from.
  engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{2};
  const auto result =
      calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(8, 1)),
                                   register_file_of(engine, IrBuffer::from_vec(std::vector<uint8_t>(8, 0x11))));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "2 accumulators do not fill the 16 positions of the output");
}

// Both operands are read before their zero points are taken: a filter that its read refuses is
// the error, though the input's zero point (min equal to max, not 0) would stop the operation.
TEST(DotProductEngineStage, ReadsComeBeforeZeroPoints) {
  // Two things are wrong with these operands at once, and the test fixes which one is reported:
  // the short filter as an ordinary error, with no panic from the input's quantisation.
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const ElementType no_zero_point(ElementKind::Int8, npu_ir_common::QuantizationInfo{{{1.0, 1.0}}, {}});
  const DotProductEngine engine = engine_of(no_zero_point, ElementKind::RawInt8, engine_rows(2, 12));
  // A tail of 5 does not divide the input's 12: the register file is taken as it is, too short.
  TensorLike register_file(
      BufferShape{{}, {}, {}, TaggedShape{{{label_tag("h"), 2}}},
                  TaggedShape{{{label_tag("v"), 8}, {label_tag("w"), 5}}}, 40},
      ElementType(ElementKind::RawInt8));
  // The buffer is assigned to the member directly, so the 3 bytes reach the engine without going
  // through with_buffer. The layout spans 2 x 8 x 5 = 80 elements, the range named in the expected
  // message.
  register_file.buffer = IrBuffer::from_vec(std::vector<uint8_t>(3));
  std::string outcome;
  // The outcome is written from inside the lambda because panic_message returns only the panic
  // text, or its marker for none. Checking both tells a returned error from a panic and from a
  // tensor.
  EXPECT_EQ(base::testing::panic_message([&] {
              const auto result =
                  calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(24)), register_file);
              outcome = result ? "a tensor" : result.error().message();
            }),
            "<no panic>");
  EXPECT_EQ(outcome,
            "shape range(80) exceeds the buffer(3):\nShapeWithStride { shape: [2, 8, 5], stride: [40, 5, 1] }");
}

// The record's filter and output layouts are its own: one it cannot derive (here for a DoubleInt4
// filter under an odd tail alignment) stops the operation.
TEST(DotProductEngineStage, LayoutsTheRecordCannotDeriveStop) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const ElementType di4 = ElementType::double_int4_with_zero_point_and_scale(0, 1.0).value();
  // The tail of 4 is aligned to 5, so the input takes 2 x 5 = 10 bytes. A DoubleInt4 filter stores
  // two values per element, and an alignment of 5 values has no whole number of elements.
  const DotProductEngine engine = engine_of(
      ElementKind::RawInt5, di4,
      BufferShape{{}, {}, {}, TaggedShape{{{label_tag("h"), 2}}}, TaggedShape{{{label_tag("w"), 4}}}, 5});
  // Built by hand, since register_file_of would ask the record for the same layout and fail
  // outside the checked call. Its own shape is valid: 2 rows of 2 DoubleInt4 elements, 4 bytes.
  const TensorLike register_file =
      TensorLike::with_buffer(BufferShape{{}, {}, {}, TaggedShape{{{label_tag("h"), 2}}},
                                          TaggedShape{{{label_tag("w"), 2}}}, 2},
                              di4, IrBuffer::from_vec(std::vector<uint8_t>(4, 0x11)))
          .value();
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(10, 1)),
                                                 register_file);
            }),
            "the tail alignment 5 of a double int4 filter is odd");
  // A strided register file is copied into the filter layout, which the record cannot derive.
  npu_ir_common::BufferStridedShape strided;
  // Axes are given as label, size and stride. Rows 2 apart with 2 elements in each make the same
  // four contiguous bytes as the plain file above, so only the kind of layout differs between the
  // two calls.
  strided.in_slice_shape.axes = {{label_tag("h"), 2, 2}};
  strided.tail_shape.axes = {{label_tag("w"), 2, 1}};
  strided.tail_shape_alignment = 2;
  const TensorLike strided_file =
      TensorLike::with_buffer(strided, di4, IrBuffer::from_vec(std::vector<uint8_t>(4, 0x11))).value();
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(10, 1)),
                                                 strided_file);
            }),
            "the tail alignment 5 of a double int4 filter is odd");
}

// Head axes outside the in-slice axes before the contracted tail, or listed twice, would walk an
// axis twice: the operation stops before reading anything.
TEST(DotProductEngineStage, HeadAxesInTheTailOrTwiceStop) {
  // Axes are numbered through the in-slice axes and then the tail. With one in-slice axis the tail
  // starts at axis 1. In the bf16 case axis 1 is the outer tail axis of size 4, outside the single
  // axis that the tail contraction names, and it is still refused.
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  struct Case {
    ElementKind kind;
    std::vector<uint64_t> in_slice;
    std::vector<uint64_t> tail;
    std::vector<uint64_t> head;
    std::string expected;
  };
  const std::string in_tail = "head-contraction axis 1 lies in the contracted tail, which starts at axis 1";
  const std::vector<Case> cases = {
      // The float kernels take the whole tail as their blocks.
      {ElementKind::Bfloat16, {2}, {4, 8}, {1}, in_tail},
      {ElementKind::RawInt8, {2}, {8}, {1}, in_tail},
      {ElementKind::RawInt8, {2, 2}, {8}, {0, 0}, "head-contraction axis 0 is listed twice"},
      {ElementKind::Float8e4m3, {2, 2}, {8}, {1, 1}, "head-contraction axis 1 is listed twice"},
  };
  for (const Case& c : cases) {
    TaggedShape in_slice;
    for (const uint64_t size : c.in_slice) in_slice.inner.push_back({label_tag("h"), size});
    TaggedShape tail;
    uint64_t volume = 1;
    // The comma expression keeps the volume in step with the axes. The volume then serves as the
    // tail alignment, so the rows have no padding.
    for (const uint64_t size : c.tail) tail.inner.push_back({label_tag("w"), size}), volume *= size;
    DotProductEngine engine = engine_of(c.kind, c.kind, BufferShape{{}, {}, {}, in_slice, tail, volume});
    engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{c.head};
    engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
    // 64 elements cover the largest case, 2 x 4 x 8. bf16 needs two bytes for each, and the
    // smaller shapes leave the end of the buffer unused.
    const std::vector<uint8_t> bytes(64 * (c.kind == ElementKind::Bfloat16 ? 2 : 1), 1);
    const TensorLike register_file = register_file_of(engine, IrBuffer::from_vec(std::vector<uint8_t>(bytes)));
    EXPECT_EQ(base::testing::panic_message([&] {
                (void)calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(bytes)),
                                                   register_file);
              }),
              c.expected)
        << fmt::format("{}, head [{}]", ElementType(c.kind), fmt::join(c.head, ", "));
  }
}

// The first pair is the counterpart that works: int8 with RawInt9 gives 3 x 2 = 6. The second,
// RawInt8 with RawInt4, is not covered by the dispatch and panics instead of returning an error.
TEST(DotProductEngineStage, PairsOutsideTheKernelsStop) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  const DotProductEngine mixed =
      engine_of(ElementType::int8_with_zero_point_and_scale(0, 1.0).value(), ElementKind::RawInt9, engine_rows(1, 4));
  // Four 16-bit filter values, low byte first, so setting byte 0 makes the first value 2 and
  // leaves the others 0.
  std::vector<uint8_t> nine(8);
  nine[0] = 2;
  EXPECT_EQ(int_results(mixed, {3, 0, 0, 0}, nine), (std::vector<int32_t>{6, 0, 0, 0}));
  const DotProductEngine narrow_wide = engine_of(ElementKind::RawInt8, ElementKind::RawInt4, engine_rows(1, 4));
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)calculate_dot_product_engine(
                  narrow_wide, IrBuffer::from_vec(std::vector<uint8_t>(4)),
                  register_file_of(narrow_wide, IrBuffer::from_vec(std::vector<uint8_t>(2))));
            }),
            "internal error: entered unreachable code");
}

// cut_to_volume keeps inner axes whole as long as they fit and shortens the one where the volume
// is reached. For 16 out of {4, 8} the inner 8 stays and the outer axis drops to 2, with its
// stride of 8 unchanged. For 4 out of {3, 8} the inner axis is cut to 4 and the outer one goes
// away. 12 is no multiple of 5, so the last case returns false and leaves the axes as they were.
TEST(DotProductEngineStage, FilterTailCutToTheInputTailVolume) {
  // Builds dense axes from the innermost outwards, each stride being the product of the sizes
  // inside it: {4, 8} gets the strides 8 and 1.
  const auto tail = [](std::vector<uint64_t> sizes) {
    std::vector<StridedAxis> axes;
    int64_t stride = 1;
    for (auto size = sizes.rbegin(); size != sizes.rend(); ++size) {
      axes.insert(axes.begin(), StridedAxis{{}, *size, stride});
      stride *= static_cast<int64_t>(*size);
    }
    return axes;
  };
  const auto sizes_of = [](const std::vector<StridedAxis>& axes) {
    std::vector<uint64_t> sizes;
    for (const StridedAxis& axis : axes) sizes.push_back(axis.size);
    return sizes;
  };
  std::vector<StridedAxis> four_eight = tail({4, 8});
  ASSERT_TRUE(cut_to_volume(four_eight, 16));
  EXPECT_EQ(sizes_of(four_eight), (std::vector<uint64_t>{2, 8}));
  EXPECT_EQ(four_eight[0].stride, 8);
  std::vector<StridedAxis> three_eight = tail({3, 8});
  ASSERT_TRUE(cut_to_volume(three_eight, 4));
  EXPECT_EQ(sizes_of(three_eight), (std::vector<uint64_t>{4}));
  std::vector<StridedAxis> eight_five = tail({8, 5});
  EXPECT_FALSE(cut_to_volume(eight_five, 12));
  EXPECT_EQ(sizes_of(eight_five), (std::vector<uint64_t>{8, 5}));
}

// The in-place filter read: the filter's partitioning axes merged where they continue each other
// and split to the input's, innermost first (a size-1 input axis outermost gains an axis, one
// innermost sends the read to the dense copy, a split past the input's count stops, showing
// both partitionings); the
// contracted tail peeled off its innermost axes, the last one split where it holds more.
TEST(DotProductEngineStage, InPlaceFilterFollowsTheInputPartitioningAndTail) {
  // In the second case the filter axes 4 (stride 32) and 2 (stride 16) continue each other, as 2 x
  // 16 = 32, so they act as one axis of 8 that is split again to the input's 2 and 4. In the
  // fifth, the contracted input tail holds 8 elements while the filter's inner axis holds 16, so
  // that axis is split into 2 and 8 and only the 8 is contracted.
  struct Case {
    std::vector<uint64_t> input_partitioning;
    std::vector<std::pair<uint64_t, int64_t>> filter_partitioning;  // size, stride
    std::vector<uint64_t> input_tail;
    uint64_t contracted;
    std::vector<uint64_t> filter_tail;
    std::string expected;  // the filter's partitioning and tail sizes and the tail count, or "dense"
  };
  const std::vector<Case> cases = {
      {{2, 4}, {{8, 16}}, {16}, 1, {16}, "[2, 4] [16] 1"},
      {{2, 4}, {{4, 32}, {2, 16}}, {16}, 1, {16}, "[2, 4] [16] 1"},
      {{1, 8}, {{8, 16}}, {16}, 1, {16}, "[1, 8] [16] 1"},
      {{8, 1}, {{8, 16}}, {16}, 1, {16}, "dense"},
      {{8}, {{8, 32}}, {4, 8}, 1, {2, 16}, "[8] [2, 2, 8] 1"},
      {{8}, {{8, 8}}, {4, 2}, 2, {4, 2}, "[8] [4, 2] 2"},
      {{8}, {{8, 16}}, {16}, 0, {16}, "[8] [16] 0"},
  };
  for (const Case& c : cases) {
    // The partitioning sizes multiply to 8 in each of the cases, matching the configured slice
    // count.
    const npu_config::testing::ScopedConfigOverride configured(dpe_slices(8));
    BufferShape input{{}, {}, {}, TaggedShape{{{label_tag("h"), 1}}}, {}, 16};
    for (const uint64_t size : c.input_partitioning) input.partitioning_shape.inner.push_back({label_tag("p"), size});
    for (const uint64_t size : c.input_tail) input.tail_shape.inner.push_back({label_tag("w"), size});
    DotProductEngine engine = engine_of(ElementKind::RawInt8, ElementKind::RawInt8, input);
    engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{c.contracted};
    npu_ir_common::BufferStridedShape layout;
    for (const auto& [size, stride] : c.filter_partitioning) {
      layout.partitioning_shape.axes.push_back({label_tag("p"), size, stride});
    }
    // The in-slice axis has a single position, so its stride never moves the read. The
    // partitioning strides of the case alone decide where a slice's filter starts.
    layout.in_slice_shape.axes = {{label_tag("h"), 1, 16}};
    int64_t stride = 1;
    // Walks the sizes from the innermost so that the strides can be accumulated, and inserts at
    // the front to keep the axes listed from the outermost.
    for (auto size = c.filter_tail.rbegin(); size != c.filter_tail.rend(); ++size) {
      layout.tail_shape.axes.insert(layout.tail_shape.axes.begin(), StridedAxis{label_tag("w"), *size, stride});
      stride *= static_cast<int64_t>(*size);
    }
    layout.tail_shape_alignment = 16;
    const auto register_file = TensorLike::with_buffer(layout, ElementType(ElementKind::RawInt8),
                                                       IrBuffer::from_vec(std::vector<uint8_t>(512)));
    ASSERT_TRUE(register_file) << register_file.error().message();
    const auto operands =
        prepare_dot_product_operands(engine, IrBuffer::from_vec(std::vector<uint8_t>(512)), *register_file);
    ASSERT_TRUE(operands) << operands.error().message();
    std::string read = "dense";
    // A strided shape means that the filter is read where it lies. Anything else is reported as
    // the dense copy, for which the sizes and the tail count are not compared.
    if (const auto strided = operands->filter.shape.as_buffer_strided_shape()) {
      const auto sizes = [](const npu_ir_common::StridedAxes& axes) {
        std::vector<uint64_t> out;
        for (const StridedAxis& axis : axes.axes) out.push_back(axis.size);
        return fmt::format("[{}]", fmt::join(out, ", "));
      };
      read = fmt::format("{} {} {}", sizes((*strided)->partitioning_shape), sizes((*strided)->tail_shape),
                         operands->tail_count);
    }
    EXPECT_EQ(read, c.expected) << fmt::format("input partitioning [{}]", fmt::join(c.input_partitioning, ", "));
  }
  // A filter axis the input's axes split past their count leaves the partitioning parts unequal.
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(8));
  const BufferShape input{{},
                          {},
                          TaggedShape{{{label_tag("p"), 2}, {label_tag("q"), 4}}},
                          TaggedShape{{{label_tag("h"), 1}}},
                          TaggedShape{{{label_tag("w"), 16}}},
                          16};
  const DotProductEngine engine = engine_of(ElementKind::RawInt8, ElementKind::RawInt8, input);
  npu_ir_common::BufferStridedShape layout;
  // The filter has 4 partitioning positions against the input's 2 x 4 = 8. The register file is
  // valid on its own, which the assertion below confirms, so the panic comes from matching it to
  // the input.
  layout.partitioning_shape.axes = {{label_tag("p"), 4, 16}};
  layout.in_slice_shape.axes = {{label_tag("h"), 1, 16}};
  layout.tail_shape.axes = {{label_tag("w"), 16, 1}};
  layout.tail_shape_alignment = 16;
  const auto register_file = TensorLike::with_buffer(layout, ElementType(ElementKind::RawInt8),
                                                     IrBuffer::from_vec(std::vector<uint8_t>(4 * 16)));
  ASSERT_TRUE(register_file) << register_file.error().message();
  EXPECT_EQ(base::testing::panic_message([&] {
              (void)prepare_dot_product_operands(engine, IrBuffer::from_vec(std::vector<uint8_t>(512)), *register_file);
            }),
            "assertion `left == right` failed: the filter's partitioning differs from the input's\n  left: [2, 4]\n"
            " right: [2, 2]");
}

// bf16 is the upper half of a 32-bit float, so this drops the low mantissa bits without rounding.
// The constants used here (0.5, 1, 2, 3) have none and convert exactly: 1.0 is 0x3F80.
uint16_t dpe_bf16_bits(float value) { return static_cast<uint16_t>(std::bit_cast<uint32_t>(value) >> 16); }

// Returns bit patterns instead of floats, because a NaN never compares equal to itself and the two
// zeros do compare equal. The shape of the result is written to dims only when a caller asks for
// it. As in int_results, an engine error is a recorded failure and an empty vector.
std::vector<uint32_t> float_results(const DotProductEngine& engine, std::vector<uint16_t> input,
                                    std::vector<uint16_t> filter, std::vector<uint64_t>* dims = nullptr) {
  const auto result = calculate_dot_product_engine(engine, IrBuffer::from_vec(std::move(input)),
                                                   register_file_of(engine, IrBuffer::from_vec(std::move(filter))));
  if (!result) {
    ADD_FAILURE() << result.error().message();
    return {};
  }
  EXPECT_EQ(result->element_type.kind(), ElementKind::Float32);
  const auto view = result->view<float>().value();
  if (dims != nullptr) dims->assign(view.shape().begin(), view.shape().end());
  std::vector<uint32_t> values;
  view.for_each([&](float value) { values.push_back(std::bit_cast<uint32_t>(value)); });
  return values;
}

TEST(DotProductEngineStage, FloatFoldsFlushSumsAndKeepMaximaFinite) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  DotProductEngine summed = engine_of(ElementKind::Bfloat16, ElementKind::Bfloat16, engine_rows(2, 2));
  summed.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  const uint16_t one = dpe_bf16_bits(1.0F);
  // A quiet NaN with an extra payload bit. The expected 0x7FC00000 shows that the payload does not
  // survive the sum.
  const uint16_t nan = 0x7FC1;
  // Row 0: 1 x 2 + 3 x 1; row 1 holds a NaN.
  EXPECT_EQ(float_results(summed, {one, dpe_bf16_bits(3.0F), nan, one}, {dpe_bf16_bits(2.0F), one, one, one}),
            (std::vector<uint32_t>{std::bit_cast<uint32_t>(5.0F), 0x7FC00000}));
  // A NaN in the first head position turns the later sums of its accumulator into 0x7FC00000.
  DotProductEngine over_rows = summed;
  // Folding axis 0 as well leaves one accumulator: row 0 brings the NaN, and adding row 1's 1 + 1
  // does not clear it.
  over_rows.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{0}};
  EXPECT_EQ(float_results(over_rows, {nan, one, one, one}, {one, one, one, one}), (std::vector<uint32_t>{0x7FC00000}));
  // A product below the normal range leaves a zero, never a subnormal.
  const uint16_t tiny = 0x8080;  // -2^-126
  // -2^-126 x 0.5 is -2^-127, which a 32-bit float could hold only as a subnormal. The second row
  // gives 1 x 1 + 0 x 0 = 1, so an ordinary sum is left alone.
  const std::vector<uint32_t> underflow = float_results(summed, {tiny, 0, one, 0}, {dpe_bf16_bits(0.5F), 0, one, 0});
  ASSERT_EQ(underflow.size(), 2U);
  // The mask drops the sign bit, so either zero is accepted while a subnormal of any size fails.
  EXPECT_EQ(underflow[0] & 0x7FFFFFFFU, 0U);
  EXPECT_EQ(underflow[1], std::bit_cast<uint32_t>(1.0F));
  // The maximum over -infinities is the lowest finite bf16, not -infinity.
  DotProductEngine maximum = engine_of(ElementKind::Bfloat16, ElementKind::Bfloat16, engine_rows(1, 2));
  maximum.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByMax{1};
  // 0xFF80 is the bf16 code of -infinity. The expected value is that of 0xFF7F, the code just
  // before it.
  const std::vector<uint32_t> lowest = float_results(maximum, {0xFF80, 0xFF80}, {one, one});
  ASSERT_EQ(lowest.size(), 1U);
  EXPECT_EQ(std::bit_cast<float>(lowest[0]), -3.3895313892515355e38F);
}

// The float kernel against the MAC tree called block by block in plain loops and folded by the
// flushed sum: every element type, random codes with NaN, infinities and subnormals, the head
// blocks of a position adjacent in the input and apart in the filter, one and two lanes, the
// tree's default options (the chunked contraction) and others, 1 and 8 threads.
TEST(DotProductEngineStage, FloatKernelMatchesTheTreeBlockByBlock) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  constexpr size_t kRows = 2;
  constexpr size_t kHeads = 3;
  constexpr size_t kMacRows = 2;
  constexpr size_t kBlock = 32;
  std::mt19937 random(96);
  // Runs the whole comparison for one element type. T is the code type passed to the MAC tree and
  // kind the matching record entry, so the two have to be given as a pair.
  const auto run = [&]<class T>(std::type_identity<T>, ElementKind kind) {
    // Three codes in four of moderate size, the rest any code.
    const auto draw = [&](size_t count) {
      std::vector<T> codes(count);
      for (T& code : codes) {
        // The low two bits choose between moderate and arbitrary codes, and higher bits supply the
        // code. For bf16 the moderate ones are 0x3E00 to 0x40FF, from 0.125 to just under 8. For
        // the 8-bit types they are 0x30 to 0x47, which is 0.5 to 3.75 in e4m3 and 0.125 to 7 in
        // e5m2. If all codes were arbitrary, NaN and infinity would swamp most sums and hide
        // differences.
        const uint32_t bits = static_cast<uint32_t>(random());
        if constexpr (sizeof(T) == 2) {
          code = T::from_bits(static_cast<uint16_t>(bits % 4 != 0 ? 0x3E00 + (bits >> 8) % 0x0300 : bits >> 16));
        } else {
          code = T::from_bits(static_cast<uint8_t>(bits % 4 != 0 ? 0x30 + (bits >> 8) % 0x18 : bits >> 16));
        }
      }
      return codes;
    };
    const std::vector<T> x = draw(kRows * kHeads * kBlock);
    const std::vector<T> f = draw(kRows * kHeads * kMacRows * kBlock);
    const auto bytes_of_codes = [](const std::vector<T>& codes) {
      std::vector<uint8_t> out(codes.size() * sizeof(T));
      std::memcpy(out.data(), codes.data(), out.size());
      return out;
    };
    for (const size_t lanes : {1, 2}) {
      for (const auto& [ieee_nan, rounding] : {std::pair{false, npu_ir::FxpShiftRoundingMode::AwayFromZero},
                                               std::pair{true, npu_ir::FxpShiftRoundingMode::AwayFromZero},
                                               std::pair{false, npu_ir::FxpShiftRoundingMode::ToNearestEven}}) {
        TaggedShape tail{{{label_tag("w"), kBlock}}};
        // Only the innermost tail axis is contracted, so splitting the 32 positions into 2 x 16
        // leaves the outer axis in the output: two accumulators per MAC row, one per lane of the
        // tree.
        if (lanes == 2) tail = TaggedShape{{{label_tag("a"), 2}, {label_tag("w"), kBlock / 2}}};
        DotProductEngine engine = engine_of(
            kind, kind,
            BufferShape{{}, {}, {}, TaggedShape{{{label_tag("h"), kRows}, {label_tag("j"), kHeads}}}, tail, kBlock});
        engine.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{1}};
        engine.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
        engine.mac_rows_axes = {{label_tag("n"), kMacRows}};
        engine.fp_ieee_nan_multiplication = ieee_nan;
        engine.fxp_shift_rounding_mode = rounding;
        // The rounding mode is carried over by its number, so the comparison holds only while the
        // record's enum and the tree's enum number their modes alike.
        const npu_mac_tree::MacTreeOptions options{
            0, ieee_nan, static_cast<npu_mac_tree::FxpShiftRoundingMode>(static_cast<uint8_t>(rounding))};
        std::vector<uint32_t> expected;
        for (size_t h = 0; h < kRows; ++h) {
          for (size_t n = 0; n < kMacRows; ++n) {
            std::vector<float> acc(lanes, 0.0F);
            for (size_t j = 0; j < kHeads; ++j) {
              // The input is laid out as [h, j, k] and the filter as [h, j, n, k]. For a fixed MAC
              // row, successive head blocks are therefore 32 codes apart in the input but 64 apart
              // in the filter.
              const std::span<const T> x_block(x.data() + (h * kHeads + j) * kBlock, kBlock);
              const std::span<const T> f_block(f.data() + ((h * kHeads + j) * kMacRows + n) * kBlock, kBlock);
              const auto results = npu_mac_tree::mac_tree<T>(x_block, f_block, lanes, options).value();
              // Starts from 0 and adds the head positions in ascending order. Float addition is
              // not associative, so the kernel has to fold in this order at any thread count to
              // match bit for bit.
              for (size_t z = 0; z < lanes; ++z) acc[z] = npu_mac_tree::flushed_sum(acc[z], results[z]);
            }
            for (const float value : acc) expected.push_back(std::bit_cast<uint32_t>(value));
          }
        }
        for (const int threads : {1, 8}) {
          std::vector<uint32_t> values;
          tbb::task_arena(threads).execute([&] {
            const auto result =
                calculate_dot_product_engine(engine, IrBuffer::from_vec(bytes_of_codes(x)),
                                             register_file_of(engine, IrBuffer::from_vec(bytes_of_codes(f))));
            // A failed ASSERT leaves only this lambda. The values then stay empty, and the
            // comparison after the arena fails too.
            ASSERT_TRUE(result) << result.error().message();
            result->template view<float>().value().for_each(
                [&](float value) { values.push_back(std::bit_cast<uint32_t>(value)); });
          });
          EXPECT_EQ(values, expected) << fmt::format("{}, {} lanes, ieee nan {}, {}, {} threads", ElementType(kind),
                                                     lanes, ieee_nan, static_cast<int>(rounding), threads);
        }
      }
    }
  };
  run(std::type_identity<npu_ir_common::bf16>{}, ElementKind::Bfloat16);
  run(std::type_identity<npu_ir_common::f8_e4>{}, ElementKind::Float8e4m3);
  run(std::type_identity<npu_ir_common::f8_e5>{}, ElementKind::Float8e5m2);
}

TEST(DotProductEngineStage, ColMajorMovesTheMacRowsBehindTheTail) {
  // Two operand values are marked so that their products show where a result lands. Nothing is
  // contracted, so the output keeps both MAC row axes and all 16 tail positions. The partitioning
  // axis of 2 is why two slices are configured.
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(2));
  BufferShape shape{TaggedShape{{{label_tag("c"), 1}}},  TaggedShape{{{label_tag("k"), 1}}},
                    TaggedShape{{{label_tag("p"), 2}}},  TaggedShape{{{label_tag("h"), 8}}},
                    TaggedShape{{{label_tag("w"), 16}}}, 16};
  DotProductEngine engine = engine_of(ElementKind::Bfloat16, ElementKind::Bfloat16, shape);
  engine.mac_rows_axes = {{label_tag("r"), 2}, {label_tag("s"), 4}};
  const uint16_t one = dpe_bf16_bits(1.0F);
  std::vector<uint16_t> input(2 * 8 * 16, one);
  input[1] = dpe_bf16_bits(3.0F);  // p 0, h 0, w 1
  std::vector<uint16_t> filter(2 * 8 * 8 * 16, one);
  // Row (r 1, s 1) is number 1 x 4 + 1 = 5, and each row holds 16 tail positions, so w 1 lies at
  // 16 x 5 + 1 = 81.
  filter[16 * 5 + 1] = dpe_bf16_bits(2.0F);  // p 0, h 0, row (r 1, s 1), w 1
  // The same product 3 x 2 = 6 is found at 16 x 5 + 1 when the tail moves fastest and at 8 x 1 + 5
  // = 13 when the 8 MAC rows do. The 3 x 1 = 3 of row 0 moves from index 1 to index 8. Only the
  // order changes, not the values.
  for (const auto mode : {npu_ir::AccMajorMode::RowMajor, npu_ir::AccMajorMode::ColMajor}) {
    engine.acc_major_mode = mode;
    std::vector<uint64_t> dims;
    const std::vector<uint32_t> values = float_results(engine, input, filter, &dims);
    if (mode == npu_ir::AccMajorMode::RowMajor) {
      EXPECT_EQ(dims, (std::vector<uint64_t>{1, 1, 2, 8, 2, 4, 16}));
      EXPECT_EQ(values[16 * 5 + 1], std::bit_cast<uint32_t>(6.0F));
      EXPECT_EQ(values[1], std::bit_cast<uint32_t>(3.0F));
    } else {
      EXPECT_EQ(dims, (std::vector<uint64_t>{1, 1, 2, 8, 16, 2, 4}));
      EXPECT_EQ(values[8 * 1 + 5], std::bit_cast<uint32_t>(6.0F));
      EXPECT_EQ(values[8 * 1], std::bit_cast<uint32_t>(3.0F));
    }
  }
}

// An input without rows has no accumulators to reorder: the result is empty, also ColMajor.
TEST(DotProductEngineStage, NoRowsGiveNoAccumulators) {
  // An empty vector is also what int_results returns on an error, but an error is recorded as a
  // failure there, so passing means that the engine really returned an empty tensor.
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  DotProductEngine engine = engine_of(ElementKind::RawInt8, ElementKind::RawInt8, engine_rows(0, 8));
  engine.mac_rows_axes = {{label_tag("r"), 2}};
  for (const auto mode : {npu_ir::AccMajorMode::RowMajor, npu_ir::AccMajorMode::ColMajor}) {
    engine.acc_major_mode = mode;
    EXPECT_EQ(int_results(engine, {}, {}), std::vector<int32_t>{});
  }
}

TEST(DotProductEngineStage, OneThreadGivesTheBytesOfEight) {
  const npu_config::testing::ScopedConfigOverride configured(dpe_slices(1));
  std::mt19937 random(8);
  std::uniform_int_distribution<int> codes(0, 0x3F7F);
  DotProductEngine integer = engine_of(ElementKind::RawInt8, ElementKind::RawInt8, engine_rows(64, 32));
  integer.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  DotProductEngine floating = engine_of(ElementKind::Bfloat16, ElementKind::Bfloat16, engine_rows(64, 32));
  floating.tail_contraction_mode = npu_ir::tail_contraction_mode::ContractionByAdd{1};
  // The 64 rows fold into one float accumulator, where a different grouping of the additions could
  // change the last bits. The integer engine keeps one sum per row.
  floating.head_contraction_mode = npu_ir::head_contraction_mode::ContractionByAdd{{0}};
  std::vector<uint8_t> bytes(64 * 32 * 2);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(codes(random));
  const auto run = [&](const DotProductEngine& engine, int threads) {
    // bf16 takes two bytes per element, so the integer engine uses only the first half of the
    // bytes. Both operands of a run are the same bytes.
    const size_t size = engine.input_element_type.kind() == ElementKind::Bfloat16 ? bytes.size() : bytes.size() / 2;
    const std::vector<uint8_t> operand(bytes.begin(), bytes.begin() + static_cast<ptrdiff_t>(size));
    std::vector<uint8_t> out;
    tbb::task_arena(threads).execute([&] {
      const auto result =
          calculate_dot_product_engine(engine, IrBuffer::from_vec(std::vector<uint8_t>(operand)),
                                       register_file_of(engine, IrBuffer::from_vec(std::vector<uint8_t>(operand))));
      ASSERT_TRUE(result) << result.error().message();
      // The raw bytes are taken, so NaN results and signed zeros are compared exactly. They are
      // copied because the result ends with the lambda.
      out.assign(result->buffer.as_slice().begin(), result->buffer.as_slice().end());
    });
    return out;
  };
  EXPECT_EQ(run(integer, 1), run(integer, 8));
  EXPECT_EQ(run(floating, 1), run(floating, 8));
}

}  // namespace
}  // namespace npu_executor_common
