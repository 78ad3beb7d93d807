/*
 * Turns error kinds and their payloads into display text and debug output. The display texts come
 * from constant tables indexed by the enumerator's value, so the rows must follow the order of the
 * enumerators. The debug forms take the kind's name by reflection and choose by kind which
 * payloads to print and whether they go through the string's own debug form. Resolve and
 * parameter-file failures are reduced to their text when a BadPipelineError is made, so the
 * original error value is not kept.
 */
#include "generator/backend_error.h"

#include <fmt/format.h>

#include <array>

#include "base/debug.h"

namespace generator {

namespace {

// One entry per BackendErrorKind, in declaration order from ForwardError to PythonRuntimeError; a
// new kind needs its text at the same position as its enumerator.
constexpr std::array<std::string_view, kBackendErrorKindCount> kBackendErrorPrefixes = {
    "fail to run forward(): ",
    "fail to handle tensor layout operations: ",
    "fail to allocate buffers: ",
    "fail to copy buffers: ",
    "fail to calculate required temporal DRAM buffer size: ",
    "fail to interpret Python code: ",
};

// The text of a kind: before the subject, between subject and detail, after them.
struct BadPipelineText {
  BadPipelineKind kind;
  std::string_view before;
  std::string_view between;
  std::string_view after;
};

// A row with three empty texts, as for Py and Device, prints the subject alone. A text in the
// third column marks the kinds that carry a detail as well as a subject.
constexpr std::array<BadPipelineText, kBadPipelineKindCount> kBadPipelineTexts = [] {
  using K = BadPipelineKind;
  return std::array<BadPipelineText, kBadPipelineKindCount>{{
      {K::Build, "Failed to build pipeline: ", "", ""},
      {K::Py, "", "", ""},
      {K::Device, "", "", ""},
      {K::BackingFile, "Backing file error: ", "", ""},
      {K::BadPipelineName, "Bad pipeline name: ", "", ""},
      {K::BadIrGraph, "Bad IR graph: ", "", ""},
      {K::MoveToDevice, "Failed to move buffers to ", ": ", ""},
      {K::CopyToDevice, "Failed to copy buffers to ", ": ", ""},
      {K::DuplicatedTensorId, "Duplicated tensor ID ", "", ""},
      {K::Resolve, "Failed to resolve devices: ", "", ""},
      {K::NonExistentDeviceId, "Non-existent device ID ", "", ""},
      {K::NonExistentTensorId, "Non-existent tensor ID ", "", ""},
      {K::NonExistentInputTensor, "Non-existent input tensor '", "", "'"},
      {K::UnsupportedDeviceType, "Unsupported device ", "", " in the pipeline"},
      {K::InconsistentTensorDevice, "Inconsistent device for tensor ", "", ""},
      {K::InvalidTensorShape, "Invalid shape of tensor ", "", ""},
      {K::NoInputSupertask, "No input supertask is present", "", ""},
      {K::NoOutputSupertask, "No output supertask is present", "", ""},
      {K::MultipleInputSupertasks, "Multiple input supertasks are present", "", ""},
      {K::MultipleOutputSupertasks, "Multiple output supertasks are present", "", ""},
      {K::BadSendRecvCommGroup, "Bad communication group ", "", ", assumed to be send/receive"},
      {K::NonSingleSendInput, "SEND supertask ", "", " should have a single input"},
      {K::NonZeroSendOutput, "SEND supertask ", "", " should have no output"},
      {K::NonZeroRecvInput, "RECV supertask ", "", " should have no input"},
      {K::NonSingleRecvOutput, "RECV supertask ", "", " should have a single output"},
      {K::UnsupportedTensorDataType, "Unsupported data type ", " for tensor ", ""},
      {K::TensorTooLarge, "Tensor ", "", " is too large"},
      {K::TensorLayoutError, "Tensor layout error: ", "", ""},
  }};
}();
// display() picks a row by position and does not look at its kind, so this check stops the build
// when the rows and the enumerators fall out of step.
static_assert(base::reflect::in_kind_order<BadPipelineKind>(kBadPipelineTexts));

constexpr std::array<std::string_view, kResolveErrorCount> kResolveErrorTexts = {
    "Not yet implemented",
    "Duplicate device id in a `topology` constraint",
    "Unknown device id in a `topology` constraint",
    "More than one device kinds in a `topology` constraint",
    "Cannot satisfy a `topology` constraint",
};

}  // namespace

std::string BackendError::display() const {
  return fmt::format("{}{}", kBackendErrorPrefixes[static_cast<std::size_t>(kind)], text);
}

std::string_view text(ResolveError error) { return kResolveErrorTexts[static_cast<std::size_t>(error)]; }

BadPipelineError BadPipelineError::backing_file(const ParamError& error) {
  return {BadPipelineKind::BackingFile, error.display(), {}};
}

BadPipelineError BadPipelineError::resolve(ResolveError error) {
  return {BadPipelineKind::Resolve, std::string(text(error)), {}};
}

// The five pieces are joined whatever the kind, so a payload the kind does not use must be empty
// or it shows up in the text. UnsupportedTensorDataType with subject "f4" and detail "w" gives
// "Unsupported data type f4 for tensor w".
std::string BadPipelineError::display() const {
  const BadPipelineText& text = kBadPipelineTexts[static_cast<std::size_t>(kind)];
  return fmt::format("{}{}{}{}{}", text.before, subject, text.between, detail, text.after);
}

bool debug_fmt(base::DebugWriter& writer, const BackendError& error) {
  return writer.tuple(base::reflect::enumerator_name(error.kind))
      .value([&](base::DebugWriter& w) { return base::render_debug(w, error.text); })
      .finish();
}

bool debug_fmt(base::DebugWriter& writer, const BadPipelineError& error) {
  using K = BadPipelineKind;
  const std::string_view name = base::reflect::enumerator_name(error.kind);
  // The inner closure keeps a reference to the payload, which works because the strings belong to
  // error and outlive the writer calls below.
  const auto text = [](const std::string& payload) {
    return [&payload](base::DebugWriter& w) { return base::render_debug(w, payload); };
  };
  // A device or an element type prints in the debug form its holder gave it.
  const auto raw = [&](base::DebugWriter& w) { return w.write(error.subject); };
  switch (error.kind) {
    case K::NoInputSupertask:
    case K::NoOutputSupertask:
    case K::MultipleInputSupertasks:
    case K::MultipleOutputSupertasks: return writer.write(name);
    case K::MoveToDevice:
    case K::CopyToDevice: return writer.record(name).field("device", raw).field("cause", text(error.detail)).finish();
    case K::UnsupportedDeviceType: return writer.tuple(name).value(raw).finish();
    case K::UnsupportedTensorDataType: return writer.tuple(name).value(raw).value(text(error.detail)).finish();
    // The remaining kinds carry their one payload in subject; a detail set on one of them is not
    // printed in this form.
    default: return writer.tuple(name).value(text(error.subject)).finish();
  }
}

}  // namespace generator
