// The LLM artifact schema reader (artifact_deser_data: parse, read as ArtifactDeser, write
// back compact) over any text, as the Python face calls it: no crash, no undefined behaviour,
// one of its three fixed failures for what it refuses, and the normal form it gives is its own
// normal form.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "llm-common/artifact_deser_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto normal = llm_common::artifact_deser_data(text);
  if (!normal) {
    (void)llm_common::message(normal.error());
    return 0;
  }
  auto again = llm_common::artifact_deser_data(*normal);
  if (!again || *again != *normal) {
    std::fprintf(stderr, "the normal form is not its own normal form:\n%s\n---\n%s\n", normal->c_str(),
                 again ? again->c_str() : std::string(llm_common::message(again.error())).c_str());
    __builtin_trap();
  }
  return 0;
}
