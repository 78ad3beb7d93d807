// The serialised IR loader (VelmoraIr::load: the envelope's buffer table, the JSON document
// and the level's records) over any bytes, as the runtime loads a model file: no crash, no
// undefined behaviour, no panic, no allocation far beyond the file (the run script sets
// -malloc_limit_mb), the inputs of a loaded IR answer as their records say, and the loaded
// records render (the debug form that diagnostics print).
#include <cstddef>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include "base/debug.h"
#include "npu-ir/loader/envelope.h"
#include "npu-ir/loader/velmora_ir.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> bytes(data, size);
  (void)npu_ir::begins_as_envelope(bytes);
  auto ir = npu_ir::VelmoraIr::load(bytes);
  if (!ir) {
    (void)fmt::format("{}", ir.error());
    return 0;
  }
  const auto inputs = ir->inputs();
  for (uint64_t position = 0; position < inputs.size(); ++position) (void)ir->input_tensor(position);
  (void)base::debug_string(*ir);
  return 0;
}
