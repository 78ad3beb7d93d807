// A message to the runtime on the card: a 7-byte header and a statement tree.
#pragma once

#include <cstdint>
#include <vector>

#include "base/reflect.h"
#include "pert-ipc/stmt.h"

namespace pert_ipc {

// Who sends the message and whether a reply is expected.
enum class PertMessageKind : uint8_t {
  FromHostReply,
  FromHostNoReply,
  FromPeerReply,
  FromPeerNoReply,
  MessageViaDriverHeader,
};
VL_ENUM(PertMessageKind, FromHostReply, FromHostNoReply, FromPeerReply, FromPeerNoReply, MessageViaDriverHeader)

// What kind of work the program is.
enum class PertProgramKind : uint8_t { NotDefined, Computation, Memory, LlmPrefill, LlmDecode, DebugCommand };
VL_ENUM(PertProgramKind, NotDefined, Computation, Memory, LlmPrefill, LlmDecode, DebugCommand)

struct Header {
  uint8_t version = 0;
  PertMessageKind protocol = PertMessageKind::FromHostReply;
  PertProgramKind hint = PertProgramKind::NotDefined;
  // The body bytes; the encoder writes the true count, whatever is held here.
  uint32_t size_in_bytes = 0;
  friend bool operator==(const Header&, const Header&) = default;
};
VL_RECORD(Header, "Header", version, protocol, hint, size_in_bytes)

struct Program {
  Header header;
  PertStmt stmt;

  // The whole message in one forward pass; a root block without children gives the header
  // alone. The vector's capacity is its length.
  std::vector<uint8_t> to_bytes() const;

  friend bool operator==(const Program&, const Program&) = default;
};
VL_RECORD(Program, "Program", header, stmt)

}  // namespace pert_ipc
