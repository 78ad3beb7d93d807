// The mock backend's configuration, a JSON document named by MOCK_ENGINE_META_PATH: the model
// whose cost model paces the runs (none: unpaced), the beam width of decode rows, the DMA
// throughput handed to the cost model, the end-of-sequence token, how long each sample runs
// before that token comes, and optionally a toy model whose weights make the mock compute
// checkable logits from the tokens it was fed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_field_rules.h"
#include "base/reflect.h"
#include "base/result.h"
#include "generator/generator_error.h"

namespace generator {

VL_ENUM_CLASS(MockModelType, uint8_t, Gptj, Bert, Llama2_70b, Llama3_1_8b, Llama3_1_70b, Exaone3_8b)

GeneratorError invalid_configuration(std::string text);

// The token of every one-hot logits row before a sample's end.
inline constexpr std::uint64_t kMockFillerToken = 42;

// The name the cost model knows the model by: "gptj", "bert", "llama", ...
std::string_view cost_model_name(MockModelType type);

namespace token_strategy {
struct Infinite {
  friend bool operator==(const Infinite&, const Infinite&) = default;
};
VL_RECORD(Infinite, "Infinite")
struct Fixed {
  std::uint64_t length = 0;
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
VL_TUPLE_RECORD(Fixed, "Fixed", length)
// The target of sample id s is element s.
struct SidToTokenLength {
  std::vector<std::uint64_t> lengths;
  friend bool operator==(const SidToTokenLength&, const SidToTokenLength&) = default;
};
VL_TUPLE_RECORD(SidToTokenLength, "SidToTokenLength", lengths)
// Both ends included.
struct Uniform {
  std::uint64_t low = 0;
  std::uint64_t high = 0;
  friend bool operator==(const Uniform&, const Uniform&) = default;
};
VL_TUPLE_RECORD(Uniform, "Uniform", low, high)
struct Gaussian {
  double mean = 0;
  double std_dev = 0;
  friend bool operator==(const Gaussian&, const Gaussian&) = default;
};
VL_TUPLE_RECORD(Gaussian, "Gaussian", mean, std_dev)
}  // namespace token_strategy

using TokenGeneratingStrategy =
    std::variant<token_strategy::Infinite, token_strategy::Fixed, token_strategy::SidToTokenLength,
                 token_strategy::Uniform, token_strategy::Gaussian>;

// The decode runs after which a sample's rows get the end-of-sequence token: drawn with the
// calling thread's generator for Uniform and Gaussian (rounded half away from zero, at least
// 1). A Panic for a sample id that SidToTokenLength has no length for.
std::uint64_t target_length(const TokenGeneratingStrategy& strategy, std::uint64_t sample_id);

// The toy model: logits rows from the weights W (f32, [R, P, V]) of a safetensors file,
// chosen by a hash of the tokens a row sees and its position; its KV store holds num_blocks x
// block_size token slots.
struct ToyModelConfig {
  std::string weights;
  std::uint64_t block_size = 1;
  // (model name, weights file): the pipelines whose name starts with that model name (a draft
  // model's "draft-kv0-b1-attn16" for "draft") read that file instead of `weights`.
  std::vector<std::pair<std::string, std::string>> model_weights;
  friend bool operator==(const ToyModelConfig&, const ToyModelConfig&) = default;
};
VL_RECORD(ToyModelConfig, "ToyModelConfig", weights, block_size, model_weights)
VL_JSON_FIELD_RULES(ToyModelConfig, base::json::defaulted("block_size"), base::json::defaulted("model_weights"))

// The weights file of the pipelines of `model_name`.
const std::string& toy_weights_of(const ToyModelConfig& config, std::string_view model_name);

struct MockEngineMeta {
  std::optional<MockModelType> model_type;
  std::uint64_t beam_width = 1;
  std::uint64_t dma_throughput_per_pe = 163;
  std::uint64_t eos_token_id = 42;
  TokenGeneratingStrategy token_generating_strategy = token_strategy::Infinite{};
  std::optional<ToyModelConfig> toy_model;
  friend bool operator==(const MockEngineMeta&, const MockEngineMeta&) = default;
};
VL_RECORD(MockEngineMeta, "MockEngineMeta", model_type, beam_width, dma_throughput_per_pe, eos_token_id,
          token_generating_strategy, toy_model)
VL_JSON_FIELD_RULES(MockEngineMeta, base::json::defaulted("model_type"), base::json::defaulted("toy_model"))

inline constexpr std::string_view kMockEngineMetaPath = "MOCK_ENGINE_META_PATH";

// The document's record, an object of the fields (a key given twice is refused) or an array of
// them in declaration order; InvalidConfiguration naming what is wrong with it. A tagged object
// (a model type, a strategy) holds exactly one key; Infinite and the model types take null, and
// Uniform and Gaussian exactly two values. An unknown model type is refused with its name and the
// six names: "unknown enum variant `gptj`, expected one of `Gptj`, `Bert`, ...".
base::Result<MockEngineMeta, GeneratorError> parse_mock_engine_meta(std::string_view text);

// The file MOCK_ENGINE_META_PATH names, or the defaults with the WARN "MOCK_ENGINE_META_PATH is
// not set. Using default mock engine metadata" when it is not set or is no UTF-8 text. A file
// that cannot be read is InvalidConfiguration.
base::Result<MockEngineMeta, GeneratorError> read_mock_engine_meta();

// "MockEngineMeta { model_type: Some(Gptj), beam_width: 1, dma_throughput_per_pe: 163,
// eos_token_id: 42, token_generating_strategy: Infinite }", the toy model after the strategy when
// there is one.
std::string debug_text(const MockEngineMeta& meta);

}  // namespace generator
