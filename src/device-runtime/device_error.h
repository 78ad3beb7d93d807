// DeviceError: the one error of the device runtime. Opening, initialising, executing on and
// closing a device fail with it, and the device-memory allocators report through it; each
// variant prints one fixed message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/reflect.h"
#include "base/report.h"
#include "hal2/hal_error.h"

namespace device_runtime {

namespace device_error {

struct Io {
  base::IoError error;
};
VL_TUPLE_RECORD(Io, "Io", error)

// A failure of the hardware access layer, printed unchanged.
struct Npu {
  hal2::HalError error;
};
VL_TUPLE_RECORD(Npu, "Npu", error)

struct Allocate {
  uint64_t size = 0;  // bytes requested
  uint64_t used = 0;  // bytes allocated in that memory
  base::Report cause;
};
VL_RECORD(Allocate, "Allocate", size, used, cause)

struct Free {
  uint64_t address = 0;
  base::Report cause;
};
VL_RECORD(Free, "Free", address, cause)

struct ConcatDram {
  std::string message;
};
VL_TUPLE_RECORD(ConcatDram, "ConcatDram", message)

struct AddressCollision {
  uint64_t address = 0;
};
VL_TUPLE_RECORD(AddressCollision, "AddressCollision", address)

struct AllocateProfileUid {
  uint64_t size = 0;
  base::Report cause;
};
VL_RECORD(AllocateProfileUid, "AllocateProfileUid", size, cause)

struct InvalidProfileUid {
  uint16_t uid = 0;
};
VL_TUPLE_RECORD(InvalidProfileUid, "InvalidProfileUid", uid)

struct Report {
  base::Report report;
};
VL_TUPLE_RECORD(Report, "Report", report)

}  // namespace device_error

// Each variant's message is written beside it in `format_display` (device_error.cpp).
class DeviceError
    : public std::variant<device_error::Io, device_error::Npu, device_error::Allocate, device_error::Free,
                          device_error::ConcatDram, device_error::AddressCollision, device_error::AllocateProfileUid,
                          device_error::InvalidProfileUid, device_error::Report> {
 public:
  using variant::variant;
  DeviceError(base::IoError error) : variant(device_error::Io{std::move(error)}) {}       // NOLINT: the conversion
  DeviceError(hal2::HalError error) : variant(device_error::Npu{std::move(error)}) {}     // NOLINT: the conversion
  DeviceError(base::Report report) : variant(device_error::Report{std::move(report)}) {}  // NOLINT: the conversion

  friend fmt::appender format_display(fmt::appender out, const DeviceError& error);
};

// The texts of the errors below this one, outermost first: Io, Npu and Report pass the
// question on to what they carry; Allocate, Free and AllocateProfileUid give their cause
// and its chain; the others have none.
std::vector<std::string> error_causes(const DeviceError& error);

}  // namespace device_runtime
