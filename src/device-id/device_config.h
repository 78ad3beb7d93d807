// Device configuration texts: the devices a runtime or a benchmark is told to use, one item
// per comma-separated piece: "npu0pe0-1", "npu:0:0-1", "npu3" (the whole chip) or
// "tolvek(2)*4" (four devices of two fused PEs, chosen by chip kind).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/reflect.h"
#include "base/result.h"
#include "device-id/chip_kind.h"

namespace device_id {

// --- parsed items ----------------------------------------------------------------------------

namespace pe_selection {
struct All {
  friend bool operator==(const All&, const All&) = default;
};
VL_RECORD(All, "All")

// first <= last; no fusion rule is applied at this level.
struct Range {
  uint8_t first = 0;
  uint8_t last = 0;
  friend bool operator==(const Range&, const Range&) = default;
};
VL_RECORD(Range, "Range", first, last)
}  // namespace pe_selection

using PeSelection = std::variant<pe_selection::All, pe_selection::Range>;

namespace device_spec {
struct Named {
  uint8_t chip_id = 0;
  PeSelection pes;
  friend bool operator==(const Named&, const Named&) = default;
};
VL_RECORD(Named, "Named", chip_id, pes)

struct ByKind {
  ChipKind kind = ChipKind::TolvekB0;
  uint8_t pe_count = 1;
  bool fused = false;  // pe_count != 1
  uint8_t count = 0;
  friend bool operator==(const ByKind&, const ByKind&) = default;
};
VL_RECORD(ByKind, "ByKind", kind, pe_count, fused, count)
}  // namespace device_spec

using DeviceSpec = std::variant<device_spec::Named, device_spec::ByKind>;

// --- errors ----------------------------------------------------------------------------------

namespace hwmon_cause {
struct IoError {
  base::IoError cause;
  friend bool operator==(const IoError&, const IoError&) = default;
};
VL_RECORD(IoError, "IoError", cause)
struct UnsupportedType {
  std::string name;
  friend bool operator==(const UnsupportedType&, const UnsupportedType&) = default;
};
VL_RECORD(UnsupportedType, "UnsupportedType", name)
struct InvalidFileName {
  std::string name;
  friend bool operator==(const InvalidFileName&, const InvalidFileName&) = default;
};
VL_RECORD(InvalidFileName, "InvalidFileName", name)
struct ItemNameNotFound {
  std::string sensor_name;
  std::string item_name;
  friend bool operator==(const ItemNameNotFound&, const ItemNameNotFound&) = default;
};
VL_RECORD(ItemNameNotFound, "ItemNameNotFound", sensor_name, item_name)
struct UnexpectedValueFormat {
  std::string sensor_name;
  std::string value;
  friend bool operator==(const UnexpectedValueFormat&, const UnexpectedValueFormat&) = default;
};
VL_RECORD(UnexpectedValueFormat, "UnexpectedValueFormat", sensor_name, value)
}  // namespace hwmon_cause

// Why reading a device's hardware monitor failed.
class HwmonCause : public std::variant<hwmon_cause::IoError, hwmon_cause::UnsupportedType, hwmon_cause::InvalidFileName,
                                       hwmon_cause::ItemNameNotFound, hwmon_cause::UnexpectedValueFormat> {
 public:
  using variant::variant;
  friend bool operator==(const HwmonCause&, const HwmonCause&) = default;
  friend fmt::appender format_display(fmt::appender out, const HwmonCause& cause);
};

namespace perf_counter_cause {
struct DeviceNotInUse {
  friend bool operator==(const DeviceNotInUse&, const DeviceNotInUse&) = default;
};
VL_RECORD(DeviceNotInUse, "DeviceNotInUse")
struct NotFoundPerformanceCounterFile {
  friend bool operator==(const NotFoundPerformanceCounterFile&, const NotFoundPerformanceCounterFile&) = default;
};
VL_RECORD(NotFoundPerformanceCounterFile, "NotFoundPerformanceCounterFile")
struct UnexpectedFileFormat {
  friend bool operator==(const UnexpectedFileFormat&, const UnexpectedFileFormat&) = default;
};
VL_RECORD(UnexpectedFileFormat, "UnexpectedFileFormat")
struct IoError {
  base::IoError cause;
  friend bool operator==(const IoError&, const IoError&) = default;
};
VL_RECORD(IoError, "IoError", cause)
}  // namespace perf_counter_cause

// Why reading a device's performance counters failed.
class PerfCounterCause
    : public std::variant<perf_counter_cause::DeviceNotInUse, perf_counter_cause::NotFoundPerformanceCounterFile,
                          perf_counter_cause::UnexpectedFileFormat, perf_counter_cause::IoError> {
 public:
  using variant::variant;
  friend bool operator==(const PerfCounterCause&, const PerfCounterCause&) = default;
  friend fmt::appender format_display(fmt::appender out, const PerfCounterCause& cause);
};

namespace device_config_error {
struct DeviceNotFound {
  std::string name;
  friend bool operator==(const DeviceNotFound&, const DeviceNotFound&) = default;
};
VL_RECORD(DeviceNotFound, "DeviceNotFound", name)
struct DeviceBusy {
  std::string name;
  friend bool operator==(const DeviceBusy&, const DeviceBusy&) = default;
};
VL_RECORD(DeviceBusy, "DeviceBusy", name)
struct IoError {
  base::IoError cause;
  friend bool operator==(const IoError&, const IoError&) = default;
};
VL_RECORD(IoError, "IoError", cause)
struct PermissionDenied {
  base::IoError cause;
  friend bool operator==(const PermissionDenied&, const PermissionDenied&) = default;
};
VL_RECORD(PermissionDenied, "PermissionDenied", cause)
struct UnknownArch {
  std::string arch;
  std::string rev;
  friend bool operator==(const UnknownArch&, const UnknownArch&) = default;
};
VL_RECORD(UnknownArch, "UnknownArch", arch, rev)
struct IncompatibleDriver {
  std::string cause;
  friend bool operator==(const IncompatibleDriver&, const IncompatibleDriver&) = default;
};
VL_RECORD(IncompatibleDriver, "IncompatibleDriver", cause)
struct HwmonError {
  uint8_t device_index = 0;
  HwmonCause cause;
  friend bool operator==(const HwmonError&, const HwmonError&) = default;
};
VL_RECORD(HwmonError, "HwmonError", device_index, cause)
struct PerformanceCounterError {
  PerfCounterCause cause;
  friend bool operator==(const PerformanceCounterError&, const PerformanceCounterError&) = default;
};
VL_RECORD(PerformanceCounterError, "PerformanceCounterError", cause)
struct UnexpectedValue {
  std::string message;
  friend bool operator==(const UnexpectedValue&, const UnexpectedValue&) = default;
};
VL_RECORD(UnexpectedValue, "UnexpectedValue", message)
// `message` is the item's text, `cause` "Parsing Error: " and the failure's description.
struct ParseError {
  std::string message;
  std::string cause;
  friend bool operator==(const ParseError&, const ParseError&) = default;
};
VL_RECORD(ParseError, "ParseError", message, cause)
}  // namespace device_config_error

// The errors of device configuration and discovery; the parser gives ParseError only.
class DeviceConfigError
    : public std::variant<device_config_error::DeviceNotFound, device_config_error::DeviceBusy,
                          device_config_error::IoError, device_config_error::PermissionDenied,
                          device_config_error::UnknownArch, device_config_error::IncompatibleDriver,
                          device_config_error::HwmonError, device_config_error::PerformanceCounterError,
                          device_config_error::UnexpectedValue, device_config_error::ParseError> {
 public:
  using variant::variant;
  friend bool operator==(const DeviceConfigError&, const DeviceConfigError&) = default;
  friend fmt::appender format_display(fmt::appender out, const DeviceConfigError& error);
};

// --- the parser ------------------------------------------------------------------------------

// The kinds of a failed parse, as the parse error's cause names them.
enum class ParseErrorCode : uint8_t { Tag, Digit, MapRes, Eof };
VL_ENUM(ParseErrorCode, Tag, Digit, MapRes, Eof)

// The cause of a ParseError: the item's text from where the parse failed, and why.
struct ParseFailure {
  std::string input;
  ParseErrorCode code = ParseErrorCode::Tag;
  friend bool operator==(const ParseFailure&, const ParseFailure&) = default;
};
VL_RECORD(ParseFailure, "Error", input, code)

// Splits at every ',' (blanks are not trimmed; empty pieces are items) and parses the items
// in order; the first item that fails ends the parse with its ParseError. An item is one of
//   "npu" N ["pe" R]    "npu:" N [":" R]    "tolvek" ["(" N ")"] "*" N
// with N a decimal number up to 255 and R a PE range: "a-b" with a < b, or a single number.
// Of three failed forms, the one that got furthest into the item names the failure (the
// last form on a tie).
base::Result<std::vector<DeviceSpec>, DeviceConfigError> parse_device_config(std::string_view text);

}  // namespace device_id
