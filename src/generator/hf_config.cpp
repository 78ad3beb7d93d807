/*
 * Reads the few values the engine needs out of a model's JSON configuration and turns what is
 * absent or malformed into errors. Parsing produces a value that shares ownership of its document;
 * the reads then look a key up through first_present and, for numbers, check the range through
 * integer_in. Reads keep no state between calls, so their order does not matter and a bad key
 * surfaces only when it is asked for.
 */
#include "generator/hf_config.h"

#include <fmt/format.h>

#include <array>
#include <initializer_list>
#include <limits>
#include <memory>

#include "base/control_escape.h"
#include "base/event.h"

namespace generator {

namespace {

constexpr std::array<std::string_view, 6> kSupportedArchitectures = {
    "GPT2LMHeadModel",  "GPTJForCausalLM",          "GPTNeoForCausalLM",
    "LlamaForCausalLM", "BertForQuestionAnswering", "ExaoneForCausalLM",
};

base::Unexpected<GeneratorError> invalid_configuration(std::string text) {
  return base::unexpected(GeneratorError(generator_error::InvalidConfiguration{std::move(text)}));
}

// The value of the first key present, or null.
const base::json::Value* first_present(const base::json::Value& config, std::initializer_list<std::string_view> keys) {
  // A root that is not an object has no keys, so callers report it as a missing key and not as a
  // malformed configuration.
  if (!config.is_object()) return nullptr;
  for (const std::string_view key : keys) {
    if (const base::json::Value* value = config.as_object().find(key)) return value;
  }
  return nullptr;
}

// A JSON integer that fits the range [min, max], else the error naming `key`.
base::Result<std::int64_t, GeneratorError> integer_in(const base::json::Value& value, std::string_view key,
                                                      std::int64_t min, std::int64_t max) {
  const auto out_of_range = [&] {
    return invalid_configuration(fmt::format("{} is not an integer in {}..{}", key, min, max));
  };
  if (!value.is_number()) return out_of_range();
  switch (value.number_sort()) {
    case base::json::NumberSort::Unsigned:
      // Testing max alone is enough here because the callers pass a negative min. With the 32-bit
      // bounds, 3000000000 exceeds 2147483647 and gives the error, so the callers' later narrowing
      // casts lose nothing.
      if (value.as_unsigned() > static_cast<std::uint64_t>(max)) return out_of_range();
      return static_cast<std::int64_t>(value.as_unsigned());
    case base::json::NumberSort::Signed:
      if (value.as_signed() < min) return out_of_range();
      return value.as_signed();
    // A number of the float sort is refused even when its value is whole.
    case base::json::NumberSort::Float: break;
  }
  return out_of_range();
}

constexpr std::int64_t kI32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kI32Max = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kI64Min = std::numeric_limits<std::int64_t>::min();
constexpr std::int64_t kI64Max = std::numeric_limits<std::int64_t>::max();

}  // namespace

bool is_supported_architecture(std::string_view name) {
  for (const std::string_view supported : kSupportedArchitectures) {
    if (supported == name) return true;
  }
  return false;
}

std::string HfConfigError::display() const {
  if (const auto* invalid = std::get_if<hf_config_error::InvalidJson>(this)) {
    return fmt::format("invalid json format: {}", base::json::to_string(invalid->error));
  }
  return fmt::format("invalid model architectures: {}", std::get<hf_config_error::InvalidArchitectures>(*this).text);
}

base::Result<HfConfig, HfConfigError> HfConfig::parse(std::string_view text) {
  base::Result<base::json::Document, base::json::ParseError> parsed = base::json::parse(text);
  if (!parsed) return base::unexpected(HfConfigError(hf_config_error::InvalidJson{parsed.error()}));
  // The document moves to its shared home before root is taken from it, and root is taken before
  // the pointer is moved on, since a moved-from shared_ptr is null.
  auto document = std::make_shared<const base::json::Document>(std::move(*parsed));
  const base::json::Value root = document->root();
  return HfConfig(llm_common::SharedJson(std::move(document), root));
}

base::Result<void, GeneratorError> HfConfig::check_architectures() const {
  const base::json::Value* architectures = first_present(json_.value(), {"architectures"});
  if (architectures == nullptr) return invalid_configuration("architectures must exist");
  const auto invalid = [] {
    return base::unexpected(GeneratorError(generator_error::HfConfigErr{
        HfConfigError(hf_config_error::InvalidArchitectures{"architectures must be a list of strings"})}));
  };
  if (!architectures->is_array()) return invalid();
  // The whole list is checked before the first warning, so a list with a bad entry fails without
  // logging anything. An empty list passes.
  for (const base::json::Value name : architectures->as_array()) {
    if (!name.is_string()) return invalid();
  }
  for (const base::json::Value name : architectures->as_array()) {
    if (!is_supported_architecture(name.as_string())) {
      VL_WARN("velmora_generator::config", "unsupported architecture: {}", base::control_escaped(name.as_string()));
    }
  }
  return {};
}

base::Result<std::vector<std::int32_t>, GeneratorError> HfConfig::eos_token_ids() const {
  const base::json::Value* ids = first_present(json_.value(), {"eos_token_id"});
  if (ids == nullptr) return invalid_configuration("eos_token_id must exist");
  std::vector<std::int32_t> out;
  const auto add = [&](const base::json::Value& id) -> base::Result<void, GeneratorError> {
    out.push_back(static_cast<std::int32_t>(VL_TRY(integer_in(id, "eos_token_id", kI32Min, kI32Max))));
    return {};
  };
  // A lone id gives a vector of one. In a list, order and duplicates are kept, an empty list gives
  // an empty vector, and the first bad id fails the whole read.
  if (ids->is_array()) {
    for (const base::json::Value id : ids->as_array()) VL_TRY(add(id));
  } else {
    VL_TRY(add(*ids));
  }
  return out;
}

base::Result<std::int64_t, GeneratorError> HfConfig::num_hidden_layers() const {
  const base::json::Value* layers = first_present(json_.value(), {"num_hidden_layers", "n_layer", "num_layers"});
  if (layers == nullptr) return invalid_configuration("num_hidden_layers must exist");
  // The bounds are the full range of the type, so zero and negative counts pass. The error text
  // names num_hidden_layers even when the value came from n_layer or num_layers.
  return integer_in(*layers, "num_hidden_layers", kI64Min, kI64Max);
}

base::Result<std::int32_t, GeneratorError> HfConfig::max_position_embeddings() const {
  const base::json::Value* positions = first_present(json_.value(), {"max_position_embeddings", "n_positions"});
  if (positions == nullptr) return invalid_configuration("max_position_embeddings or n_positions must exist");
  return static_cast<std::int32_t>(VL_TRY(integer_in(*positions, "max_position_embeddings", kI32Min, kI32Max)));
}

}  // namespace generator
