/*
 * Turns each alternative of the error variant into its one-line text, for display() and for fmt.
 * Alternatives that wrap a typed error ask that error for its own text, the others insert the
 * string they carry, and the engine's termination prints a constant.
 */
#include "generator/generator_error.h"

#include <fmt/format.h>

#include "base/overloaded.h"

namespace generator {

VL_OUT_OF_LINE_SPECIAL_MEMBERS_DEFINE(GeneratorError)

std::string GeneratorError::display() const {
  using namespace generator_error;
  // There is no catch-all arm, so a new alternative fails to compile until it gets an arm here.
  // BackendError and BadPipelineError stay qualified because the using-directive would otherwise
  // make them ambiguous with the types of the same names in generator.
  return std::visit(
      base::Overloaded{
          [](const HfConfigErr& e) { return fmt::format("hf_config error: {}", e.error.display()); },
          [](const UnsupportedModel& e) { return fmt::format("unsupported model: {}", e.text); },
          [](const UnsupportedInput& e) { return fmt::format("unsupported input: {}", e.text); },
          [](const generator_error::BackendError& e) { return fmt::format("runtime error: {}", e.error.display()); },
          [](const BuildError& e) { return fmt::format("fail to initialize runtime: {}", e.text); },
          [](const generator_error::BadPipelineError& e) {
            return fmt::format("invalid pipeline: {}", e.error.display());
          },
          [](const DeviceError& e) { return fmt::format("device error: {}", e.text); },
          [](const PythonRuntimeError& e) { return fmt::format("python runtime error: {}", e.text); },
          [](const InternalError& e) { return fmt::format("internal error: {}", e.text); },
          [](const InvalidConfiguration& e) { return fmt::format("invalid configuration: {}", e.text); },
          [](const EngineTerminated&) { return std::string("engine terminated"); },
          [](const SchedulerInitError& e) { return fmt::format("scheduler cannot be initialized: {}", e.text); },
      },
      static_cast<const variant&>(*this));
}

fmt::appender format_display(fmt::appender out, const GeneratorError& error) {
  return fmt::format_to(out, "{}", error.display());
}

}  // namespace generator
