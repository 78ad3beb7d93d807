// The records of a compiled NPU task: its memory blocks and memory layout (the I/O blocks its
// inputs and outputs lie in, its weights, its DRAM stack and SRAM heap), and the debug records
// that tie positions of its binaries back to the IR. They are read by the stored-record rules
// (base/json_read.h), keyed and ordered as the IR document stores them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <variant>
#include <vector>

#include "base/reflect.h"
#include "npu-config/isa_records.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir/lir/tensor_keyed_map.h"

namespace npu_ir {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;

VL_ENUM_CLASS(MemoryKind, uint8_t, NpuDram, NpuDramShared, NpuSram, NpuInstruction)

// One memory block of a task: its size in bytes and, for the weights, the bytes to load.
struct MemoryBlock {
  uint64_t size = 0;
  MemoryKind kind = MemoryKind::NpuDram;
  IrBuffer buffer;
};
VL_RECORD(MemoryBlock, "MemoryBlock", size, kind, buffer)

// Where one input or output of a task lies: `size_in_bytes` from `offset` of I/O block
// `block_index`.
struct TensorPlacement {
  TensorIndex tensor_index;
  uint64_t block_index = 0;
  uint64_t offset = 0;
  uint64_t size_in_bytes = 0;
  friend bool operator==(const TensorPlacement&, const TensorPlacement&) = default;
};
VL_RECORD(TensorPlacement, "TensorPlacement", tensor_index, block_index, offset, size_in_bytes)

// The I/O block entry of a tensor: three numbers, stored as an array whose elements after the
// third are ignored, rendered "(0, 256, 64)".
using IoBlockEntry = std::tuple<uint64_t, uint64_t, uint64_t>;

// The memory layout of a task. The program loader reads the I/O blocks with the placements,
// the weight, DRAM stack and SRAM heap blocks; the two per-tensor tables and the SRAM stack
// size are the compiler's and travel along.
struct TaskData {
  std::vector<TensorPlacement> inputs;
  std::vector<TensorPlacement> outputs;
  std::vector<MemoryBlock> io_blocks;
  TensorKeyedMap<IoBlockEntry> io_block_map;
  std::optional<MemoryBlock> weight_block;
  std::optional<MemoryBlock> dram_stack_block;
  TensorKeyedMap<uint64_t> dram_stack_block_map;
  std::optional<MemoryBlock> sram_heap_block;
  uint64_t sram_stack_size = 0;
};
VL_RECORD(TaskData, "TaskData", inputs, outputs, io_blocks, io_block_map, weight_block, dram_stack_block,
          dram_stack_block_map, sram_heap_block, sram_stack_size)

// The profiling level of a position; a level passes a filter when its ordinal does not exceed
// the filter's.
enum class ProfileLevel : uint8_t { Error = 1, Warn, Info, Debug, Trace };
VL_ENUM(ProfileLevel, Error, Warn, Info, Debug, Trace)

namespace backtrace_target {
struct LirInstruction {
  uint64_t index = 0;
  friend bool operator==(const LirInstruction&, const LirInstruction&) = default;
};
VL_TUPLE_RECORD(LirInstruction, "LirInstruction", index)
struct AsyncLoadStore {
  uint64_t index = 0;
  friend bool operator==(const AsyncLoadStore&, const AsyncLoadStore&) = default;
};
VL_TUPLE_RECORD(AsyncLoadStore, "AsyncLoadStore", index)
struct Task {
  friend bool operator==(const Task&, const Task&) = default;
};
VL_RECORD(Task, "Task")
}  // namespace backtrace_target

// The IR element a profiled position comes from.
using BacktraceTarget =
    std::variant<backtrace_target::LirInstruction, backtrace_target::AsyncLoadStore, backtrace_target::Task>;

using npu_config::ExecutedContext;

// The debug record of one profiled position of a binary: the IR tensors it reads and writes,
// what it comes from, and its profiling identity, cycle estimate and level.
struct Backtrace {
  std::vector<TensorIndex> input_tensors;
  std::vector<TensorIndex> output_tensors;
  BacktraceTarget backtrace_target;
  std::optional<ExecutedContext> executed_context;
  std::string notes;
  uint16_t profile_uid = 0;
  std::optional<uint64_t> cycle_estimation;
  ProfileLevel profile_level = ProfileLevel::Error;
  friend bool operator==(const Backtrace&, const Backtrace&) = default;
};
VL_RECORD(Backtrace, "Backtrace", input_tensors, output_tensors, backtrace_target, executed_context, notes, profile_uid,
          cycle_estimation, profile_level)

}  // namespace npu_ir
