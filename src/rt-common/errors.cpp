#include "rt-common/errors.h"

#include "base/overloaded.h"

namespace rt_common {

fmt::appender DeviceId::display(fmt::appender out) const {
  out = fmt::format_to(out, "npu:{}:", npu);
  return std::visit(base::Overloaded{
                        [&](const core_selection::MultiCore&) { return fmt::format_to(out, "*"); },
                        [&](const core_selection::Single& s) { return fmt::format_to(out, "{}", s.core); },
                        [&](const core_selection::Fusion& f) { return fmt::format_to(out, "{}-{}", f.first, f.last); },
                    },
                    cores);
}

fmt::appender DiagnosisError::display(fmt::appender out) const {
  const DiagnosisError& error = *this;
  namespace e = diagnosis_error;
  const auto mismatch = [&](std::string_view component, const auto& v) {
    return fmt::format_to(out, "incompatible {}: {} required, but {} found", component, v.required, v.found);
  };
  return base::visit_text(
      error,
      [&](const e::CompilerNotFound&) {
        return fmt::format_to(out, "velmora-compiler not found. Please install velmora-compiler");
      },
      [&](const e::IncompatibleDriver& v) { return mismatch("driver", v); },
      [&](const e::IncompatibleFirmware& v) { return mismatch("firmware", v); },
      [&](const e::IncompatibleNalborn& v) { return mismatch("nalborn", v); },
      [&](const e::IncompatibleToolchain& v) {
        return mismatch("toolchain. (velmora-compiler version might be old)", v);
      },
      [&](const e::Io& v) { return fmt::format_to(out, "IoError: {}", v.error); },
      [&](const e::Others& v) { return fmt::format_to(out, "other fatal error: {}", v.message); });
}

fmt::appender NpuApiError::display(fmt::appender out) const {
  const NpuApiError& error = *this;
  namespace e = npu_api_error;
  return base::visit_text(
      error.kind,
      [&](const e::LibraryOpenFailed&) {
        return fmt::format_to(out, "fail to open library (device: {})", error.device);
      },
      [&](const e::DeviceOpenFailed&) {
        return fmt::format_to(out, "fail to initialize the device (device: {}, code: {})", error.device, error.cause);
      },
      [&](const e::IoFailed& v) {
        return fmt::format_to(out, "fail to IO operation ({}) (device: {}, code: {})",
                              v.operation == DramOperation::DramRead ? "DramRead" : "DramWrite", error.device,
                              error.cause);
      },
      [&](const e::ProgramBinaryFailed&) {
        return fmt::format_to(out, "fail to program the device (device: {}, code: {})", error.device, error.cause);
      },
      [&](const e::MemoryAllocFailed& v) {
        return fmt::format_to(out, "fail to allocate DRAM memory (required: {}B, device: {}, code: {})", v.required,
                              error.device, error.cause);
      },
      [&](const e::Other&) {
        return fmt::format_to(out, "unknown NPU API error (device: {}, code: {})", error.device, error.cause);
      });
}

fmt::appender RuntimeError::display(fmt::appender out) const {
  const RuntimeError& error = *this;
  namespace e = runtime_error;
  return base::visit_text(
      error, [&](const e::CompilerError& v) { return fmt::format_to(out, "Compilation error: {}", v.cause); },
      [&](const e::FailToFindDevice& v) { return fmt::format_to(out, "Fail to find device: {}", v.cause); },
      [&](const e::DeviceBusy& v) { return fmt::format_to(out, "{}{}", kDeviceBusyPrefix, v.cause); },
      [&](const e::DeviceOpenFailed& v) { return fmt::format_to(out, "Fail to open NPU device: {}", v.cause); },
      [&](const e::NoAvailableDevice&) { return fmt::format_to(out, "No available device"); },
      [&](const e::DeviceOperationFailed& v) {
        return fmt::format_to(out, "Fail to execute device operation: {}", v.cause);
      },
      [&](const e::Diagnosis& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::FatalError& v) { return fmt::format_to(out, "Fatal error: {}", v.report.message()); });
}

fmt::appender RuntimeCoreError::display(fmt::appender out) const {
  const RuntimeCoreError& error = *this;
  namespace e = core_error;
  return base::visit_text(
      error, [&](const e::SessionTerminated&) { return fmt::format_to(out, "{}", kSessionTerminatedText); },
      [&](const e::DeviceConfigParsingError& v) {
        return fmt::format_to(out, "invalid device configuration: {}", v.message);
      },
      [&](const e::RuntimeTerminated&) { return fmt::format_to(out, "{}", kRuntimeTerminatedText); },
      [&](const e::IoError& v) { return fmt::format_to(out, "fail to open {}: {}", v.path, v.cause); },
      [&](const e::RuntimeConfigParsingError& v) {
        return fmt::format_to(out, "fail to parse a runtime config: {}", v.message);
      },
      [&](const e::InvalidRuntimeConfig& v) { return fmt::format_to(out, "invalid runtime config: {}", v.message); },
      [&](const e::BadInputTensorSize&) { return fmt::format_to(out, "bad input tensor size"); },
      [&](const e::TaskRuntimeInitError& v) {
        return fmt::format_to(out, "failed to initialize the async task runtime: {}", v.error);
      },
      [&](const e::Runtime& v) { return fmt::format_to(out, "{}{}", kRuntimeErrorPrefix, v.error); },
      [&](const e::NamedTensorNotFound& v) {
        return fmt::format_to(out, "failed to find tensor with name {} in the given model", v.name);
      },
      [&](const e::ModelEmptyError&) { return fmt::format_to(out, "model number must be greater than 0"); },
      [&](const e::Diagnosis& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const e::BatchConfigParseError& v) { return fmt::format_to(out, "invalid batch config: {}", v.message); });
}

std::optional<base::IoError> error_source(const RuntimeCoreError& error) {
  if (const auto* diagnosis = std::get_if<core_error::Diagnosis>(&error)) {
    if (const auto* io = std::get_if<diagnosis_error::Io>(&diagnosis->error)) return io->error;
  }
  return std::nullopt;
}

RuntimeCoreError into_runtime_core_error(RuntimeError error) {
  if (auto* diagnosis = std::get_if<runtime_error::Diagnosis>(&error))
    return core_error::Diagnosis{std::move(diagnosis->error)};
  return core_error::Runtime{std::move(error)};
}

}  // namespace rt_common
