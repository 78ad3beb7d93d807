// The one error of the generation engine's fallible operations, as it finally reaches Python
// (a ValueError of its display text): each variant prints a fixed prefix and its payload's
// text. Lower errors are wrapped in their variant; those of layers the engine does not own are
// carried by their display text.
#pragma once

#include <fmt/core.h>

#include <string>
#include <variant>

#include "base/out_of_line.h"
#include "base/reflect.h"
#include "generator/backend_error.h"
#include "generator/hf_config_error.h"

namespace generator {

namespace generator_error {
struct HfConfigErr {
  HfConfigError error;
};
VL_TUPLE_RECORD(HfConfigErr, "HfConfigErr", error)
struct UnsupportedModel {
  std::string text;
};
VL_TUPLE_RECORD(UnsupportedModel, "UnsupportedModel", text)
struct UnsupportedInput {
  std::string text;
};
VL_TUPLE_RECORD(UnsupportedInput, "UnsupportedInput", text)
struct BackendError {
  generator::BackendError error;
};
VL_TUPLE_RECORD(BackendError, "BackendError", error)
// A sprint's build or run failure, by its display text.
struct BuildError {
  std::string text;
};
VL_TUPLE_RECORD(BuildError, "BuildError", text)
struct BadPipelineError {
  generator::BadPipelineError error;
};
VL_TUPLE_RECORD(BadPipelineError, "BadPipelineError", error)
// A failure of the device layer, by its display text.
struct DeviceError {
  std::string text;
};
VL_TUPLE_RECORD(DeviceError, "DeviceError", text)
// A Python exception, by its display text.
struct PythonRuntimeError {
  std::string text;
};
VL_TUPLE_RECORD(PythonRuntimeError, "PythonRuntimeError", text)
struct InternalError {
  std::string text;
};
VL_TUPLE_RECORD(InternalError, "InternalError", text)
struct InvalidConfiguration {
  std::string text;
};
VL_TUPLE_RECORD(InvalidConfiguration, "InvalidConfiguration", text)
struct EngineTerminated {};
VL_RECORD(EngineTerminated, "EngineTerminated")
struct SchedulerInitError {
  std::string text;
};
VL_TUPLE_RECORD(SchedulerInitError, "SchedulerInitError", text)
}  // namespace generator_error

class GeneratorError : public std::variant<generator_error::HfConfigErr, generator_error::UnsupportedModel,
                                           generator_error::UnsupportedInput, generator_error::BackendError,
                                           generator_error::BuildError, generator_error::BadPipelineError,
                                           generator_error::DeviceError, generator_error::PythonRuntimeError,
                                           generator_error::InternalError, generator_error::InvalidConfiguration,
                                           generator_error::EngineTerminated, generator_error::SchedulerInitError> {
 public:
  using variant::variant;
  VL_OUT_OF_LINE_SPECIAL_MEMBERS(GeneratorError)
  // "hf_config error: ...", "unsupported input: ...", "engine terminated", ...: the arms of
  // generator_error.cpp.
  std::string display() const;
};

fmt::appender format_display(fmt::appender out, const GeneratorError& error);

}  // namespace generator
