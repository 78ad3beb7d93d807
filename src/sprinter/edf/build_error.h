// The failures of building a sprint from an EDF graph: a refused builder operation, a failed
// device step and an NPU task the loader refuses print their payload's text; the others print
// one fixed message.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <variant>

#include "base/reflect.h"
#include "base/report.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/errors/program_errors.h"
#include "sprinter/errors/sprint_errors.h"

namespace sprinter {

namespace edf_build_error {
struct Build {
  SprintBuildError error;
};
VL_TUPLE_RECORD(Build, "Build", error)
struct Device {
  NpuError error;
};
VL_TUPLE_RECORD(Device, "Device", error)
// An NPU task of the model file that cannot be loaded as it is described (its I/O blocks, its
// binaries' sizes, its weights, its profile counts), or a setting the load needs.
struct Load {
  ProgramLoadError error;
};
VL_TUPLE_RECORD(Load, "Load", error)
// The element size a constant's bytes are not a multiple of.
struct Buffer {
  uint64_t element_size = 0;
};
VL_TUPLE_RECORD(Buffer, "Buffer", element_size)
struct InputCountMismatch {
  uint64_t expected = 0;
  uint64_t actual = 0;
};
VL_RECORD(InputCountMismatch, "InputCountMismatch", expected, actual)
struct OutputCountMismatch {
  uint64_t expected = 0;
  uint64_t actual = 0;
};
VL_RECORD(OutputCountMismatch, "OutputCountMismatch", expected, actual)
struct UnsupportedIr {
  std::string what;
};
VL_TUPLE_RECORD(UnsupportedIr, "UnsupportedIr", what)
struct UnsupportedDeviceType {};
VL_RECORD(UnsupportedDeviceType, "UnsupportedDeviceType")
struct UnsupportedTensorType {};
VL_RECORD(UnsupportedTensorType, "UnsupportedTensorType")
// A failure of the graph's own tensor records (a tensor index the graph lacks), unchanged.
struct Tensor {
  base::Report error;
};
VL_TUPLE_RECORD(Tensor, "Tensor", error)
}  // namespace edf_build_error

// Each variant's message is written beside it in `display` (build_error.cpp).
class EdfBuildError
    : public std::variant<
          edf_build_error::Build, edf_build_error::Device, edf_build_error::Load, edf_build_error::Buffer,
          edf_build_error::InputCountMismatch, edf_build_error::OutputCountMismatch, edf_build_error::UnsupportedIr,
          edf_build_error::UnsupportedDeviceType, edf_build_error::UnsupportedTensorType, edf_build_error::Tensor> {
 public:
  using variant::variant;
  friend fmt::appender format_display(fmt::appender out, const EdfBuildError& error) { return error.display(out); }
  fmt::appender display(fmt::appender out) const;
};

}  // namespace sprinter
