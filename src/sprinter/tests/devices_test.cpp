// Device values, their texts and how texts read back into them, the split of a core range at the chip's halves, and the
// device list of the environment.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug.h"
#include "base/testing/panic_message.h"
#include "sprinter/device/device.h"
#include "sprinter/device/env_devices.h"

namespace sprinter {
namespace {

// Display leaves out what reading back fills in: all eight cores shrink to the chip alone, a
// single core to one number, and cpu index 0 to a bare `cpu`. The flags of CpuDevice{2, 1} show
// only in the debug text.
TEST(Device, TextForms) {
  const struct {
    Device device;
    std::string display;
    std::string debug;
  } cases[] = {
      {NpuDevice{0, 0, 7}, "npu:0", "Device::npu_fused(0, 0..=7)"},
      {NpuDevice{1, 3, 3}, "npu:1:3", "Device::npu(1, 3)"},
      {NpuDevice{0, 4, 7}, "npu:0:4-7", "Device::npu_fused(0, 4..=7)"},
      {CpuDevice{0, 0}, "cpu", "Device::cpu()"},
      {CpuDevice{2, 1}, "cpu:2", "Device::cpu_indexed(2) /*flags=1*/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.device), c.display);
    EXPECT_EQ(fmt::format("{:?}", c.device), c.debug);
  }
}

// The cases fix three rules. Blanks, Unicode ones included, are dropped at both ends but refused
// inside, as in `npu:1: 2`. A number too large is cut to 255 and not refused, so `npu:0:300-999`
// becomes cores 255 to 255. An unknown lower-case name before a colon is UnsupportedDevice, while
// `cpu0` and `NPU:0` are BadFormat.
TEST(Device, ParseReadsTheDeviceGrammar) {
  using E = DeviceParseError;
  const struct {
    std::string_view text;
    base::Result<Device, DeviceParseError> parsed;
  } cases[] = {
      {"cpu", Device(CpuDevice{0, 0})},
      {"cpu:0", Device(CpuDevice{0, 0})},
      {"cpu:007", Device(CpuDevice{7, 0})},
      {"cpu:300", Device(CpuDevice{255, 0})},
      {"npu:2", Device(NpuDevice{2, 0, 7})},
      {"npu:2:*", Device(NpuDevice{2, 0, 7})},
      {"npu:2:0-7", Device(NpuDevice{2, 0, 7})},
      {"npu:1:3", Device(NpuDevice{1, 3, 3})},
      {"npu:1:3-3", Device(NpuDevice{1, 3, 3})},
      {"npu:1:2-5", Device(NpuDevice{1, 2, 5})},
      {"npu:300:1", Device(NpuDevice{255, 1, 1})},
      {"npu:0:300-999", Device(NpuDevice{0, 255, 255})},
      {"\u3000npu:0:1\t", Device(NpuDevice{0, 1, 1})},
      {" \u00a0\u2028npu:0:1\u0085\u205f\n", Device(NpuDevice{0, 1, 1})},
      {"cpu:", base::unexpected(E::BadFormat)},
      {"cpu:+1", base::unexpected(E::BadFormat)},
      {"cpu:1x", base::unexpected(E::BadFormat)},
      {"cpu0", base::unexpected(E::BadFormat)},
      {"npu:1:5-2", base::unexpected(E::InvalidPeRange)},
      {"npu:1:-2", base::unexpected(E::BadFormat)},
      {"npu:1:2-", base::unexpected(E::BadFormat)},
      {"npu::1", base::unexpected(E::BadFormat)},
      {"npu:", base::unexpected(E::BadFormat)},
      {"npu", base::unexpected(E::BadFormat)},
      {"npu:1:2:3", base::unexpected(E::BadFormat)},
      {"npu:1:2-3-4", base::unexpected(E::BadFormat)},
      {"npu:1: 2", base::unexpected(E::BadFormat)},
      {"npu:1:**", base::unexpected(E::BadFormat)},
      {"NPU:0", base::unexpected(E::BadFormat)},
      {"0", base::unexpected(E::BadFormat)},
      {"", base::unexpected(E::BadFormat)},
      {"\x1f"
       "cpu",
       base::unexpected(E::BadFormat)},  // U+001F is no white space
      {"gpu:0", base::unexpected(E::UnsupportedDevice)},
      {"npux:0", base::unexpected(E::UnsupportedDevice)},
      // The first value counts as 4294967295 before it is cut to 255, so the range is empty.
      {"npu:0:99999999999-1", base::unexpected(E::InvalidPeRange)},
      {"npu:0:4294967296-4294967295", Device(NpuDevice{0, 255, 255})},
  };
  for (const auto& c : cases) {
    const base::Result<Device, DeviceParseError> parsed = Device::parse(c.text);
    // Whole results are compared, so a refusal must also carry the expected error.
    EXPECT_EQ(parsed, c.parsed) << c.text;
    // A refused text has no device to format, and the result must not be dereferenced.
    if (!parsed) continue;
    const std::string display = fmt::format("{}", *parsed);
    // The display text may differ from the input, as `cpu:007` comes out as `cpu:7`, but it must
    // read back to the same device. This holds because the devices in the table have flags 0; the
    // text does not carry flags.
    EXPECT_EQ(Device::parse(display), parsed) << "the display text " << display << " reads back";
  }
  // The star and the explicit full range give the same value, so neither spelling survives in the
  // texts.
  EXPECT_EQ(fmt::format("{:?}", *Device::parse("npu:2:*")), "Device::npu_fused(2, 0..=7)");
  EXPECT_EQ(fmt::format("{}", *Device::parse("npu:2:0-7")), "npu:2");
}

TEST(NpuDevice, HalvesOfTheChip) {
  using Names = boost::container::small_vector<std::string, 2>;
  // Cores 2 to 5 cross the border between 3 and 4, so the range needs one name for each half, the
  // lower half first.
  EXPECT_EQ(NpuDevice({0, 2, 5}).device_file_names(), Names({"npu0pe2-3", "npu0pe4-5"}));
  EXPECT_EQ(NpuDevice({0, 3, 4}).device_file_names(), Names({"npu0pe3", "npu0pe4"}));
  EXPECT_EQ(NpuDevice({1, 4, 7}).device_file_names(), Names({"npu1pe4-7"}));
  EXPECT_EQ(NpuDevice({0, 4, 7}).core_count(), 4);
  EXPECT_EQ(NpuDevice({0, 5, 4}).core_count(), 0);

  // A range inside one half comes back unchanged even if it does not fill that half.
  EXPECT_EQ(NpuDevice({0, 4, 6}).assert_half_range(), NpuDevice({0, 4, 6}));
  // Cores 3 and 4 are neighbours in different halves, so neither side of the condition holds and
  // the call panics.
  EXPECT_EQ(base::testing::panic_message([] { (void)NpuDevice({0, 3, 4}).assert_half_range(); }),
            "assertion failed: (device.first_core_idx >= 4 && device.last_core_idx <= 7) ||\n"
            "    device.last_core_idx <= 3");
}

TEST(NpuDevice, RuntimeDeviceIdsOfACoreRange) {
  // The whole chip becomes two ids, one for each half, which is why num_npu_per_chip is 2 while
  // num_chips stays 1.
  const base::Result<RuntimeDeviceIds, device_id::DeviceIdError> whole = runtime_device_ids(NpuDevice::whole_chip(0));
  ASSERT_TRUE(whole);
  EXPECT_EQ(fmt::format("{:?}", base::dbg(whole->ids)),
            "[DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }, "
            "DeviceId { chip_id: 0, pe_id: 4, pe_id_end: 7 }]");
  EXPECT_EQ(whole->num_chips, 1u);
  EXPECT_EQ(whole->num_npu_per_chip, 2u);
  // A pair that starts at an even core fits into one id.
  EXPECT_EQ(runtime_device_ids({1, 6, 7})->ids.size(), 1u);
  // Three cores, a pair at an odd core, and halves of different widths are no runtime device.
  EXPECT_EQ(runtime_device_ids({0, 1, 3}).error(), device_id::DeviceIdError::InvalidPeCount);
  EXPECT_EQ(runtime_device_ids({0, 1, 2}).error(), device_id::DeviceIdError::InvalidFusion);
  // Split at the border, this range gives cores 2 to 3 and 4 to 7, two cores against four.
  EXPECT_EQ(runtime_device_ids({0, 2, 7}).error(), device_id::DeviceIdError::InvalidFusion);
}

// Unlike Device::parse, this grammar neither trims nor cuts: a leading blank, chip 99 or core 8
// gives nullopt. Leading zeros pass. The range need not suit the runtime: `npu0pe1-2` is accepted
// here although runtime_device_ids refuses the same cores.
TEST(EnvDevices, NameGrammar) {
  const struct {
    std::string name;
    std::optional<NpuDevice> device;
  } cases[] = {
      {"npu0pe0", NpuDevice{0, 0, 0}},   {"npu1pe4-7", NpuDevice{1, 4, 7}}, {"npu00pe01", NpuDevice{0, 1, 1}},
      {"npu98pe7", NpuDevice{98, 7, 7}}, {"npu0pe1-2", NpuDevice{0, 1, 2}}, {"npu0pe3-2", std::nullopt},
      {"npu0pe8", std::nullopt},         {"npu99pe0", std::nullopt},        {"npu123pe0", std::nullopt},
      {"npu0pe0-1x", std::nullopt},      {" npu0pe1", std::nullopt},        {"", std::nullopt},
      {"npu0pe", std::nullopt},          {"npu0pe0-", std::nullopt},        {"npupe0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_env_device_name(c.name), c.device) << c.name;
}

// Environment variables belong to the whole process, so the fixture clears both after each test,
// even one that failed, and no later test in the process sees them.
class EnvVariables : public ::testing::Test {
 protected:
  ~EnvVariables() override {
    ::unsetenv("VELMORA_DEVICES");
    ::unsetenv("NPU_DEVNAME");
  }
  // Asks for the devices anew at each call and folds list or error into one string, so a test can
  // change a variable and compare again.
  static std::string listed() {
    const base::Result<std::vector<NpuDevice>, NpuError> devices = devices_from_env();
    return devices ? fmt::format("{:?}", base::dbg(*devices)) : fmt::format("{}", devices.error());
  }
};

// Both variables are cleared first because the shell that starts the tests may have set them.
TEST_F(EnvVariables, BothVariablesInOrderOrTheDefault) {
  ::unsetenv("VELMORA_DEVICES");
  ::unsetenv("NPU_DEVNAME");
  EXPECT_EQ(listed(), "[Device::npu_fused(0, 0..=1)]");
  ::setenv("VELMORA_DEVICES", "npu1pe4-7", 1);
  ::setenv("NPU_DEVNAME", "npu0pe0,npu0pe0", 1);
  // The names of VELMORA_DEVICES come first, and a device named twice is listed twice.
  EXPECT_EQ(listed(), "[Device::npu_fused(1, 4..=7), Device::npu(0, 0), Device::npu(0, 0)]");
  ::setenv("VELMORA_DEVICES", "npu0pe0, npu0pe1", 1);
  // The list is split at the comma without trimming, so the second name keeps its blank and the
  // message shows two blanks in a row.
  EXPECT_EQ(listed(), "Invalid device name in VELMORA_DEVICES or NPU_DEVNAME:  npu0pe1");
  ::setenv("VELMORA_DEVICES", "", 1);
  // A variable set to an empty text is not the same as an unset one: it holds one empty name,
  // which is refused, and the default does not step in.
  EXPECT_EQ(listed(), "Invalid device name in VELMORA_DEVICES or NPU_DEVNAME: ");
}

}  // namespace
}  // namespace sprinter
