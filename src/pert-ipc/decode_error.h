// Why bytes received as a message are not one: every failure names the byte offset in the
// message where it was found.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <variant>

#include "base/reflect.h"

namespace pert_ipc {

namespace decode_error {

struct Truncated {
  uint64_t offset = 0;
  uint64_t needed = 0;  // bytes the field needed
  friend bool operator==(const Truncated&, const Truncated&) = default;
};
VL_RECORD(Truncated, "Truncated", offset, needed)

struct BodySizeMismatch {
  uint64_t stored = 0;  // size_in_bytes of the header
  uint64_t actual = 0;  // bytes after the header
  friend bool operator==(const BodySizeMismatch&, const BodySizeMismatch&) = default;
};
VL_RECORD(BodySizeMismatch, "BodySizeMismatch", stored, actual)

// A header byte of protocol (field "protocol") or hint (field "hint") outside its kinds.
struct UnknownKind {
  const char* field = "";
  uint8_t value = 0;
  friend bool operator==(const UnknownKind& a, const UnknownKind& b) {
    return std::string_view(a.field) == std::string_view(b.field) && a.value == b.value;
  }
};
VL_RECORD(UnknownKind, "UnknownKind", field, value)

struct UnknownStatement {
  uint64_t offset = 0;
  uint8_t kind = 0;
  friend bool operator==(const UnknownStatement&, const UnknownStatement&) = default;
};
VL_RECORD(UnknownStatement, "UnknownStatement", offset, kind)

struct UnknownOpcode {
  uint64_t offset = 0;
  uint8_t opcode = 0;
  friend bool operator==(const UnknownOpcode&, const UnknownOpcode&) = default;
};
VL_RECORD(UnknownOpcode, "UnknownOpcode", offset, opcode)

// A value or DMA-kind tag outside its variants.
struct UnknownTag {
  uint64_t offset = 0;
  uint8_t tag = 0;
  friend bool operator==(const UnknownTag&, const UnknownTag&) = default;
};
VL_RECORD(UnknownTag, "UnknownTag", offset, tag)

// A node whose stored length differs from the bytes its contents take.
struct SizeMismatch {
  uint64_t offset = 0;
  uint64_t stored = 0;
  uint64_t actual = 0;
  friend bool operator==(const SizeMismatch&, const SizeMismatch&) = default;
};
VL_RECORD(SizeMismatch, "SizeMismatch", offset, stored, actual)

struct TooDeep {
  uint64_t offset = 0;
  friend bool operator==(const TooDeep&, const TooDeep&) = default;
};
VL_RECORD(TooDeep, "TooDeep", offset)

}  // namespace decode_error

class DecodeError
    : public std::variant<decode_error::Truncated, decode_error::BodySizeMismatch, decode_error::UnknownKind,
                          decode_error::UnknownStatement, decode_error::UnknownOpcode, decode_error::UnknownTag,
                          decode_error::SizeMismatch, decode_error::TooDeep> {
 public:
  using variant::variant;
  friend bool operator==(const DecodeError&, const DecodeError&) = default;
  friend fmt::appender format_display(fmt::appender out, const DecodeError& error);
};

}  // namespace pert_ipc
