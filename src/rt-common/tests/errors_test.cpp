/*
 * Pins the text of the runtime's errors and the rules for wrapping them. Errors are built directly
 * as variant values, formatted through one helper and compared with the exact message, so a
 * changed word fails here. The later tests cover what the plain text leaves out: the device behind
 * a failed operation, and the I/O error that error_source() hands back for some errors and
 * withholds for others.
 */
#include "rt-common/errors.h"

#include <gtest/gtest.h>

namespace rt_common {
namespace {

// Uses the plain "{}" form; the debug form "{:?}" is called for explicitly where a test needs it.
std::string text(const auto& error) { return fmt::format("{}", error); }

// The three ways to select cores, which print differently: all cores as "*", a fused pair as the
// range "0-1", and a single core as its number.
const DeviceId kAllOfNpu0{0, core_selection::MultiCore{}};
const DeviceId kFused{0, core_selection::Fusion{0, 1}};
const DeviceId kCore1OfNpu2{2, core_selection::Single{1}};

TEST(RuntimeErrors, Messages) {
  // Each row pairs an error with its whole message. An error held in Runtime gets the prefix
  // "runtime error: ", whereas a Diagnosis at the top level gets none. A Report with added context
  // shows the outer text "while running" and not the inner "boom". The failed library open names
  // its device but leaves out the code 7.
  const std::pair<RuntimeCoreError, const char*> cases[] = {
      {core_error::SessionTerminated{}, "session has been already terminated"},
      {core_error::RuntimeTerminated{}, "runtime has been already terminated"},
      {core_error::DeviceConfigParsingError{"npu9"}, "invalid device configuration: npu9"},
      {core_error::IoError{"a.edf", base::IoError::from_os_error(2)},
       "fail to open a.edf: No such file or directory (os error 2)"},
      {core_error::InvalidRuntimeConfig{"commit_batch_size must be less than or equal 24"},
       "invalid runtime config: commit_batch_size must be less than or equal 24"},
      {core_error::BadInputTensorSize{}, "bad input tensor size"},
      {core_error::NamedTensorNotFound{"x"}, "failed to find tensor with name x in the given model"},
      {core_error::ModelEmptyError{}, "model number must be greater than 0"},
      {core_error::BatchConfigParseError{"b"}, "invalid batch config: b"},
      {core_error::Runtime{runtime_error::NoAvailableDevice{}}, "runtime error: No available device"},
      {core_error::Runtime{runtime_error::DeviceBusy{"npu0"}}, "runtime error: All NPU device is busy: npu0"},
      {core_error::Runtime{runtime_error::FatalError{base::Report("boom").context("while running")}},
       "runtime error: Fatal error: while running"},
      {core_error::Runtime{
           runtime_error::DeviceOpenFailed{NpuApiError{kAllOfNpu0, npu_api_error::LibraryOpenFailed{}, 7, ""}}},
       "runtime error: Fail to open NPU device: fail to open library (device: npu:0:*)"},
      {core_error::Diagnosis{diagnosis_error::IncompatibleToolchain{">=0.11.0-dev, <0.12.0", "0.10.9"}},
       "incompatible toolchain. (velmora-compiler version might be old): >=0.11.0-dev, <0.12.0 required, but 0.10.9 "
       "found"},
      {core_error::Diagnosis{diagnosis_error::IncompatibleFirmware{">=1.3.0", "1.0.0"}},
       "incompatible firmware: >=1.3.0 required, but 1.0.0 found"},
      {core_error::Diagnosis{diagnosis_error::Others{"x"}}, "other fatal error: x"},
  };
  for (const auto& [error, expected] : cases) EXPECT_EQ(text(error), expected);
}

TEST(RuntimeErrors, NpuApiErrorsNameTheirDevice) {
  EXPECT_EQ(text(kAllOfNpu0), "npu:0:*");
  EXPECT_EQ(text(kFused), "npu:0:0-1");
  EXPECT_EQ(text(kCore1OfNpu2), "npu:2:1");
  // The details of the failure come first inside the parentheses, here the requested size,
  // followed by the device and the code.
  EXPECT_EQ(text(NpuApiError{kFused, npu_api_error::MemoryAllocFailed{4096}, 3, ""}),
            "fail to allocate DRAM memory (required: 4096B, device: npu:0:0-1, code: 3)");
  // An operation's name gets parentheses of its own, ahead of those with the device and the code.
  EXPECT_EQ(text(NpuApiError{kCore1OfNpu2, npu_api_error::IoFailed{DramOperation::DramWrite}, 5, ""}),
            "fail to IO operation (DramWrite) (device: npu:2:1, code: 5)");
  EXPECT_EQ(text(NpuApiError{kAllOfNpu0, npu_api_error::Other{}, 9, ""}),
            "unknown NPU API error (device: npu:0:*, code: 9)");
  // The device shows in the debug view only.
  const RuntimeError on_npu0 = runtime_error::DeviceOperationFailed{kAllOfNpu0, "timeout"};
  const RuntimeError on_npu2 = runtime_error::DeviceOperationFailed{kCore1OfNpu2, "timeout"};
  // Two failures on different devices read the same in the plain text, so a log that must tell
  // them apart needs the debug form.
  EXPECT_EQ(text(on_npu0), text(on_npu2));
  EXPECT_NE(fmt::format("{:?}", on_npu0), fmt::format("{:?}", on_npu2));
}

TEST(RuntimeErrors, DiagnosesAreNeverPrefixedAndOnlyTheirIoIsASource) {
  // The conversion lifts a diagnosis out of the runtime error, so it ends up at the top level and
  // loses the prefix; the compiler error below stays wrapped and keeps it.
  const RuntimeCoreError not_found =
      into_runtime_core_error(runtime_error::Diagnosis{diagnosis_error::CompilerNotFound{}});
  EXPECT_EQ(text(not_found), "velmora-compiler not found. Please install velmora-compiler");
  EXPECT_EQ(text(into_runtime_core_error(runtime_error::CompilerError{"x"})), "runtime error: Compilation error: x");

  const base::IoError io = base::IoError::from_os_error(13);
  // A top-level diagnosis exposes its I/O error as the source. The two errors after it also
  // contain one, yet report no source.
  EXPECT_EQ(error_source(core_error::Diagnosis{diagnosis_error::Io{io}}), io);
  EXPECT_EQ(error_source(core_error::TaskRuntimeInitError{io}), std::nullopt);
  EXPECT_EQ(error_source(core_error::IoError{"p", io}), std::nullopt);
  // Built by hand without into_runtime_core_error(), the diagnosis stays inside Runtime, and from
  // there its I/O error is not reported as a source.
  EXPECT_EQ(error_source(core_error::Runtime{runtime_error::Diagnosis{diagnosis_error::Io{io}}}), std::nullopt);
}

}  // namespace
}  // namespace rt_common
