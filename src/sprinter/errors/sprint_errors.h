// The errors of sprints: why a supertask failed (SupertaskError), one failed run
// (SprinterRunError), the failures of operations on a whole sprint (SprintError), of building
// a sprint (SprintBuildError), and, through device_parse_error.h, of reading a device from its
// text (DeviceParseError).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/report.h"
#include "sprinter/device/device.h"
#include "sprinter/diagnostics/refs.h"
#include "sprinter/diagnostics/sprint_names.h"
#include "sprinter/errors/buffer_errors.h"
#include "sprinter/errors/device_parse_error.h"

namespace sprinter {

// The payload of a caught panic when it was a text.
struct PanicError {
  std::optional<std::string> message;
};
VL_RECORD(PanicError, "PanicError", message)

namespace supertask_error {
struct BadSupertaskInputCount {
  uint64_t expected = 0;
  uint64_t actual = 0;
};
VL_RECORD(BadSupertaskInputCount, "BadSupertaskInputCount", expected, actual)

struct BadSupertaskOutputCount {
  uint64_t expected = 0;
  uint64_t actual = 0;
};
VL_RECORD(BadSupertaskOutputCount, "BadSupertaskOutputCount", expected, actual)

struct BadNonCpuDeviceForSupertaskInput {
  uint64_t input_idx = 0;
  Device expected;
  Device actual;
};
VL_RECORD(BadNonCpuDeviceForSupertaskInput, "BadNonCpuDeviceForSupertaskInput", input_idx, expected, actual)

struct BadNonCpuDeviceForSupertaskOutput {
  uint64_t output_idx = 0;
  Device expected;
  Device actual;
};
VL_RECORD(BadNonCpuDeviceForSupertaskOutput, "BadNonCpuDeviceForSupertaskOutput", output_idx, expected, actual)

struct Alloc {
  TensorRef tensor;
  AllocError error;
};
VL_TUPLE_RECORD(Alloc, "Alloc", tensor, error)

struct Copy {
  TensorRef src;
  TensorRef dest;
  CopyError cause;
};
VL_RECORD(Copy, "Copy", src, dest, cause)

struct CannotLock {
  TensorRef tensor;
  LockError error;
};
VL_TUPLE_RECORD(CannotLock, "CannotLock", tensor, error)

struct Panic {
  PanicError error;
};
VL_TUPLE_RECORD(Panic, "Panic", error)

struct Cancelled {};
VL_RECORD(Cancelled, "Cancelled")

// Any other error, printed unchanged.
struct Other {
  base::Report error;
};
VL_TUPLE_RECORD(Other, "Other", error)
}  // namespace supertask_error

// Each variant's message is written beside it in `display` (sprint_errors.cpp).
class SupertaskError
    : public std::variant<supertask_error::BadSupertaskInputCount, supertask_error::BadSupertaskOutputCount,
                          supertask_error::BadNonCpuDeviceForSupertaskInput,
                          supertask_error::BadNonCpuDeviceForSupertaskOutput, supertask_error::Alloc,
                          supertask_error::Copy, supertask_error::CannotLock, supertask_error::Panic,
                          supertask_error::Cancelled, supertask_error::Other> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const SupertaskError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
// Alloc: the allocation error and its causes; Copy: the copy error and its causes;
// CannotLock: the lock error; Other: the causes of the report; the others none.
std::vector<std::string> error_causes(const SupertaskError& error);

// One failed run: the supertask's error and the identity of the sprint it arose in, if known,
// kept for as long as the error lives. Its text and causes are those of `inner`.
struct SprinterRunError {
  SupertaskError inner;
  std::shared_ptr<const SprintIdentity> _sprint_ref;
  friend fmt::appender format_display(fmt::appender out, const SprinterRunError& error);
  // "SprinterRunError { inner: Cancelled, _sprint_ref: Some(S#3) }", or "None" without a sprint.
  friend bool debug_fmt(base::DebugWriter& writer, const SprinterRunError& error);
};
VL_RECORD(SprinterRunError, "SprinterRunError", inner, _sprint_ref)
std::vector<std::string> error_causes(const SprinterRunError& error);

namespace sprint_error {
struct FullQueue {};
VL_RECORD(FullQueue, "FullQueue")

struct BadSprintInputCount {
  uint64_t expected = 0;
  uint64_t actual = 0;
  bool actual_is_exact = true;
};
VL_RECORD(BadSprintInputCount, "BadSprintInputCount", expected, actual, actual_is_exact)

struct NoDirectRunWithEmptyInputs {};
VL_RECORD(NoDirectRunWithEmptyInputs, "NoDirectRunWithEmptyInputs")

struct SetForeignTensor {
  TensorRef tensor;
};
VL_TUPLE_RECORD(SetForeignTensor, "SetForeignTensor", tensor)

struct SetTensorWithInit {
  TensorRef tensor;
};
VL_TUPLE_RECORD(SetTensorWithInit, "SetTensorWithInit", tensor)

struct Run {
  SprinterRunError error;
};
VL_TUPLE_RECORD(Run, "Run", error)

struct SupertaskRun {
  SupertaskRef supertask;
  SprinterRunError error;
};
VL_TUPLE_RECORD(SupertaskRun, "SupertaskRun", supertask, error)
}  // namespace sprint_error

// Each variant's message is written beside it in `display` (sprint_errors.cpp).
class SprintError
    : public std::variant<sprint_error::FullQueue, sprint_error::BadSprintInputCount,
                          sprint_error::NoDirectRunWithEmptyInputs, sprint_error::SetForeignTensor,
                          sprint_error::SetTensorWithInit, sprint_error::Run, sprint_error::SupertaskRun> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const SprintError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};
// Run and SupertaskRun: the run error and its causes; the others none.
std::vector<std::string> error_causes(const SprintError& error);

// The failures of building a sprint; unit variants, variants of one tensor, and the two
// renamings, which show the names quoted.
namespace sprint_build_error {
struct CannotNameForeignTensor {};
VL_RECORD(CannotNameForeignTensor, "CannotNameForeignTensor")
struct CannotNameForeignSupertask {};
VL_RECORD(CannotNameForeignSupertask, "CannotNameForeignSupertask")

// Render as "TensorAlreadyNamed { tensor: T#1:0, old: "a", new: "b" }".
struct TensorAlreadyNamed {
  TensorRef tensor;
  std::string old;
  std::string new_name;
  friend bool debug_fmt(base::DebugWriter& writer, const TensorAlreadyNamed& error);
};
struct SupertaskAlreadyNamed {
  SupertaskRef supertask;
  std::string old;
  std::string new_name;
  friend bool debug_fmt(base::DebugWriter& writer, const SupertaskAlreadyNamed& error);
};

// The variants that carry one tensor.
#define VL_SPRINTER_TENSOR_VARIANT_(Name) \
  struct Name {                           \
    TensorRef tensor;                     \
  };                                      \
  VL_TUPLE_RECORD(Name, #Name, tensor)
VL_SPRINTER_TENSOR_VARIANT_(ForeignInputTensor)
VL_SPRINTER_TENSOR_VARIANT_(ForeignOutputTensor)
VL_SPRINTER_TENSOR_VARIANT_(ReusedInputTensor)
VL_SPRINTER_TENSOR_VARIANT_(ReusedOutputTensor)
VL_SPRINTER_TENSOR_VARIANT_(ReusedInputAndOutputTensor)
VL_SPRINTER_TENSOR_VARIANT_(OutputTensorWithoutInit)
VL_SPRINTER_TENSOR_VARIANT_(SetTensorInSprintInputs)
VL_SPRINTER_TENSOR_VARIANT_(SetTensorInSprintOutputs)
#undef VL_SPRINTER_TENSOR_VARIANT_

struct EmptySprintInputs {};
VL_RECORD(EmptySprintInputs, "EmptySprintInputs")
struct SprintInputsAlreadySet {};
VL_RECORD(SprintInputsAlreadySet, "SprintInputsAlreadySet")
struct SprintOutputsAlreadySet {};
VL_RECORD(SprintOutputsAlreadySet, "SprintOutputsAlreadySet")
struct UnusedSupertask {};
VL_RECORD(UnusedSupertask, "UnusedSupertask")
struct UnreachableOutput {};
VL_RECORD(UnreachableOutput, "UnreachableOutput")
struct CycleDetected {};
VL_RECORD(CycleDetected, "CycleDetected")
struct TooLargeGraph {};
VL_RECORD(TooLargeGraph, "TooLargeGraph")
}  // namespace sprint_build_error

// Each variant prints one fixed message (sprint_errors.cpp); none has a cause.
class SprintBuildError
    : public std::variant<sprint_build_error::CannotNameForeignTensor, sprint_build_error::CannotNameForeignSupertask,
                          sprint_build_error::TensorAlreadyNamed, sprint_build_error::SupertaskAlreadyNamed,
                          sprint_build_error::ForeignInputTensor, sprint_build_error::ForeignOutputTensor,
                          sprint_build_error::ReusedInputTensor, sprint_build_error::ReusedOutputTensor,
                          sprint_build_error::ReusedInputAndOutputTensor, sprint_build_error::OutputTensorWithoutInit,
                          sprint_build_error::EmptySprintInputs, sprint_build_error::SprintInputsAlreadySet,
                          sprint_build_error::SprintOutputsAlreadySet, sprint_build_error::SetTensorInSprintInputs,
                          sprint_build_error::SetTensorInSprintOutputs, sprint_build_error::UnusedSupertask,
                          sprint_build_error::UnreachableOutput, sprint_build_error::CycleDetected,
                          sprint_build_error::TooLargeGraph> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const SprintBuildError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

}  // namespace sprinter
