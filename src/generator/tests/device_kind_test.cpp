/*
 * Runs device texts through the parser and compares one string per case, which is the chip's PE
 * count, the printed sprinter device or the error text. The table order carries no meaning, as
 * each case is parsed on its own.
 */
#include <gtest/gtest.h>

#include "generator/device_kind.h"

namespace generator {
namespace {

std::string kind_text(std::string_view text) {
  const auto kind = device_kind_from_text(text);
  if (!kind) return kind.error();
  if (const auto* chip = std::get_if<MorvanthChip>(&*kind)) return fmt::format("chip x{}", chip->pe_count);
  return fmt::format("{}", std::get<sprinter::Device>(*kind));
}

TEST(DeviceKinds, ChipTextsAndSprinterDevices) {
  // The PE count may have a plus sign or leading zeros and goes up to 255, so 256 is refused. A
  // multiplier other than 1 or trailing text is a bad format, while an unknown name is an
  // unsupported device.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"morvanth", "chip x1"},
      {"morvanth*1", "chip x1"},
      {"morvanth(1)", "chip x1"},
      {"morvanth(+4)*1", "chip x4"},
      {"morvanth(255)", "chip x255"},
      {"morvanth(0255)", "chip x255"},
      {"morvanth(256)", R"--(Bad textual device format "morvanth(256)")--"},
      {"morvanth()", R"--(Bad textual device format "morvanth()")--"},
      {"morvanth(-1)", R"--(Bad textual device format "morvanth(-1)")--"},
      {"morvanth(+)", R"--(Bad textual device format "morvanth(+)")--"},
      {"morvanth(4)*2", R"--(Bad textual device format "morvanth(4)*2")--"},
      {"morvanth(4)x", R"--(Bad textual device format "morvanth(4)x")--"},
      {"npu:0:0-3", "npu:0:0-3"},
      {"cpu", "cpu"},
      {"npu:0:3-1", "Invalid pe range"},
      {"gpu:0", R"--(Unsupported device "gpu:0")--"},
      {"morvant", R"--(Unsupported device "morvant")--"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(kind_text(text), expected) << text;
}

}  // namespace
}  // namespace generator
