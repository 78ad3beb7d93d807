// Reading messages back: the decoder of the emulated card and of tools. Every byte is
// checked: the body size against the header, every stored length and count against what the
// node holds, every kind, opcode and tag against the wire format.
#pragma once

#include <cstdint>
#include <span>

#include "base/result.h"
#include "pert-ipc/decode_error.h"
#include "pert-ipc/program.h"

namespace pert_ipc {

// The header of a message (its size_in_bytes as stored), from the first 7 bytes.
base::Result<Header, DecodeError> decode_header(std::span<const uint8_t> bytes);

// A whole message, no byte more or less. A message of the header alone (size 0) gives an
// empty seq.
base::Result<Program, DecodeError> decode_program(std::span<const uint8_t> bytes);

}  // namespace pert_ipc
