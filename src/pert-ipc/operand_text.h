// The text forms of operands, used by the text of instructions: integers in lowercase
// hexadecimal with "0x", device identifiers in their debug form, and the own forms of
// values, DMA kinds, sequencers and peer lists.
#pragma once

#include <concepts>
#include <string>

#include "base/boxed.h"
#include "device-id/device_id.h"
#include "pert-ipc/values.h"

namespace pert_ipc {

template <std::unsigned_integral T>
void append_operand_text(std::string& out, T value) {
  fmt::format_to(std::back_inserter(out), "{:#x}", value);
}

void append_operand_text(std::string& out, const device_id::DeviceId& id);
void append_operand_text(std::string& out, const PeerList& peers);    // peer([..])
void append_operand_text(std::string& out, const PertValue& value);   // var(3), slice([0x10])
void append_operand_text(std::string& out, const PertDmaKind& kind);  // dram_dram(0x1, 0x2)
void append_operand_text(std::string& out, const PertDmaSequencer& sequencer);

template <class T>
void append_operand_text(std::string& out, const base::Boxed<T>& boxed) {
  append_operand_text(out, *boxed);
}

}  // namespace pert_ipc
