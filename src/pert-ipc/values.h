// The operands of instructions that are more than an integer: variable-or-slice values, DMA
// kinds and sequencers, and peer lists. Lists are built checked, so that their one-byte
// counts always hold.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "base/result.h"
#include "device-id/device_id.h"
#include "pert-ipc/stmt_error.h"
#include "pert-ipc/wire.h"

namespace pert_ipc {

// A list of at most 255 items, the most a one-byte count holds.
template <class T, class TooMany>
class CountedList {
 public:
  using value_type = T;

  CountedList() = default;
  static base::Result<CountedList, StmtError> make(std::vector<T> items) {
    if (items.size() > wire::kMaxListItems) return base::unexpected(StmtError(TooMany{items.size()}));
    CountedList list;
    list.items_ = std::move(items);
    return list;
  }

  const std::vector<T>& items() const noexcept { return items_; }
  uint8_t count() const noexcept { return static_cast<uint8_t>(items_.size()); }

  friend bool operator==(const CountedList&, const CountedList&) = default;

 private:
  std::vector<T> items_;
};

using ValueSlice = CountedList<uint64_t, stmt_error::TooManyValues>;
using PeerList = CountedList<device_id::DeviceId, stmt_error::TooManyPeers>;

namespace pert_value {
// The value bound to variable number `var` by an enclosing let.
struct Var {
  uint8_t var = 0;
  friend bool operator==(const Var&, const Var&) = default;
};
VL_TUPLE_RECORD(Var, "Var", var)
}  // namespace pert_value

// Wire tag = variant position. Text: var(3) or slice([0x10, 0x20]).
class PertValue : public std::variant<pert_value::Var, ValueSlice> {
 public:
  using variant::variant;
  friend bool operator==(const PertValue&, const PertValue&) = default;
  // The slice of the values.
  static base::Result<PertValue, StmtError> slice(std::vector<uint64_t> values);
};

namespace dma_kind {
struct DramDram {
  uint64_t src = 0;
  uint64_t dst = 0;
  friend bool operator==(const DramDram&, const DramDram&) = default;
};
VL_RECORD(DramDram, "DramDram", src, dst)
struct DramSram {
  uint64_t src = 0;
  uint32_t dst = 0;
  uint64_t extent = 0;
  friend bool operator==(const DramSram&, const DramSram&) = default;
};
VL_RECORD(DramSram, "DramSram", src, dst, extent)
struct SramDram {
  uint32_t src = 0;
  uint64_t dst = 0;
  uint64_t extent = 0;
  friend bool operator==(const SramDram&, const SramDram&) = default;
};
VL_RECORD(SramDram, "SramDram", src, dst, extent)
}  // namespace dma_kind

// The memories a local copy moves between. Wire tag = variant position. Text:
// dram_dram(0x.., 0x..), dram_sram(...), sram_dram(...).
class PertDmaKind : public std::variant<dma_kind::DramDram, dma_kind::DramSram, dma_kind::SramDram> {
 public:
  using variant::variant;
  friend bool operator==(const PertDmaKind&, const PertDmaKind&) = default;
};

// Text: dma_sequencer { limits: [1, 1, 1, 1, 1, 1, 1, 1], strides: [0, 0, 0, 0, 0, 0, 0, 0] }.
struct PertDmaSequencer {
  std::array<uint16_t, 8> limits{};
  std::array<uint32_t, 8> strides{};
  friend bool operator==(const PertDmaSequencer&, const PertDmaSequencer&) = default;
};
VL_RECORD(PertDmaSequencer, "PertDmaSequencer", limits, strides)

}  // namespace pert_ipc
