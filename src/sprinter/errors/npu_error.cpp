#include "sprinter/errors/npu_error.h"

#include "base/debug.h"
#include "base/overloaded.h"

namespace sprinter {

NpuError NpuError::runtime(device_runtime::DeviceError error) {
  return npu_error::DeviceRuntime{std::make_shared<const device_runtime::DeviceError>(std::move(error))};
}

fmt::appender NpuError::display(fmt::appender out) const {
  const NpuError& error = *this;
  namespace e = npu_error;
  return base::visit_text(
      error,
      [&](const e::NotNpuDevice& v) {
        if (!v.device) return fmt::format_to(out, "Not an NPU device");
        return fmt::format_to(out, "`{}` is not an NPU device", *v.device);
      },
      [&](const e::CoresInUse& v) {
        return fmt::format_to(out, "One or more cores in `{}` are already in use, possibly fused", v.device);
      },
      [&](const e::UnsupportedCoreRange& v) {
        return fmt::format_to(out, "Device {} doesn't support the core range {:?}", v.device_idx,
                              base::dbg(v.core_range));
      },
      [&](const e::InvalidDeviceEnv& v) {
        return fmt::format_to(out, "Invalid device name in VELMORA_DEVICES or NPU_DEVNAME: {}", v.name);
      },
      [&](const e::FailedToCompile& v) { return fmt::format_to(out, "Failed to compile: {}", v.report); },
      [&](const e::OverlappingPeers& v) {
        return fmt::format_to(out, "Devices `{}` and `{}` are overlapping and thus cannot be peered", v.first,
                              v.second);
      },
      [&](const e::RunWithoutMemoryUnification& v) {
        return fmt::format_to(out,
                              "A program prepared in `{}` cannot directly run `{}` (should have been memory-unified)",
                              v.prep, v.run);
      },
      [&](const e::OutOfMemory&) { return fmt::format_to(out, "Out of memory"); },
      [&](const e::Device& v) { return fmt::format_to(out, "{}", *v.error); },
      [&](const e::DeviceRuntime& v) { return fmt::format_to(out, "{}", *v.error); },
      [&](const e::DeviceId& v) { return fmt::format_to(out, "{}", v.error); });
}

std::vector<std::string> error_causes(const NpuError& error) {
  if (const auto* oom = std::get_if<npu_error::OutOfMemory>(&error)) return {fmt::format("{}", oom->error)};
  if (const auto* runtime = std::get_if<npu_error::DeviceRuntime>(&error)) {
    return device_runtime::error_causes(*runtime->error);
  }
  return {};
}

}  // namespace sprinter
