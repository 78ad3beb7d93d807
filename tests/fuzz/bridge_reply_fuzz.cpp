// The compiler bridge's reply decoders (the protobuf messages of a framed reply, bridge_proto.h)
// over any bytes, the first byte choosing the version or the compile reply: no crash, no
// undefined behaviour, no allocation far beyond the reply, an error naming what was wrong.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

#include "compiler/bridge_proto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    auto reply = compiler::decode_get_version_response(bytes);
    if (reply) (void)fmt::format("{}", *reply);
    else (void)fmt::format("{}", reply.error());
  } else {
    auto reply = compiler::decode_compile_response(bytes);
    if (!reply) (void)fmt::format("{}", reply.error());
  }
  return 0;
}
