// The instructions of an NPU program at the resource level: operators with their resource
// data, and the waits, commits, page-table updates, register loads, inline code, cache
// invalidations and synchronisation steps between them. Stored externally tagged, every
// variant with content:
//
//   {"Instruction": [operator, 5, null, [1, 2]]}   {"Commit": 7}   {"SyncBarrier": "Chip"}
//   {"Wait": {"index": null, "target": {"Dma": 3}}}  {"SyncRelease": ["Core", 2, null]}
//
// An array payload is read element by element, every element attempted, the failures given
// together with their positions; elements beyond the required count are ignored. The numbers
// are kept as read: their meaning is the compiler's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/named_number.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "npu-ir-common/tensor/buffer_type.h"
#include "npu-ir/lir/memory_records.h"
#include "npu-ir/operators/operator_record.h"

namespace npu_ir {

VL_ENUM_CLASS(SyncScope, uint8_t, Cluster, Core, CoreCluster, Chip)

namespace wait_target {
struct MainContext {
  friend bool operator==(const MainContext&, const MainContext&) = default;
};
VL_RECORD(MainContext, "MainContext")
struct SubContext {
  friend bool operator==(const SubContext&, const SubContext&) = default;
};
VL_RECORD(SubContext, "SubContext")
struct Dma {
  uint8_t channel = 0;
  friend bool operator==(const Dma&, const Dma&) = default;
};
VL_TUPLE_RECORD(Dma, "Dma", channel)
}  // namespace wait_target

// What a wait waits on: the main or sub context, or a DMA channel.
using WaitTarget = std::variant<wait_target::MainContext, wait_target::SubContext, wait_target::Dma>;

namespace resource_instruction {

struct Wait {
  std::optional<uint64_t> index;
  WaitTarget target;
  friend bool operator==(const Wait&, const Wait&) = default;
};
VL_RECORD(Wait, "Wait", index, target)

// Variants of one layout, told apart by their names.
inline constexpr char kCommit[] = "Commit";
inline constexpr char kInvalidateCache[] = "InvalidateCache";
inline constexpr char kClusterWait[] = "ClusterWait";
inline constexpr char kSyncRelease[] = "SyncRelease";
inline constexpr char kSyncAcquire[] = "SyncAcquire";
inline constexpr char kSyncSend[] = "SyncSend";
inline constexpr char kSyncRecv[] = "SyncRecv";

// The release or acquisition of a synchronisation point in a scope, with an optional value.
template <const char* kName>
struct SyncPoint {
  SyncScope scope = SyncScope::Cluster;
  uint64_t number = 0;
  std::optional<uint64_t> value;
  friend bool operator==(const SyncPoint&, const SyncPoint&) = default;
  VL_TUPLE_RECORD_IN_CLASS(SyncPoint, kName, scope, number, value)
};

// A send or receive in a scope.
template <const char* kName>
struct SyncMessage {
  SyncScope scope = SyncScope::Cluster;
  uint64_t number = 0;
  friend bool operator==(const SyncMessage&, const SyncMessage&) = default;
  VL_TUPLE_RECORD_IN_CLASS(SyncMessage, kName, scope, number)
};

using Commit = base::NamedNumber<kCommit>;
using InvalidateCache = base::NamedNumber<kInvalidateCache>;
using ClusterWait = base::NamedNumber<kClusterWait>;
using SyncRelease = SyncPoint<kSyncRelease>;
using SyncAcquire = SyncPoint<kSyncAcquire>;
using SyncSend = SyncMessage<kSyncSend>;
using SyncRecv = SyncMessage<kSyncRecv>;

// An operator of the low-level IR with a number, an optional byte and a byte list.
struct Instruction {
  Operator op;
  uint64_t number = 0;
  std::optional<uint8_t> byte;
  std::vector<uint8_t> bytes;
  friend bool operator==(const Instruction&, const Instruction&) = default;
};
VL_TUPLE_RECORD(Instruction, "Instruction", op, number, byte, bytes)

// Page-table entries: page index to physical page number.
struct PageTableUpdate {
  PageMap pages;
  friend bool operator==(const PageTableUpdate&, const PageTableUpdate&) = default;
};
VL_TUPLE_RECORD(PageTableUpdate, "PageTableUpdate", pages)

// A load of an operator's special-function registers.
struct LoadSfr {
  Operator op;
  std::optional<uint8_t> byte;
  friend bool operator==(const LoadSfr&, const LoadSfr&) = default;
};
VL_TUPLE_RECORD(LoadSfr, "LoadSfr", op, byte)

// Inline code with the memory of each tensor it touches.
struct InlineCode {
  std::vector<std::pair<TensorIndex, npu_ir_common::BufferType>> tensors;
  std::string code;
  friend bool operator==(const InlineCode&, const InlineCode&) = default;
};
VL_TUPLE_RECORD(InlineCode, "InlineCode", tensors, code)

struct SyncBarrier {
  SyncScope scope = SyncScope::Cluster;
  friend bool operator==(const SyncBarrier&, const SyncBarrier&) = default;
};
VL_TUPLE_RECORD(SyncBarrier, "SyncBarrier", scope)

}  // namespace resource_instruction

using resource_instruction::Wait;

// The variants live in their own namespace: the out-of-line rendering and reading of the
// enumeration must not be found for a variant that converts to it.
struct ResourceInstruction
    : std::variant<resource_instruction::Instruction, resource_instruction::Wait, resource_instruction::Commit,
                   resource_instruction::PageTableUpdate, resource_instruction::LoadSfr,
                   resource_instruction::InlineCode, resource_instruction::InvalidateCache,
                   resource_instruction::SyncRelease, resource_instruction::SyncAcquire,
                   resource_instruction::ClusterWait, resource_instruction::SyncSend, resource_instruction::SyncRecv,
                   resource_instruction::SyncBarrier> {
  using variant::variant;
  VL_OUT_OF_LINE(ResourceInstruction)
};

}  // namespace npu_ir
