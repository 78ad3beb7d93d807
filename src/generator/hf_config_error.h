// The failures of the model's Hugging Face configuration: text that is not JSON, and an
// `architectures` entry that cannot be read.
#pragma once

#include <string>
#include <variant>

#include "base/json_parse.h"
#include "base/reflect.h"

namespace generator {

namespace hf_config_error {
struct InvalidJson {
  base::json::ParseError error;
};
VL_TUPLE_RECORD(InvalidJson, "InvalidJson", error)
struct InvalidArchitectures {
  std::string text;
};
VL_TUPLE_RECORD(InvalidArchitectures, "InvalidArchitectures", text)
}  // namespace hf_config_error

class HfConfigError : public std::variant<hf_config_error::InvalidJson, hf_config_error::InvalidArchitectures> {
 public:
  using variant::variant;
  // "invalid json format: <parse error>", "invalid model architectures: <text>".
  std::string display() const;
};

}  // namespace generator
