/*
 * Produces the readable text of errors and operands. Each format_display hands its error to a
 * local Text struct with one overload per alternative of the variant. The append_operand_text
 * overloads add to the end of a string owned by the caller, and those for lists and DMA kinds call
 * the overloads for their parts. Tests compare these texts literally, so a change of wording or
 * spacing shows up there.
 */
#include <fmt/ranges.h>

#include "base/debug.h"
#include "base/overloaded.h"
#include "pert-ipc/decode_error.h"
#include "pert-ipc/operand_text.h"
#include "pert-ipc/stmt_error.h"
#include "pert-ipc/values.h"

namespace pert_ipc {

// Used for errors of building, as opposed to those of decoding below. The limits are written out
// in the texts, so they must change together with the limits that the builders check.
fmt::appender format_display(fmt::appender out, const StmtError& error) {
  namespace e = stmt_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::TooManyStatements& v) const {
      return fmt::format_to(out, "a statement block holds at most 65535 statements, not {}", v.count);
    }
    fmt::appender operator()(const e::SizeOverflow& v) const {
      return fmt::format_to(out, "a statement of {} bytes does not fit in a message", v.size);
    }
    fmt::appender operator()(const e::TooManyValues& v) const {
      return fmt::format_to(out, "a value slice holds at most 255 values, not {}", v.count);
    }
    // Leaves out the count that the error carries; the text is the same for any number of peers.
    fmt::appender operator()(const e::TooManyPeers&) const {
      return fmt::format_to(out, "number of peers should be less than u8");
    }
  };
  return base::visit_text(error, Text{out});
}

fmt::appender format_display(fmt::appender out, const DecodeError& error) {
  namespace e = decode_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::Truncated& v) const {
      return fmt::format_to(out, "message ends at byte {} where {} more bytes were due", v.offset, v.needed);
    }
    fmt::appender operator()(const e::BodySizeMismatch& v) const {
      return fmt::format_to(out, "header announces {} body bytes, but {} follow", v.stored, v.actual);
    }
    // The error itself names the header field, such as protocol or hint. The width of 4 in the
    // format includes the 0x, so 5 prints as 0x05.
    fmt::appender operator()(const e::UnknownKind& v) const {
      return fmt::format_to(out, "unknown header {} {:#04x}", v.field, v.value);
    }
    fmt::appender operator()(const e::UnknownStatement& v) const {
      return fmt::format_to(out, "unknown statement kind {:#04x} at byte {}", v.kind, v.offset);
    }
    fmt::appender operator()(const e::UnknownOpcode& v) const {
      return fmt::format_to(out, "unknown opcode {:#04x} at byte {}", v.opcode, v.offset);
    }
    fmt::appender operator()(const e::UnknownTag& v) const {
      return fmt::format_to(out, "unknown operand tag {:#04x} at byte {}", v.tag, v.offset);
    }
    // The offset is the start of the node and not the place where reading stopped, so it leads to
    // the wrong length field.
    fmt::appender operator()(const e::SizeMismatch& v) const {
      return fmt::format_to(out, "statement at byte {} stores length {} but takes {} bytes", v.offset, v.stored,
                            v.actual);
    }
    fmt::appender operator()(const e::TooDeep& v) const {
      return fmt::format_to(out, "statements nested too deeply at byte {}", v.offset);
    }
  };
  return base::visit_text(error, Text{out});
}

// The length is checked by ValueSlice::make; its error is passed on unchanged, and otherwise the
// list becomes the slice alternative.
base::Result<PertValue, StmtError> PertValue::slice(std::vector<uint64_t> values) {
  return PertValue(VL_TRY(ValueSlice::make(std::move(values))));
}

void append_operand_text(std::string& out, const device_id::DeviceId& id) {
  fmt::format_to(std::back_inserter(out), "{:?}", id);
}

// An empty list gives "peer([])".
void append_operand_text(std::string& out, const PeerList& peers) {
  out += "peer([";
  for (size_t i = 0; i < peers.items().size(); ++i) {
    if (i > 0) out += ", ";
    append_operand_text(out, peers.items()[i]);
  }
  out += "])";
}

void append_operand_text(std::string& out, const PertValue& value) {
  // With two alternatives, a value that is not a variable must be a slice, so the std::get below
  // finds it.
  if (const auto* var = std::get_if<pert_value::Var>(&value)) {
    fmt::format_to(std::back_inserter(out), "var({})", var->var);
    return;
  }
  // The format for hexadecimal applies to each item and not to the list: 16 and 32 give
  // "slice([0x10, 0x20])", and no values give "slice([])".
  fmt::format_to(std::back_inserter(out), "slice([{:#x}])", fmt::join(std::get<ValueSlice>(value).items(), ", "));
}

void append_operand_text(std::string& out, const PertDmaKind& kind) {
  // Indexed by the position in the variant, which is also the wire tag, so the names must keep the
  // order of the alternatives in PertDmaKind.
  static constexpr std::array<std::string_view, 3> kNames = {"dram_dram", "dram_sram", "sram_dram"};
  out += kNames[kind.index()];
  out += '(';
  // One generic visitor serves all three kinds by walking the fields of the record, so an operand
  // added to a kind's VL_RECORD is printed without a change here. The variant base is passed
  // explicitly.
  std::visit(
      [&](const auto& operands) {
        bool first = true;
        base::reflect::for_each_field(operands, [&](std::string_view, const auto& operand) {
          if (!first) out += ", ";
          first = false;
          append_operand_text(out, operand);
        });
      },
      static_cast<const PertDmaKind::variant&>(kind));
  out += ')';
}

// Unlike the other operands, limits and strides print in decimal: a stride of 64 appears as 64 and
// not 0x40. Doubled braces in the format stand for single ones.
void append_operand_text(std::string& out, const PertDmaSequencer& sequencer) {
  fmt::format_to(std::back_inserter(out), "dma_sequencer {{ limits: [{}], strides: [{}] }}",
                 fmt::join(sequencer.limits, ", "), fmt::join(sequencer.strides, ", "));
}

}  // namespace pert_ipc
