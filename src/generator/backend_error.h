// The generation backend's failures: `BackendError` while running, allocating and copying, and
// `BadPipelineError` for pipelines that cannot be built from their description. Each kind
// prints a fixed text around its payload; errors of the sprinter, the device layer and Python
// are carried by their display text, parameter files by their ParamError.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "base/debug_fwd.h"
#include "base/reflect.h"
#include "generator/param_error.h"

namespace generator {

VL_ENUM_CLASS(BackendErrorKind, uint8_t, ForwardError, LayoutError, AllocateError, CopyError, CalculateDramSizeError,
              PythonRuntimeError)

struct BackendError {
  BackendErrorKind kind = BackendErrorKind::ForwardError;
  std::string text;
  // "fail to run forward(): ...", "fail to handle tensor layout operations: ...", ...
  std::string display() const;
  // The kind with its text: ForwardError("...").
  friend bool debug_fmt(base::DebugWriter& writer, const BackendError& error);
};
VL_RECORD(BackendError, "BackendError", kind, text)

VL_ENUM_CLASS(BadPipelineKind, uint8_t, Build, Py, Device, BackingFile, BadPipelineName, BadIrGraph, MoveToDevice,
              CopyToDevice, DuplicatedTensorId, Resolve, NonExistentDeviceId, NonExistentTensorId,
              NonExistentInputTensor, UnsupportedDeviceType, InconsistentTensorDevice, InvalidTensorShape,
              NoInputSupertask, NoOutputSupertask, MultipleInputSupertasks, MultipleOutputSupertasks,
              BadSendRecvCommGroup, NonSingleSendInput, NonZeroSendOutput, NonZeroRecvInput, NonSingleRecvOutput,
              UnsupportedTensorDataType, TensorTooLarge, TensorLayoutError)

// The device-resolution failures of `Resolve`.
VL_ENUM_CLASS(ResolveError, uint8_t, NotYetImplemented, DuplicateTopologyDevice, UnknownTopologyDevice,
              MixedTopologyDeviceKinds, UnsatisfiableTopology)
std::string_view text(ResolveError error);

struct BadPipelineError {
  BadPipelineKind kind = BadPipelineKind::Build;
  // The name, device or error text the kind prints; empty for the kinds without one.
  std::string subject;
  // The second payload: the cause of MoveToDevice and CopyToDevice, the tensor name of
  // UnsupportedTensorDataType.
  std::string detail;

  static BadPipelineError backing_file(const ParamError& error);
  static BadPipelineError resolve(ResolveError error);
  // "Bad pipeline name: batch_size", "No input supertask is present", ...: the table of
  // backend_error.cpp.
  std::string display() const;
  // The kind alone where it has no payload (NoInputSupertask), with its device and cause by
  // name for MoveToDevice and CopyToDevice, else with its payloads: BadPipelineName("x").
  friend bool debug_fmt(base::DebugWriter& writer, const BadPipelineError& error);
};
VL_RECORD(BadPipelineError, "BadPipelineError", kind, subject, detail)

}  // namespace generator
