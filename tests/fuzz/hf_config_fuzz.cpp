// The generation engine's reads of a model's Hugging Face configuration (HfConfig: the JSON
// text, then the architectures, end-of-sequence ids, layer count and position count) over any
// text: no crash, no undefined behaviour, an error for what they refuse.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "generator/hf_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto config = generator::HfConfig::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!config) {
    (void)config.error().display();
    return 0;
  }
  if (auto checked = config->check_architectures(); !checked) (void)checked.error().display();
  if (auto ids = config->eos_token_ids(); !ids) (void)ids.error().display();
  if (auto layers = config->num_hidden_layers(); !layers) (void)layers.error().display();
  if (auto positions = config->max_position_embeddings(); !positions) (void)positions.error().display();
  return 0;
}
