// Texts of DRAM spans and placed subspans, and the windows a span hands out.
#include <gtest/gtest.h>

#include <limits>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "sprinter/npu/span.h"

namespace sprinter {
namespace {

using base::testing::panic_message;

TEST(Span, Texts) {
  // Sizes below 100 are printed in decimal and larger ones in hexadecimal, so 99 and 100 = 0x64
  // mark the switch. The end address is always hexadecimal: 0x1000 + 99 = 0x1063.
  const struct {
    Span span;
    std::string text;
  } cases[] = {
      {{0x1000, 64}, "<Span(DRAM) 64 [0x1000..1040)>"},
      {{0x1000, 256}, "<Span(DRAM) 0x100 [0x1000..1100)>"},
      {{0x1000, 99}, "<Span(DRAM) 99 [0x1000..1063)>"},
      {{0x1000, 100}, "<Span(DRAM) 0x64 [0x1000..1064)>"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{:?}", base::dbg(c.span)), c.text);
  // The absolute start is 0x8000 + 0x100 = 0x8100, and the inner window ends at 0x100 + 0x40 =
  // 0x140.
  EXPECT_EQ(fmt::format("{:?}", base::dbg(PlacedSubspan::of({0x8000, 0x10000}, {0x100, 0x40}))),
            "0x8100+40 {0x8000+[0x100..140)/10000}");
  EXPECT_EQ(fmt::format("{:?}", base::dbg(PlacedSubspan{})), "0x0+0 {0x0+[0x0..0)/0}");
}

TEST(Span, WindowsInsideOnly) {
  const Span span{0x1000, 0x100};
  // 0xe0 + 0x20 = 0x100 is exactly the span's length, the largest end allowed.
  EXPECT_EQ(span.slice({0xe0, 0x20}), Span({0x10e0, 0x20})) << "ending exactly at the end";
  EXPECT_EQ(span.slice({0x100, 0}), Span({0x1100, 0})) << "empty, at the end";
  EXPECT_EQ(panic_message([&] { (void)span.slice({0xf0, 0x20}); }),
            "<Span(DRAM) 0x100 [0x1000..1100)>.slice(0xf0+20) out of bounds");
  // 0xe1 + 0x20 = 0x101 is one byte too far.
  EXPECT_EQ(panic_message([&] { (void)span.slice({0xe1, 0x20}); }),
            "<Span(DRAM) 0x100 [0x1000..1100)>.slice(0xe1+20) out of bounds");
  // Adding 1 to this address would wrap to 0, so the offset must be checked against the length.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  EXPECT_EQ(panic_message([&] { (void)Span({max, 0}).slice({1, 0}); }),
            "<Span(DRAM) 0 [0xffffffffffffffff..ffffffffffffffff)>.slice(0x1+0) out of bounds");
  EXPECT_EQ(span.offset(0), 0x1000u);
  EXPECT_EQ(span.offset(0xff), 0x10ffu);
  // Unlike an empty slice, an offset must name a byte inside, so the length itself is refused.
  EXPECT_EQ(panic_message([&] { (void)span.offset(0x100); }),
            "<Span(DRAM) 0x100 [0x1000..1100)>.offset(0x100) out of bounds");
}

}  // namespace
}  // namespace sprinter
