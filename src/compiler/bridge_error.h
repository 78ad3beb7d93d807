// CompilerBridgeError: every failure of a conversation with the compiler executable, and the
// compile error codes that the compiler reports.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/io_error.h"
#include "base/reflect.h"
#include "compiler/bridge_proto.h"

namespace compiler {

enum class CompileErrorCode : uint8_t {
  OtherError,
  CompilationError,
  FileIoError,
  ConfigurationMismatch,
  InvalidFormat,
  InvalidModel,
  InvalidNpuId,
  OutOfDram,
  OutOfSram,
  OutOfInstructionMemory,
  TfliteToDfgFailed,
  BadUserCommand,
  InvalidConfiguration,
  EmptyInputFile,
  ModelMergeFailure,
  OutOfVectorRegisterFile,
  OutOfTensorRegisterFile,
  InvalidGraphMetadata,
};
VL_ENUM(CompileErrorCode, OtherError, CompilationError, FileIoError, ConfigurationMismatch, InvalidFormat, InvalidModel,
        InvalidNpuId, OutOfDram, OutOfSram, OutOfInstructionMemory, TfliteToDfgFailed, BadUserCommand,
        InvalidConfiguration, EmptyInputFile, ModelMergeFailure, OutOfVectorRegisterFile, OutOfTensorRegisterFile,
        InvalidGraphMetadata)

// The code's text, from the table of codes in bridge_error.cpp.
std::string_view compile_error_code_text(CompileErrorCode code);
// The code of a wire value, or nothing above the last code.
std::optional<CompileErrorCode> compile_error_code_from_wire(uint32_t value);

namespace bridge_error {

struct CompilerNotFound {};
VL_RECORD(CompilerNotFound, "CompilerNotFound")

struct CompileFailed {
  CompileErrorCode code;
};
VL_TUPLE_RECORD(CompileFailed, "CompileFailed", code)

struct NonUtf8Config {};
VL_RECORD(NonUtf8Config, "NonUtf8Config")

struct Io {
  base::IoError error;
};
VL_TUPLE_RECORD(Io, "Io", error)

struct YamlConfig {
  std::string message;  // the YAML writer's error
};
VL_TUPLE_RECORD(YamlConfig, "YamlConfig", message)

struct ResponseDecode {
  DecodeError error;
};
VL_TUPLE_RECORD(ResponseDecode, "ResponseDecode", error)

struct IncompatibleCompiler {
  std::string required;  // "0.11.0-dev#c5be5877b"
  std::string found;
};
VL_RECORD(IncompatibleCompiler, "IncompatibleCompiler", required, found)

struct BadResponse {};
VL_RECORD(BadResponse, "BadResponse")

// Refusals that have no variant of their own: a reply that names an unknown error code, a
// version text that is not a version, a compiled IR that does not read from a compiler of
// the required version. They print their text.
struct Refused {
  std::string message;
};
VL_TUPLE_RECORD(Refused, "Refused", message)

}  // namespace bridge_error

// Each variant's message is written beside it in `format_display` (bridge_error.cpp).
class CompilerBridgeError
    : public std::variant<bridge_error::CompilerNotFound, bridge_error::CompileFailed, bridge_error::NonUtf8Config,
                          bridge_error::Io, bridge_error::YamlConfig, bridge_error::ResponseDecode,
                          bridge_error::IncompatibleCompiler, bridge_error::BadResponse, bridge_error::Refused> {
 public:
  using variant::variant;
  // An I/O error of the kind not-found becomes CompilerNotFound (the error is dropped); any
  // other becomes Io.
  static CompilerBridgeError from_io(base::IoError error);

  friend fmt::appender format_display(fmt::appender out, const CompilerBridgeError& error);
};

// The texts of the errors below this one, outermost first: Io gives the chain of the I/O error
// (none), ResponseDecode its decode error, YamlConfig the YAML error.
std::vector<std::string> error_causes(const CompilerBridgeError& error);

}  // namespace compiler
