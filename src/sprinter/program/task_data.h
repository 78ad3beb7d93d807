// What a compiled NPU task brings to the program loader: the task's instruction binaries, each
// with the debug records of its profiled positions, and its memory layout (npu-ir's task
// records). The loader of the serialised IR produces these records from an NPU node of the EDF
// graph, keyed and ordered as they are stored there.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "base/reflect.h"
#include "npu-ir/lir/task_records.h"

namespace npu_ir::edf_node {
struct Npu;
}  // namespace npu_ir::edf_node

namespace sprinter {

using npu_ir::Backtrace;
using npu_ir::IrBuffer;
using npu_ir::MemoryBlock;
using npu_ir::MemoryKind;
using npu_ir::ProfileLevel;
using npu_ir::TaskData;
using npu_ir::TensorIndex;
using npu_ir::TensorPlacement;
namespace backtrace_target = npu_ir::backtrace_target;

// One instruction binary of a task (one part of the program).
struct NpuBinary {
  IrBuffer binary;
  std::optional<MemoryBlock> dynamic_loading_block;
  uint64_t instruction_stack_size = 0;
  std::vector<Backtrace> backtraces;

  // "insn size = dram 0x100 stack sizes = insn 0x0": the binary's length and its stack size.
  friend fmt::appender format_display(fmt::appender out, const NpuBinary& value) {
    return fmt::format_to(out, "insn size = dram {:#x} stack sizes = insn {:#x}", value.binary.len(),
                          value.instruction_stack_size);
  }
};
VL_RECORD(NpuBinary, "NpuBinary", binary, dynamic_loading_block, instruction_stack_size, backtraces)

// An NPU node of the EDF graph: the task the loader puts on a core.
struct NpuNode {
  std::vector<NpuBinary> binaries;
  TaskData task_data;
};
VL_RECORD(NpuNode, "NpuNode", binaries, task_data)

// The loader's form of an NPU node of the EDF graph; the task records are shared by both.
NpuNode npu_node(npu_ir::edf_node::Npu node);

}  // namespace sprinter
