// The mock backend's metadata reader (parse_mock_engine_meta: the JSON text of the file that
// MOCK_ENGINE_META_PATH names) over any text: no crash, no undefined behaviour, an error for
// what it refuses; metadata it reads renders (the form construction logs) and gives each
// sample a target length.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/debug.h"
#include "generator/backend/mock/mock_meta.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto meta = generator::parse_mock_engine_meta(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!meta) {
    (void)fmt::format("{}", meta.error());
    return 0;
  }
  (void)base::debug_string(*meta);
  const auto* listed = std::get_if<generator::token_strategy::SidToTokenLength>(&meta->token_generating_strategy);
  if (listed == nullptr || !listed->lengths.empty()) {
    (void)generator::target_length(meta->token_generating_strategy, 0);
  }
  return 0;
}
