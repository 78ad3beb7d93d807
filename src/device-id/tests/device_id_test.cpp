#include "device-id/device_id.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace device_id {
namespace {

using Outcome = base::Result<DeviceId, DeviceIdError>;

Outcome err(DeviceIdError error) { return base::unexpected(error); }

TEST(DeviceId, FusionRules) {
  const struct {
    uint8_t chip, first, last;
    Outcome expected;
  } cases[] = {
      {0, 3, 1, err(DeviceIdError::InvalidPeIdPeIdEnd)},
      {0, 0, 2, err(DeviceIdError::InvalidPeCount)},
      {0, 1, 2, err(DeviceIdError::InvalidFusion)},
      {0, 2, 5, err(DeviceIdError::InvalidFusion)},
      {0, 0, 7, err(DeviceIdError::InvalidFusion)},
      {0, 8, 9, err(DeviceIdError::InvalidFusion)},
      {0, 0, 255, err(DeviceIdError::InvalidPeCount)},
      {0, 0, 127, err(DeviceIdError::InvalidFusion)},
      {0, 6, 7, DeviceId{0, 6, 7}},
      {0, 4, 7, DeviceId{0, 4, 7}},
      {0, 9, 9, DeviceId{0, 9, 9}},
      {7, 255, 255, DeviceId{7, 255, 255}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DeviceId::make(c.chip, c.first, c.last), c.expected)
        << int{c.chip} << ", " << int{c.first} << ", " << int{c.last};
  }
}

TEST(DeviceId, Parse) {
  const struct {
    const char* name;
    Outcome expected;
  } cases[] = {
      {"npu0pe0-3", DeviceId{0, 0, 3}},
      {"npu0pe0", DeviceId{0, 0, 0}},
      {"npu3pe4-5", DeviceId{3, 4, 5}},
      {"npu0pe0xyz", DeviceId{0, 0, 0}},
      {"npu0pe1-1", DeviceId{0, 1, 1}},
      {"npu12pe0", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"npu0pe1-2", err(DeviceIdError::InvalidFusion)},
      {"npu0pe3-1", err(DeviceIdError::InvalidPeIdPeIdEnd)},
      {"npu0pe", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"npu0pe0-", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"npu0pe0-x", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"Npu0pe0", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"npu", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"", err(DeviceIdError::InvalidNpuFilenameFormat)},
      {"npu\u0660pe0", err(DeviceIdError::InvalidNpuFilenameFormat)},  // a non-ASCII digit
  };
  for (const auto& c : cases) EXPECT_EQ(DeviceId::parse(c.name), c.expected) << c.name;
}

// Every name of single-digit numbers parses back to what the checked constructor gives.
TEST(DeviceId, NamesRoundTrip) {
  int valid = 0;
  for (uint8_t chip = 0; chip < 10; ++chip) {
    for (uint8_t first = 0; first < 10; ++first) {
      for (uint8_t last = 0; last < 10; ++last) {
        const DeviceId id{chip, first, last};
        const Outcome made = DeviceId::make(chip, first, last);
        EXPECT_EQ(DeviceId::parse(id.to_name()), made) << id.to_name();
        valid += made.has_value();
      }
    }
  }
  EXPECT_EQ(valid, 10 * (10 + 4 + 2));  // per chip: ten single PEs, four pairs, two quads
}

TEST(DeviceId, TextForms) {
  EXPECT_EQ(DeviceId({0, 0, 0}).to_name(), "npu0pe0");
  EXPECT_EQ(DeviceId({0, 0, 1}).to_name(), "npu0pe0-1");
  EXPECT_EQ(fmt::format("{}", DeviceId{1, 4, 7}), "npu1pe4-7");
  EXPECT_EQ(fmt::format("{:?}", DeviceId{0, 0, 3}), "DeviceId { chip_id: 0, pe_id: 0, pe_id_end: 3 }");
  // A chip number of two digits prints, but names only have single digits.
  EXPECT_EQ(DeviceId({12, 0, 0}).to_name(), "npu12pe0");
  EXPECT_EQ(DeviceId::parse("npu12pe0"), err(DeviceIdError::InvalidNpuFilenameFormat));
}

TEST(DeviceId, ErrorTexts) {
  const struct {
    DeviceIdError error;
    const char* message;
  } cases[] = {
      {DeviceIdError::InvalidPeIdPeIdEnd, "invalid pe_id and pe_id_end"},
      {DeviceIdError::InvalidPeCount, "invalid pe count, must be power of 2"},
      {DeviceIdError::InvalidFusion, "invalid PE fusion"},
      {DeviceIdError::InvalidNpuFilenameFormat, "invalid npu filename format"},
      {DeviceIdError::TooManyDevices, "too many devices"},
      {DeviceIdError::InvalidDeviceId, "invalid device ID"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.message);
  EXPECT_EQ(fmt::format("{:?}", DeviceIdError::InvalidFusion), "InvalidFusion");
}

TEST(DeviceId, OrderIsChipThenFirstThenLastPe) {
  std::vector<DeviceId> ids = {{1, 0, 0}, {0, 4, 7}, {0, 4, 5}, {0, 0, 3}};
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<DeviceId>{{0, 0, 3}, {0, 4, 5}, {0, 4, 7}, {1, 0, 0}}));
}

}  // namespace
}  // namespace device_id
