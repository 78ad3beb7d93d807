/*
 * Checks the text a DeviceError prints and the list that error_causes draws from it. The errors
 * are built by hand from several sources and compared with exact strings, so a change of wording
 * or punctuation in the printed form fails here. Both tests use a two-level cause: the outer level
 * shows in the printed message, the inner one only in the list.
 */
#include "device-runtime/device_error.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/error_report.h"

namespace device_runtime {
namespace {

namespace e = device_error;

TEST(DeviceError, Messages) {
  // The context becomes the outer message and "no space" moves one level down, which is why no
  // expected text below contains it.
  const base::Report cause = base::Report("no space").context("invalid memory address: 64");
  const hal2::HalError attempts = hal2::hal_error::OpenAttempt{{{{"Morvanth", "m", false}, {"Ziv", "z", true}}}};
  const struct {
    DeviceError error;
    const char* message;
  } cases[] = {
      {base::IoError::from_os_error(ENOENT), "No such file or directory (os error 2)"},
      {hal2::HalError(hal2::PertStatus::DeviceBusy), "Device busy"},
      {hal2::HalError(hal2::hal_error::OpenAttempt{{{{"Morvanth", "m", false}, {"Ziv", "z", true}}}}),
       "failed to open any NPU: \n- Morvanth: m\n- Ziv (internal): You can ignore this if you are not in VelmoraAI\n"},
      {e::Allocate{4096, 0, cause}, "Allocating size 4096 using 0, cause: invalid memory address: 64"},
      {e::Free{64, cause}, "Freeing address 64, cause: invalid memory address: 64"},
      {e::ConcatDram{"sizes differ"}, "failed to concat DRAM allocators: sizes differ"},
      {e::AddressCollision{4096}, "AddressCollision, 4096"},
      {e::AllocateProfileUid{3, cause}, "Allocating profile uid size 3, cause: invalid memory address: 64"},
      {e::InvalidProfileUid{7}, "Invalid base profile uid 7"},
      {base::Report("device mesh mismatch"), "device mesh mismatch"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.message);
  // The hex debug form prints 255 as ff without a prefix, while the plain form of the same error
  // stays decimal.
  EXPECT_EQ(fmt::format("{:x?}", DeviceError(e::InvalidProfileUid{255})), "InvalidProfileUid(ff)");
  EXPECT_EQ(fmt::format("{}", DeviceError(e::InvalidProfileUid{255})), "Invalid base profile uid 255");
}

// Io, Npu and Report pass the question on; the allocation errors give their cause's chain.
TEST(DeviceError, Causes) {
  const base::Report cause = base::Report("no space").context("invalid memory address: 64");
  EXPECT_TRUE(error_causes(DeviceError(base::IoError::from_os_error(ENOENT))).empty());
  EXPECT_TRUE(error_causes(DeviceError(hal2::HalError(hal2::PertStatus::DeviceBusy))).empty());
  EXPECT_EQ(error_causes(
                DeviceError(hal2::HalError(hal2::LoadingError(hal2::loading_error::CreateCString{"nul byte at 3"})))),
            std::vector<std::string>{"nul byte at 3"});
  EXPECT_EQ(error_causes(DeviceError(e::Allocate{1, 2, cause})),
            (std::vector<std::string>{"invalid memory address: 64", "no space"}));
  // A bare Report is itself the error, so its own message is not among its causes and the list
  // starts one level lower than for Allocate above.
  EXPECT_EQ(error_causes(DeviceError(cause)), std::vector<std::string>{"no space"});
  EXPECT_TRUE(error_causes(DeviceError(e::AddressCollision{1})).empty());
  // Turning the error into a report must keep the chain of its cause whole.
  EXPECT_EQ(base::to_report(DeviceError(e::Free{64, cause})).causes(),
            (std::vector<std::string>{"invalid memory address: 64", "no space"}));
}

}  // namespace
}  // namespace device_runtime
