// The small texts from outside, the first byte choosing the reader: the compiler's version
// text and the toolchain requirement (compiler/version.h), a device name (DeviceId::parse),
// the device list of the environment (parse_device_config), the log filter of the environment
// (telemetry's LogFilter::parse) and the device runtime's settings (its level, level filter
// and notifier capacity texts). No crash, no undefined behaviour;
// a device name read back from its display text names the same device, and the version order
// is a total order that puts a version level with itself.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "compiler/version.h"
#include "device-id/chip_kind.h"
#include "device-id/device_config.h"
#include "device-id/device_id.h"
#include "device-runtime/config.h"
#include "telemetry/log_output.h"

namespace {

void check(bool holds, const char* what) {
  if (holds) return;
  fmt::print(stderr, "{}\n", what);
  __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (data[0] % 6) {
    case 0: {
      auto version = compiler::SemVersion::parse(text);
      if (!version) break;
      check(compiler::compare_versions(*version, *version) == 0, "a version is not level with itself");
      if (auto requirement = compiler::VersionRequirement::parse(compiler::kToolchainRequirement)) {
        (void)requirement->matches(*version);
      }
      break;
    }
    case 1: {
      auto requirement = compiler::VersionRequirement::parse(text);
      if (!requirement) break;
      for (auto known : {"0.11.0-dev", "0.11.0", "1.0.0-rc.1", "0.0.0"}) {
        (void)requirement->matches(*compiler::SemVersion::parse(known));
      }
      break;
    }
    case 2: {
      (void)device_id::chip_kind_from_word(text);
      auto id = device_id::DeviceId::parse(text);
      if (!id) break;
      auto again = device_id::DeviceId::parse(id->to_name());
      check(again && *again == *id, "a device's name does not read back as the device");
      break;
    }
    case 3: {
      auto specs = device_id::parse_device_config(text);
      if (!specs) (void)fmt::format("{}", specs.error());
      break;
    }
    case 4: (void)telemetry::LogFilter::parse(text); break;
    case 5:
      (void)device_runtime::config::parse_log_level(text);
      (void)device_runtime::config::parse_level_filter(text);
      (void)device_runtime::config::parse_notifier_capacity(text);
      break;
  }
  return 0;
}
