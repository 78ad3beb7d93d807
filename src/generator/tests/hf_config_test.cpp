/*
 * Feeds small JSON texts to the model configuration reader and checks what each typed read returns
 * or how it fails. Parsing and reading are separate steps: a text can parse and still lack a key
 * or hold a value of the wrong type, which shows only when that key is read.
 */
#include <gtest/gtest.h>

#include "base/testing/target_messages.h"
#include "generator/hf_config.h"

namespace generator {
namespace {

HfConfig config(std::string_view text) {
  auto parsed = HfConfig::parse(text);
  // ADD_FAILURE records the failure and continues, as a fatal assertion cannot be used in a
  // function that returns a value; the empty object then stands in for the result.
  if (!parsed) ADD_FAILURE() << parsed.error().display();
  return parsed ? std::move(*parsed) : std::move(*HfConfig::parse("{}"));
}

template <class T>
std::string failure(const base::Result<T, GeneratorError>& result) {
  return result ? "ok" : result.error().display();
}

TEST(HfConfigReads, EosTokenIds) {
  EXPECT_EQ(*config(R"({"eos_token_id": 2})").eos_token_ids(), std::vector<std::int32_t>{2});
  EXPECT_EQ(*config(R"({"eos_token_id": [2, 3]})").eos_token_ids(), (std::vector<std::int32_t>{2, 3}));
  // An empty list is a valid answer, distinct from a missing key, which is an error.
  EXPECT_TRUE(config(R"({"eos_token_id": []})").eos_token_ids()->empty());
  // 2147483648 is one above the largest 32-bit signed integer, so it is refused rather than
  // wrapped to a negative id.
  EXPECT_EQ(failure(config(R"({"eos_token_id": 2147483648})").eos_token_ids()),
            "invalid configuration: eos_token_id is not an integer in -2147483648..2147483647");
  EXPECT_NE(failure(config(R"({"eos_token_id": 2.0})").eos_token_ids()), "ok");
  EXPECT_EQ(failure(config("{}").eos_token_ids()), "invalid configuration: eos_token_id must exist");
}

TEST(HfConfigReads, LayersAndPositionsTakeTheFirstKeyPresent) {
  // Priority follows the reader's key order, not the order in the text: num_hidden_layers wins
  // although it comes second.
  EXPECT_EQ(*config(R"({"n_layer": 28, "num_hidden_layers": 32})").num_hidden_layers(), 32);
  EXPECT_EQ(*config(R"({"n_layer": 28})").num_hidden_layers(), 28);
  EXPECT_EQ(*config(R"({"num_layers": 40})").num_hidden_layers(), 40);
  // A null counts as present, so the read fails instead of falling back to n_layer.
  EXPECT_NE(failure(config(R"({"num_hidden_layers": null, "n_layer": 28})").num_hidden_layers()), "ok");
  EXPECT_EQ(failure(config("{}").num_hidden_layers()), "invalid configuration: num_hidden_layers must exist");
  EXPECT_EQ(*config(R"({"n_positions": 2048})").max_position_embeddings(), 2048);
  EXPECT_NE(failure(config(R"({"max_position_embeddings": 2147483648})").max_position_embeddings()), "ok");
  // A top-level array parses, and its reads report the key as missing.
  EXPECT_EQ(failure(config("[]").max_position_embeddings()),
            "invalid configuration: max_position_embeddings or n_positions must exist");
}

TEST(HfConfigReads, ArchitecturesAreCheckedNotRefused) {
  EXPECT_EQ(failure(config(R"({"architectures": ["LlamaForCausalLM", "llamaforcausallm"]})").check_architectures()),
            "ok");
  EXPECT_EQ(failure(config("{}").check_architectures()), "invalid configuration: architectures must exist");
  EXPECT_EQ(failure(config(R"({"architectures": [1]})").check_architectures()),
            "hf_config error: invalid model architectures: architectures must be a list of strings");
  {
    // A name from the model's file is logged with its control characters escaped.
    const base::testing::TargetMessages warnings("velmora_generator::config");
    // The JSON parser turns these escapes into a real newline and escape character, which logging
    // must escape again. The braces and %s must come out literally, not as format directives.
    EXPECT_EQ(failure(config(R"({"architectures": ["Odd\n WARN forged\u001b[2J", "{} %s"]})").check_architectures()),
              "ok");
    EXPECT_EQ(warnings.messages(), (std::vector<std::string>{"WARN unsupported architecture: Odd\\n WARN forged\\u{1b}[2J",
                                                             "WARN unsupported architecture: {} %s"}));
  }
  EXPECT_TRUE(is_supported_architecture("ExaoneForCausalLM"));
  EXPECT_FALSE(is_supported_architecture("LlamaForCausalLM_indices"));
  const auto invalid = HfConfig::parse("[1,]");
  ASSERT_FALSE(invalid);
  // Columns count from 1, and column 4 is the closing bracket after the comma.
  EXPECT_EQ(invalid.error().display(), "invalid json format: trailing comma at line 1 column 4");
}

}  // namespace
}  // namespace generator
