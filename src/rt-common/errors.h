// The errors of the runtime core: RuntimeCoreError at the top (runtime creation,
// registration, runners, submitters, receivers), RuntimeError for device and execution
// failures, DiagnosisError for a missing or mismatched companion (compiler, driver, firmware,
// device library) and NpuApiError for a failed call into the native device library. Each
// variant prints one fixed message; at the Python boundary that text is the exception's.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/io_error.h"
#include "base/reflect.h"
#include "base/report.h"
#include "rt-common/device_id.h"

namespace rt_common {

// The texts by which the legacy Python API picks its exception classes
// (src/rt-python/errors.h: map_legacy_exception): the displays of SessionTerminated and
// RuntimeTerminated, the beginning of the display of a RuntimeCoreError::Runtime, and the
// beginning of that of DeviceBusy, which the cause follows.
inline constexpr std::string_view kSessionTerminatedText = "session has been already terminated";
inline constexpr std::string_view kRuntimeTerminatedText = "runtime has been already terminated";
inline constexpr std::string_view kRuntimeErrorPrefix = "runtime error: ";
inline constexpr std::string_view kDeviceBusyPrefix = "All NPU device is busy: ";

// --- DiagnosisError ----------------------------------------------------------------------------

namespace diagnosis_error {
struct CompilerNotFound {};
VL_RECORD(CompilerNotFound, "CompilerNotFound")

// A companion's version outside the range this runtime works with.
struct IncompatibleDriver {
  std::string required;
  std::string found;
};
VL_RECORD(IncompatibleDriver, "IncompatibleDriver", required, found)
struct IncompatibleFirmware {
  std::string required;
  std::string found;
};
VL_RECORD(IncompatibleFirmware, "IncompatibleFirmware", required, found)
struct IncompatibleNalborn {
  std::string required;
  std::string found;
};
VL_RECORD(IncompatibleNalborn, "IncompatibleNalborn", required, found)
struct IncompatibleToolchain {
  std::string required;
  std::string found;
};
VL_RECORD(IncompatibleToolchain, "IncompatibleToolchain", required, found)

struct Io {
  base::IoError error;
};
VL_TUPLE_RECORD(Io, "Io", error)

struct Others {
  std::string message;
};
VL_TUPLE_RECORD(Others, "Others", message)
}  // namespace diagnosis_error

// Each variant's message is written beside it in `display` (errors.cpp).
class DiagnosisError
    : public std::variant<diagnosis_error::CompilerNotFound, diagnosis_error::IncompatibleDriver,
                          diagnosis_error::IncompatibleFirmware, diagnosis_error::IncompatibleNalborn,
                          diagnosis_error::IncompatibleToolchain, diagnosis_error::Io, diagnosis_error::Others> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const DiagnosisError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

// --- NpuApiError -------------------------------------------------------------------------------

enum class DramOperation : uint8_t { DramRead, DramWrite };
VL_ENUM(DramOperation, DramRead, DramWrite)

namespace npu_api_error {
struct LibraryOpenFailed {};
VL_RECORD(LibraryOpenFailed, "LibraryOpenFailed")
struct DeviceOpenFailed {};
VL_RECORD(DeviceOpenFailed, "DeviceOpenFailed")
struct IoFailed {
  DramOperation operation = DramOperation::DramRead;
};
VL_TUPLE_RECORD(IoFailed, "IoFailed", operation)
struct ProgramBinaryFailed {};
VL_RECORD(ProgramBinaryFailed, "ProgramBinaryFailed")
struct MemoryAllocFailed {
  uint64_t required = 0;
};
VL_RECORD(MemoryAllocFailed, "MemoryAllocFailed", required)
struct Other {};
VL_RECORD(Other, "Other")
}  // namespace npu_api_error

using NpuApiErrorKind =
    std::variant<npu_api_error::LibraryOpenFailed, npu_api_error::DeviceOpenFailed, npu_api_error::IoFailed,
                 npu_api_error::ProgramBinaryFailed, npu_api_error::MemoryAllocFailed, npu_api_error::Other>;

// A failed call of the native device library on one device. The call stack is shown by the
// debug view only.
struct NpuApiError {
  DeviceId device;
  NpuApiErrorKind kind;
  uint32_t cause = 0;
  std::string backtrace;

  // Each kind's message is written beside it in `display` (errors.cpp).
  friend fmt::appender format_display(fmt::appender out, const NpuApiError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
VL_RECORD(NpuApiError, "NpuApiError", device, kind, cause, backtrace)

// --- RuntimeError ------------------------------------------------------------------------------

namespace runtime_error {
struct CompilerError {
  std::string cause;
};
VL_RECORD(CompilerError, "CompilerError", cause)
struct FailToFindDevice {
  std::string cause;
};
VL_RECORD(FailToFindDevice, "FailToFindDevice", cause)
struct DeviceBusy {
  std::string cause;
};
VL_RECORD(DeviceBusy, "DeviceBusy", cause)
struct DeviceOpenFailed {
  NpuApiError cause;
};
VL_RECORD(DeviceOpenFailed, "DeviceOpenFailed", cause)
struct NoAvailableDevice {};
VL_RECORD(NoAvailableDevice, "NoAvailableDevice")
struct DeviceOperationFailed {
  DeviceId device;
  std::string cause;
};
VL_RECORD(DeviceOperationFailed, "DeviceOperationFailed", device, cause)
struct Diagnosis {
  DiagnosisError error;
};
VL_TUPLE_RECORD(Diagnosis, "DiagnosisError", error)
struct FatalError {
  base::Report report;
};
VL_TUPLE_RECORD(FatalError, "FatalError", report)
}  // namespace runtime_error

// Each variant's message is written beside it in `display` (errors.cpp); the device of
// DeviceOperationFailed is in the debug view only.
class RuntimeError
    : public std::variant<runtime_error::CompilerError, runtime_error::FailToFindDevice, runtime_error::DeviceBusy,
                          runtime_error::DeviceOpenFailed, runtime_error::NoAvailableDevice,
                          runtime_error::DeviceOperationFailed, runtime_error::Diagnosis, runtime_error::FatalError> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const RuntimeError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

// --- RuntimeCoreError --------------------------------------------------------------------------

namespace core_error {
struct SessionTerminated {};
VL_RECORD(SessionTerminated, "SessionTerminated")
struct DeviceConfigParsingError {
  std::string message;
};
VL_TUPLE_RECORD(DeviceConfigParsingError, "DeviceConfigParsingError", message)
struct RuntimeTerminated {};
VL_RECORD(RuntimeTerminated, "RuntimeTerminated")
struct IoError {
  std::string path;
  base::IoError cause;
};
VL_RECORD(IoError, "IoError", path, cause)
struct RuntimeConfigParsingError {
  std::string message;
};
VL_TUPLE_RECORD(RuntimeConfigParsingError, "RuntimeConfigParsingError", message)
struct InvalidRuntimeConfig {
  std::string message;
};
VL_TUPLE_RECORD(InvalidRuntimeConfig, "InvalidRuntimeConfig", message)
struct BadInputTensorSize {};
VL_RECORD(BadInputTensorSize, "BadInputTensorSize")
struct TaskRuntimeInitError {
  base::IoError error;
};
VL_TUPLE_RECORD(TaskRuntimeInitError, "TaskRuntimeInitError", error)
struct Runtime {
  RuntimeError error;
};
VL_TUPLE_RECORD(Runtime, "RuntimeError", error)
struct NamedTensorNotFound {
  std::string name;
};
VL_TUPLE_RECORD(NamedTensorNotFound, "NamedTensorNotFound", name)
struct ModelEmptyError {};
VL_RECORD(ModelEmptyError, "ModelEmptyError")
struct Diagnosis {
  DiagnosisError error;
};
VL_TUPLE_RECORD(Diagnosis, "DiagnosisError", error)
struct BatchConfigParseError {
  std::string message;
};
VL_TUPLE_RECORD(BatchConfigParseError, "BatchConfigParseError", message)
}  // namespace core_error

class RuntimeCoreError
    : public std::variant<core_error::SessionTerminated, core_error::DeviceConfigParsingError,
                          core_error::RuntimeTerminated, core_error::IoError, core_error::RuntimeConfigParsingError,
                          core_error::InvalidRuntimeConfig, core_error::BadInputTensorSize,
                          core_error::TaskRuntimeInitError, core_error::Runtime, core_error::NamedTensorNotFound,
                          core_error::ModelEmptyError, core_error::Diagnosis, core_error::BatchConfigParseError> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const RuntimeCoreError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

// The error below this one: only a diagnosis of an I/O failure held directly exposes its I/O
// error.
std::optional<base::IoError> error_source(const RuntimeCoreError& error);

// A diagnosis becomes the top-level diagnosis (never "runtime error: "-prefixed); anything
// else is wrapped as a runtime error.
RuntimeCoreError into_runtime_core_error(RuntimeError error);

}  // namespace rt_common
