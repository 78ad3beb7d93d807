#include "device-id/device_config.h"

#include <gtest/gtest.h>

namespace device_id {
namespace {

using device_spec::ByKind;
using device_spec::Named;
using pe_selection::All;
using pe_selection::Range;

TEST(DeviceConfig, ParsesItems) {
  const struct {
    const char* text;
    std::vector<DeviceSpec> specs;
  } cases[] = {
      {"npu0pe0-1", {Named{0, Range{0, 1}}}},
      {"npu:1:2", {Named{1, Range{2, 2}}}},
      {"npu:1:2-3", {Named{1, Range{2, 3}}}},
      {"npu:4", {Named{4, All{}}}},
      {"npu3", {Named{3, All{}}}},
      {"npu255pe007", {Named{255, Range{7, 7}}}},
      {"npu0pe0,npu0pe1", {Named{0, Range{0, 0}}, Named{0, Range{1, 1}}}},
      {"npu0pe0-2", {Named{0, Range{0, 2}}}},  // no fusion check in configuration text
      {"tolvek(2)*4", {ByKind{ChipKind::TolvekB0, 2, true, 4}}},
      {"tolvek*1", {ByKind{ChipKind::TolvekB0, 1, false, 1}}},
      {"tolvek(1)*3,npu2", {ByKind{ChipKind::TolvekB0, 1, false, 3}, Named{2, All{}}}},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_device_config(c.text);
    ASSERT_TRUE(parsed.has_value()) << c.text << ": " << fmt::format("{}", parsed.error());
    EXPECT_EQ(*parsed, c.specs) << c.text;
  }
  EXPECT_EQ(fmt::format("{:?}", base::dbg(*parse_device_config("npu0pe0-1,tolvek*2"))),
            "[Named { chip_id: 0, pes: Range { first: 0, last: 1 } }, "
            "ByKind { kind: TolvekB0, pe_count: 1, fused: false, count: 2 }]");
}

// The failing item, where the furthest of the three forms stopped and why.
TEST(DeviceConfig, ParseErrors) {
  const struct {
    const char* text;
    const char* item;
    const char* cause;
  } cases[] = {
      {"gpu0", "gpu0", R"(Error { input: "gpu0", code: Tag })"},
      {"", "", R"(Error { input: "", code: Tag })"},
      {"npu0,", "", R"(Error { input: "", code: Tag })"},
      {"npu0, npu1", " npu1", R"(Error { input: " npu1", code: Tag })"},
      {"npu256", "npu256", R"(Error { input: "256", code: MapRes })"},
      {"npu0pe1-1", "npu0pe1-1", R"(Error { input: "-1", code: Eof })"},
      {"npu0pe3-1", "npu0pe3-1", R"(Error { input: "-1", code: Eof })"},
      {"npu0pe", "npu0pe", R"(Error { input: "pe", code: Eof })"},
      {"npu0pe300", "npu0pe300", R"(Error { input: "pe300", code: Eof })"},
      {"npu:", "npu:", R"(Error { input: "", code: Digit })"},
      {"npu:1:", "npu:1:", R"(Error { input: ":", code: Eof })"},
      {"tolvek", "tolvek", R"(Error { input: "", code: Tag })"},
      {"tolvek(2)", "tolvek(2)", R"(Error { input: "", code: Tag })"},
      {"tolvek(2*4", "tolvek(2*4", R"(Error { input: "(2*4", code: Tag })"},
      {"tolvek*", "tolvek*", R"(Error { input: "", code: Digit })"},
      {"tolvek*999", "tolvek*999", R"(Error { input: "999", code: MapRes })"},
      {"Tolvek*1", "Tolvek*1", R"(Error { input: "Tolvek*1", code: Tag })"},
      {"npu0,gpu1,npu2", "gpu1", R"(Error { input: "gpu1", code: Tag })"},
  };
  for (const auto& c : cases) {
    const auto parsed = parse_device_config(c.text);
    ASSERT_FALSE(parsed.has_value()) << c.text;
    const DeviceConfigError expected =
        device_config_error::ParseError{c.item, fmt::format("Parsing Error: {}", c.cause)};
    EXPECT_EQ(parsed.error(), expected) << c.text << ": " << fmt::format("{}", parsed.error());
  }
  EXPECT_EQ(fmt::format("{}", parse_device_config("npu256").error()),
            R"(Failed to parse given message npu256: Parsing Error: Error { input: "256", code: MapRes })");
}

TEST(DeviceConfig, ChipKindWords) {
  EXPECT_EQ(chip_kind_from_word("tolvek"), ChipKind::TolvekB0);
  EXPECT_EQ(chip_kind_from_word("TOLVEKA0"), ChipKind::TolvekA0);
  EXPECT_EQ(chip_kind_from_word("TolvekB0"), ChipKind::TolvekB0);
  EXPECT_EQ(chip_kind_from_word("Morvanth"), ChipKind::Morvanth);
  EXPECT_EQ(chip_kind_from_word("u250"), ChipKind::U250);
  EXPECT_EQ(chip_kind_from_word("tolvek "), std::nullopt);
  EXPECT_EQ(chip_kind_from_word(""), std::nullopt);
}

TEST(DeviceConfig, ErrorTexts) {
  namespace e = device_config_error;
  const base::IoError denied = base::IoError::from_os_error(13);
  const struct {
    DeviceConfigError error;
    const char* text;
  } cases[] = {
      {e::DeviceNotFound{"npu3"}, "Device npu3 not found"},
      {e::DeviceBusy{"npu3"}, "Device npu3 found but still in use"},
      {e::IoError{denied}, "IoError: Permission denied (os error 13)"},
      {e::PermissionDenied{denied}, "PermissionDenied: Permission denied (os error 13)"},
      {e::UnknownArch{"x", "b1"}, "Unknown architecture, arch: x, rev: b1"},
      {e::IncompatibleDriver{"too old"}, "Incompatible device driver: too old"},
      {e::HwmonError{2, hwmon_cause::IoError{denied}}, "HwmonError: [npu2] IoError: Permission denied (os error 13)"},
      {e::HwmonError{0, hwmon_cause::UnsupportedType{"fan"}}, "HwmonError: [npu0] Unsupported type: fan"},
      {e::HwmonError{0, hwmon_cause::InvalidFileName{"f"}}, "HwmonError: [npu0] Invalid file name: f"},
      {e::HwmonError{0, hwmon_cause::ItemNameNotFound{"temp", "max"}}, "HwmonError: [npu0] Item Not found: temp max"},
      {e::HwmonError{0, hwmon_cause::UnexpectedValueFormat{"temp", "x"}},
       "HwmonError: [npu0] Unexpected value format: temp x"},
      {e::PerformanceCounterError{perf_counter_cause::DeviceNotInUse{}},
       "PerformanceCounterError: This device is not in use"},
      {e::PerformanceCounterError{perf_counter_cause::NotFoundPerformanceCounterFile{}},
       "PerformanceCounterError: Not found PerformanceCounter file."},
      {e::PerformanceCounterError{perf_counter_cause::UnexpectedFileFormat{}},
       "PerformanceCounterError: Unexpected PerformanceCounter format."},
      {e::PerformanceCounterError{perf_counter_cause::IoError{denied}},
       "PerformanceCounterError: IoError: Permission denied (os error 13)"},
      {e::UnexpectedValue{"7"}, "Unexpected value: 7"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

}  // namespace
}  // namespace device_id
