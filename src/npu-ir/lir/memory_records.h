// The memory placement records of the low-level IR: lifetimes, physical pages and address
// intervals, tensor allocations, the per-memory address tables of an execution and the page
// maps of its tensors. They are read by the stored-record rules (base/json_read.h) and render
// by their descriptions:
//
//   PhysicalPageNumber(7)
//   Lifetime { begin: 0, end: 12 }
//   AddressInterval(Interval { lb: 0, ub: 4095 })        stored as [0, 4095]
//   PhysicalArea { areas: [(PhysicalPageNumber(7), AddressInterval(Interval { lb: 0, ub: 4095 }))],
//                  page_size: 4096 }                      areas stored as [[7, [0, 4095]]]
//
// Bounds, lifetimes and sizes are kept as read; whether a bound is inclusive is the compiler's
// business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "base/json_read_fwd.h"
#include "base/reflect.h"
#include "base/result.h"
#include "npu-config/isa_records.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/lir/tensor_keyed_map.h"
#include "npu-ir/tu_commands/aligned_num.h"

namespace npu_ir {

using npu_ir_common::TensorIndex;

// The order of a page map; its stored keys also name page 0 by "-0", like the keys of the
// per-tensor tables that hold page maps.
struct PageOrder : std::less<uint64_t> {
  static constexpr bool kReadsNegativeZeroKey = true;
};

// Page index to physical page number, in page order.
using PageMap = std::map<uint64_t, uint64_t, PageOrder>;

struct Lifetime {
  uint64_t begin = 0;
  uint64_t end = 0;
  friend bool operator==(const Lifetime&, const Lifetime&) = default;
};
VL_RECORD(Lifetime, "Lifetime", begin, end)

// The graph nodes an execution comes from.
struct DebugInfo {
  std::vector<uint64_t> node_indices;
  friend bool operator==(const DebugInfo&, const DebugInfo&) = default;
};
VL_RECORD(DebugInfo, "DebugInfo", node_indices)

struct PhysicalPageNumber {
  uint64_t value = 0;
  friend auto operator<=>(const PhysicalPageNumber&, const PhysicalPageNumber&) = default;
};
VL_TUPLE_RECORD(PhysicalPageNumber, "PhysicalPageNumber", value)

struct Interval {
  uint64_t lb = 0;
  uint64_t ub = 0;
  friend bool operator==(const Interval&, const Interval&) = default;
};
VL_RECORD(Interval, "Interval", lb, ub)

// An interval of addresses within a page, stored as the pair [lb, ub].
struct AddressInterval {
  Interval interval;
  friend bool operator==(const AddressInterval&, const AddressInterval&) = default;
  friend base::Result<AddressInterval, base::json::ReadError> read_json(const base::json::Value& value,
                                                                        base::json::Tag<AddressInterval>);
};
VL_TUPLE_RECORD(AddressInterval, "AddressInterval", interval)

// The physical pages of an allocation, each with the addresses used in it.
struct PhysicalArea {
  std::vector<std::pair<PhysicalPageNumber, AddressInterval>> areas;
  uint64_t page_size = 0;
  friend bool operator==(const PhysicalArea&, const PhysicalArea&) = default;
};
VL_RECORD(PhysicalArea, "PhysicalArea", areas, page_size)

// The allocation of one tensor; an allocation without an end stores null.
struct TensorAlloc {
  TensorIndex tensor_index;
  uint64_t size = 0;
  uint64_t begin = 0;
  std::optional<uint64_t> end;
  PhysicalArea area;
  friend bool operator==(const TensorAlloc&, const TensorAlloc&) = default;
};
VL_RECORD(TensorAlloc, "TensorAlloc", tensor_index, size, begin, end, area)

// On-chip addresses, each stored as {"inner": address} with a 32-bit address. A vector
// register file address is an AlignedNum<uint32_t> (tu_commands/aligned_num.h): it renders
// with the fetch-network alignment, "AlignedNum(alignment: 64, inner: UInt30(5))".
struct SramAddress {
  uint32_t inner = 0;
  friend bool operator==(const SramAddress&, const SramAddress&) = default;
};
VL_RECORD(SramAddress, "SramAddress", inner)

struct SpmAddress {
  uint32_t inner = 0;
  friend bool operator==(const SpmAddress&, const SpmAddress&) = default;
};
VL_RECORD(SpmAddress, "SpmAddress", inner)

// The part of the tensor register file a tensor occupies: FirstHalf, SecondHalf or Full.
using TrfHalf = npu_config::TrfRegion;

// Where the tensors of one memory lie, stored as {"address_map": {"3": address, ...}}.
template <class V>
struct AddressTable {
  TensorKeyedMap<V> address_map;
  friend bool operator==(const AddressTable&, const AddressTable&) = default;
  VL_RECORD_IN_CLASS(AddressTable, "AddressTable", address_map)
};

// The on-chip placement of an execution's tensors.
struct AddressMap {
  AddressTable<SramAddress> sram;
  AddressTable<TrfHalf> trf;
  AddressTable<AlignedNum<uint32_t>> vrf;
  AddressTable<SpmAddress> spm;
  friend bool operator==(const AddressMap&, const AddressMap&) = default;
};
VL_RECORD(AddressMap, "AddressMap", sram, trf, vrf, spm)

// For each tensor its pages: page index to physical page number.
using TensorPageMap = TensorKeyedMap<PageMap>;

}  // namespace npu_ir
