// The messages exchanged with the compiler executable and their protobuf wire codec: the
// request the bridge writes and the replies it reads. Written by hand for exactly these
// messages, so that the runtime carries no protobuf library.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/reflect.h"
#include "base/result.h"

namespace compiler {

// A oneof of two empty messages and a text: which member is set (0 none, 1 to 3), and the
// third member's text.
struct OneofChoice {
  int member = 0;
  std::string text;  // the third member's text
  friend bool operator==(const OneofChoice&, const OneofChoice&) = default;
};

struct CompileOptions {
  std::optional<std::string> target_ir;
  std::optional<std::string> text_option_2;
  std::optional<std::string> text_option_3;
  std::optional<int64_t> integer_option_4;
  std::optional<bool> flag_option_5;
  std::optional<bool> flag_option_6;
  std::optional<std::string> target_npu;
  std::optional<bool> flag_option_8;
  std::optional<int64_t> integer_option_9;
  std::optional<int64_t> integer_option_10;
  std::optional<int64_t> integer_option_11;
  std::optional<bool> flag_option_12;
  std::optional<bool> flag_option_13;
  std::optional<std::string> text_option_14;
  std::optional<bool> flag_option_15;
  OneofChoice choice_a;  // fields 16, 17, 18
  OneofChoice choice_b;  // fields 19, 20, 21
  std::optional<std::string> text_option_22;
  std::optional<std::string> text_option_23;
  friend bool operator==(const CompileOptions&, const CompileOptions&) = default;
};

struct CompileRequest {
  std::optional<CompileOptions> options;
  std::optional<std::string> config_yaml;
  std::optional<std::string> request_text_3;
  std::vector<std::string> models;  // binary contents
  std::optional<bool> request_flag_5;
  std::optional<std::string> request_text_6;
  std::optional<std::string> request_text_7;
};

struct GetVersionRequest {};

struct BridgeRequest {
  std::variant<std::monostate, GetVersionRequest, CompileRequest> request;
};

struct GetVersionResponse {
  std::string version;
  std::string git_revision;
  std::string build_time;
  friend bool operator==(const GetVersionResponse&, const GetVersionResponse&) = default;
  // "0.11.0-dev (rev: c5be5877b built_at: T)".
  friend fmt::appender format_display(fmt::appender out, const GetVersionResponse& response);
};
VL_RECORD(GetVersionResponse, "GetVersionResponse", version, git_revision, build_time)

struct CompilerOutput {
  std::string output;
  int32_t number_of_models = 0;
  std::vector<uint32_t> inputs;
  std::vector<uint32_t> outputs;
  std::string compile_summary;
  std::optional<std::string> graph_metadata;
  friend bool operator==(const CompilerOutput&, const CompilerOutput&) = default;
};

// The error code as it arrived: its low 32 bits, not yet checked against the known codes.
struct CompileErrorValue {
  uint32_t code = 0;
  friend bool operator==(const CompileErrorValue&, const CompileErrorValue&) = default;
};

struct CompileResponse {
  std::variant<std::monostate, CompileErrorValue, CompilerOutput> result;
  friend bool operator==(const CompileResponse&, const CompileResponse&) = default;
};

// A reply that does not decode: the description of what was wrong and the path of messages
// and fields it occurred in, innermost first.
struct DecodeError {
  std::string description;
  std::vector<std::string> path;  // "CompilerOutput.inputs"
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
  // "failed to decode Protobuf message: CompilerOutput.inputs: CompileResponse.result: ...".
  friend fmt::appender format_display(fmt::appender out, const DecodeError& error);
};
VL_RECORD(DecodeError, "DecodeError", description, path)

std::vector<uint8_t> encode_bridge_request(const BridgeRequest& request);
base::Result<GetVersionResponse, DecodeError> decode_get_version_response(std::string_view bytes);
base::Result<CompileResponse, DecodeError> decode_compile_response(std::string_view bytes);

}  // namespace compiler
