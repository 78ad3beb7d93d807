#include "sprinter/errors/sprint_errors.h"

#include <functional>
#include <optional>

#include "base/debug.h"
#include "base/overloaded.h"

namespace sprinter {

namespace {

// A cause and the causes below it, outermost first.
template <class E>
std::vector<std::string> with_causes(const E& error) {
  std::vector<std::string> chain{fmt::format("{}", error)};
  for (std::string& cause : error_causes(error)) chain.push_back(std::move(cause));
  return chain;
}

template <class Ref>
bool renaming_debug(base::DebugWriter& writer, std::string_view name, std::string_view ref_field, const Ref& ref,
                    const std::string& old, const std::string& new_name) {
  return writer.record(name)
      .field(ref_field, [&](base::DebugWriter& w) { return base::render_debug(w, ref); })
      .field("old", [&](base::DebugWriter& w) { return base::render_debug(w, old); })
      .field("new", [&](base::DebugWriter& w) { return base::render_debug(w, new_name); })
      .finish();
}

}  // namespace

fmt::appender SupertaskError::display(fmt::appender out) const {
  const SupertaskError& error = *this;
  namespace e = supertask_error;
  return base::visit_text(
      error,
      [&](const e::BadSupertaskInputCount& v) {
        return fmt::format_to(out, "An incorrect number of input arguments is given for supertask: expected {}, got {}",
                              v.expected, v.actual);
      },
      [&](const e::BadSupertaskOutputCount& v) {
        return fmt::format_to(out,
                              "An incorrect number of output arguments is given for supertask: expected {}, got {}",
                              v.expected, v.actual);
      },
      [&](const e::BadNonCpuDeviceForSupertaskInput& v) {
        return fmt::format_to(out, "Input #{} should be allocated to `{}` or CPU, got `{}`", v.input_idx, v.expected,
                              v.actual);
      },
      [&](const e::BadNonCpuDeviceForSupertaskOutput& v) {
        return fmt::format_to(out, "Output #{} should be allocated to `{}` or CPU, got `{}`", v.output_idx, v.expected,
                              v.actual);
      },
      [&](const e::Alloc& v) { return fmt::format_to(out, "Failed to allocate {}: {}", v.tensor, v.error); },
      [&](const e::Copy& v) { return fmt::format_to(out, "Failed to copy {} to {}: {}", v.src, v.dest, v.cause); },
      [&](const e::CannotLock& v) {
        return fmt::format_to(out,
                              "Cannot acquire locks for {} (maybe `TensorInit` requirements have been violated): {}",
                              v.tensor, v.error);
      },
      [&](const e::Panic& v) {
        if (!v.error.message) return fmt::format_to(out, "Supertask panicked with custom payload");
        return fmt::format_to(out, "Supertask panicked: {}", *v.error.message);
      },
      [&](const e::Cancelled&) { return fmt::format_to(out, "Computation was cancelled"); },
      [&](const e::Other& v) { return fmt::format_to(out, "{}", v.error); });
}

std::vector<std::string> error_causes(const SupertaskError& error) {
  if (const auto* alloc = std::get_if<supertask_error::Alloc>(&error)) return with_causes(alloc->error);
  if (const auto* copy = std::get_if<supertask_error::Copy>(&error)) return with_causes(copy->cause);
  if (const auto* lock = std::get_if<supertask_error::CannotLock>(&error)) return {fmt::format("{}", lock->error)};
  if (const auto* other = std::get_if<supertask_error::Other>(&error)) return other->error.causes();
  return {};
}

fmt::appender format_display(fmt::appender out, const SprinterRunError& error) {
  return fmt::format_to(out, "{}", error.inner);
}

std::vector<std::string> error_causes(const SprinterRunError& error) { return error_causes(error.inner); }

bool debug_fmt(base::DebugWriter& writer, const SprinterRunError& error) {
  std::optional<std::reference_wrapper<const SprintIdentity>> sprint;
  if (error._sprint_ref) sprint = std::cref(*error._sprint_ref);
  return writer.record("SprinterRunError")
      .field("inner", [&](base::DebugWriter& w) { return base::render_debug(w, error.inner); })
      .field("_sprint_ref", [&](base::DebugWriter& w) { return base::render_debug(w, sprint); })
      .finish();
}

fmt::appender SprintError::display(fmt::appender out) const {
  const SprintError& error = *this;
  namespace e = sprint_error;
  return base::visit_text(
      error, [&](const e::FullQueue&) { return fmt::format_to(out, "Queue is full"); },
      [&](const e::BadSprintInputCount& v) {
        return fmt::format_to(out, "An incorrect number of input tensors is given for sprinter: expected {}, got {}{}",
                              v.expected, v.actual, v.actual_is_exact ? "" : " or more");
      },
      [&](const e::NoDirectRunWithEmptyInputs&) {
        return fmt::format_to(out, "This sprint has no inputs and cannot be directly run");
      },
      [&](const e::SetForeignTensor& v) {
        return fmt::format_to(out, "{} is foreign to the sprint and cannot be set", v.tensor.long_text(true));
      },
      [&](const e::SetTensorWithInit& v) {
        return fmt::format_to(out, "{} has its own initializer and cannot be set", v.tensor.long_text(true));
      },
      [&](const e::Run& v) { return fmt::format_to(out, "Error during run: {}", v.error); },
      [&](const e::SupertaskRun& v) { return fmt::format_to(out, "Error in {}: {}", v.supertask, v.error); });
}

std::vector<std::string> error_causes(const SprintError& error) {
  if (const auto* run = std::get_if<sprint_error::Run>(&error)) return with_causes(run->error);
  if (const auto* run = std::get_if<sprint_error::SupertaskRun>(&error)) return with_causes(run->error);
  return {};
}

namespace sprint_build_error {

bool debug_fmt(base::DebugWriter& writer, const TensorAlreadyNamed& error) {
  return renaming_debug(writer, "TensorAlreadyNamed", "tensor", error.tensor, error.old, error.new_name);
}

bool debug_fmt(base::DebugWriter& writer, const SupertaskAlreadyNamed& error) {
  return renaming_debug(writer, "SupertaskAlreadyNamed", "supertask", error.supertask, error.old, error.new_name);
}

}  // namespace sprint_build_error

fmt::appender SprintBuildError::display(fmt::appender out) const {
  const SprintBuildError& error = *this;
  namespace e = sprint_build_error;
  const auto fixed = [&](std::string_view text) { return fmt::format_to(out, "{}", text); };
  return base::visit_text(
      error, [&](const e::CannotNameForeignTensor&) { return fixed("Cannot name a foreign tensor"); },
      [&](const e::CannotNameForeignSupertask&) { return fixed("Cannot name a foreign supertask"); },
      [&](const e::TensorAlreadyNamed& v) {
        return fmt::format_to(out, "Tensor {:?} has been already named: old {:?}, new {:?}", base::dbg(v.tensor),
                              base::dbg(v.old), base::dbg(v.new_name));
      },
      [&](const e::SupertaskAlreadyNamed& v) {
        return fmt::format_to(out, "Supertask {:?} has been already named: old {:?}, new {:?}", base::dbg(v.supertask),
                              base::dbg(v.old), base::dbg(v.new_name));
      },
      [&](const e::ForeignInputTensor& v) {
        return fmt::format_to(out, "Input {} is foreign to the sprint", v.tensor);
      },
      [&](const e::ForeignOutputTensor& v) {
        return fmt::format_to(out, "Output {} is foreign to the sprint", v.tensor);
      },
      [&](const e::ReusedInputTensor& v) { return fmt::format_to(out, "Input {} is already used", v.tensor); },
      [&](const e::ReusedOutputTensor& v) { return fmt::format_to(out, "Output {} is already used", v.tensor); },
      [&](const e::ReusedInputAndOutputTensor& v) {
        return fmt::format_to(out, "Same {} is used for both input and output", v.tensor);
      },
      [&](const e::OutputTensorWithoutInit& v) {
        return fmt::format_to(out, "Output {} has no initializer and can't be automatically initialized", v.tensor);
      },
      [&](const e::EmptySprintInputs&) { return fixed("Sprint inputs cannot be empty if explicitly given"); },
      [&](const e::SprintInputsAlreadySet&) { return fixed("Sprint inputs are already set"); },
      [&](const e::SprintOutputsAlreadySet&) { return fixed("Sprint outputs are already set"); },
      [&](const e::SetTensorInSprintInputs& v) {
        return fmt::format_to(out, "A set {} cannot be used as a sprint input", v.tensor);
      },
      [&](const e::SetTensorInSprintOutputs& v) {
        return fmt::format_to(out, "A set {} cannot be used as a sprint output", v.tensor);
      },
      [&](const e::UnusedSupertask&) {
        return fixed("Sprint contains some unused supertasks, which are disallowed by default");
      },
      [&](const e::UnreachableOutput&) {
        return fixed("Sprint contains some unreachable outputs, which are disallowed by default");
      },
      [&](const e::CycleDetected&) { return fixed("Cycle detected in the sprint"); },
      [&](const e::TooLargeGraph&) { return fixed("Graph is too large"); });
}

}  // namespace sprinter
