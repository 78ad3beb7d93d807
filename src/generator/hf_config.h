// The model's Hugging Face configuration: one JSON value, shared and never changed, and the
// four reads the engine makes of it. A read takes the first of its keys that is present and
// never falls back to a later one because the earlier holds a bad value.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "generator/generator_error.h"
#include "llm-common/shared_json.h"

namespace generator {

// The architectures the engine serves (their names in `architectures`), compared exactly.
bool is_supported_architecture(std::string_view name);

class HfConfig {
 public:
  explicit HfConfig(llm_common::SharedJson json) : json_(std::move(json)) {}
  // The JSON text's value, or InvalidJson.
  static base::Result<HfConfig, HfConfigError> parse(std::string_view text);

  const llm_common::SharedJson& json() const noexcept { return json_; }

  // Warns "unsupported architecture: <name>" (target velmora_generator::config) for each name
  // outside the supported set; fails only when `architectures` is absent or not a list of
  // strings.
  base::Result<void, GeneratorError> check_architectures() const;
  // `eos_token_id`: one id or a list of them, each a signed 32-bit integer.
  base::Result<std::vector<std::int32_t>, GeneratorError> eos_token_ids() const;
  // `num_hidden_layers`, else `n_layer`, else `num_layers`.
  base::Result<std::int64_t, GeneratorError> num_hidden_layers() const;
  // `max_position_embeddings`, else `n_positions`, a signed 32-bit integer.
  base::Result<std::int32_t, GeneratorError> max_position_embeddings() const;

 private:
  llm_common::SharedJson json_;
};

}  // namespace generator
