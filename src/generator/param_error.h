// The failures of parameter loading, also those of opening a parameter file.
#pragma once

#include <string>
#include <variant>

#include "base/reflect.h"

namespace generator {

namespace param_error {
// The operating system's message.
struct Io {
  std::string text;
};
VL_TUPLE_RECORD(Io, "Io", text)
// A failed allocation or copy of the destination buffer, by its display text.
struct Clone {
  std::string text;
};
VL_TUPLE_RECORD(Clone, "Clone", text)
// What is wrong with a safetensors file: its header, or a range outside the file.
struct BadSafeTensorParam {
  std::string text;
};
VL_TUPLE_RECORD(BadSafeTensorParam, "BadSafeTensorParam", text)
struct ParamNotFound {
  std::string name;
};
VL_TUPLE_RECORD(ParamNotFound, "ParamNotFound", name)
struct ParamTypeMismatch {};
VL_RECORD(ParamTypeMismatch, "ParamTypeMismatch")
struct ParamShapeMismatch {};
VL_RECORD(ParamShapeMismatch, "ParamShapeMismatch")
}  // namespace param_error

class ParamError
    : public std::variant<param_error::Io, param_error::Clone, param_error::BadSafeTensorParam,
                          param_error::ParamNotFound, param_error::ParamTypeMismatch, param_error::ParamShapeMismatch> {
 public:
  using variant::variant;
  // "Bad safetensor parameter file: ...", "No tensor of the name w found in parameters", ...
  std::string display() const;
};

}  // namespace generator
