// The messages between host and card: the program messages the card's runtime decodes
// (pert-ipc decode_header, decode_program) and the profile buffers the host reads back from
// the card (parse_profile_queue, read_pert_profile); the first byte chooses. No crash, no
// undefined behaviour, no allocation far beyond the message; a program that decodes encodes
// to bytes that decode to the same program, apart from the body size its header stated (an
// empty root block, seq or par, encodes as the header alone, which decodes as an empty seq).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <span>

#include <fmt/format.h>

#include "device-runtime/profile.h"
#include "pert-ipc/decode.h"
#include "pert-ipc/wire.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  if (data[0] & 1) {
    (void)device_runtime::profile::parse_profile_queue(bytes);
    auto records = device_runtime::profile::read_pert_profile(bytes);
    if (!records) (void)fmt::format("{}", records.error());
    return 0;
  }
  if (auto header = pert_ipc::decode_header(bytes); !header) (void)fmt::format("{}", header.error());
  auto program = pert_ipc::decode_program(bytes);
  if (!program) {
    (void)fmt::format("{}", program.error());
    return 0;
  }
  const std::vector<uint8_t> again = program->to_bytes();
  auto reread = pert_ipc::decode_program(again);
  if (reread) reread->header.size_in_bytes = program->header.size_in_bytes;
  const bool same = reread && (program->stmt.is_empty_block() ? again.size() == pert_ipc::wire::kHeaderSize &&
                                                                    reread->header == program->header
                                                              : *reread == *program);
  if (!same) {
    std::fprintf(stderr, "a decoded program's %zu encoded bytes read back %s\n", again.size(),
                 reread ? "as another program" : "as an error");
    __builtin_trap();
  }
  return 0;
}
