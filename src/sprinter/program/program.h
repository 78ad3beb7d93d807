// A compiled NPU task loaded onto a core (Program): its binaries staged in the core's DRAM for
// the launches to load into instruction memory, its weights copied into DRAM, its DRAM stack,
// and how its inputs and outputs lie in its I/O blocks. A Program is immutable and shared by
// every run that uses it; dropping the last reference returns its DRAM.
//
// The I/O block usage analysis decides, per input and output, whether the caller's buffer can
// stand in for its block (a block used by that argument alone, from offset 0: the copy is
// eliminated and the block shrinks to the argument's rounded size) or the argument is copied
// into or out of the block at its offset.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/async/task.h"
#include "base/debug_fwd.h"
#include "base/result.h"
#include "sprinter/buffer/buffer.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/errors/program_errors.h"
#include "sprinter/npu/core_fwd.h"
#include "sprinter/npu/span.h"
#include "sprinter/program/task_data.h"

namespace sprinter {

// One I/O block of a loaded task: its size, a multiple of 256, and whether a single argument
// uses it from offset 0 (then it is that argument's rounded size).
struct IoBlockSize {
  uint64_t size = 0;
  bool copy_eliminated = false;
  friend bool operator==(const IoBlockSize&, const IoBlockSize&) = default;
  // "0x100*" when the copy is eliminated, else "0x400".
  friend bool debug_fmt(base::DebugWriter& writer, const IoBlockSize& block);
};

// Where one input or output lies: `size` bytes (as the task gives them) in block `block`, at
// `copy_offset` when it is copied, or alone at offset 0 when its copy is eliminated.
struct IoSlice {
  std::optional<uint64_t> copy_offset;
  uint64_t block = 0;
  uint64_t size = 0;
  friend bool operator==(const IoSlice&, const IoSlice&) = default;
  // "b2(0x100+0x40)" with a copy offset, "b0(0x80*)" without.
  friend bool debug_fmt(base::DebugWriter& writer, const IoSlice& slice);
};

struct IoBlockUsage {
  std::vector<IoBlockSize> io_block_sizes;
  std::vector<IoSlice> inputs;
  std::vector<IoSlice> outputs;
};

// Analyses the I/O blocks of a task. Refused: a placement in a block the task does not have,
// a block used by inputs and outputs both, an argument whose offset plus rounded size passes
// its block's end, and sizes that leave the 64-bit range when rounded.
base::Result<IoBlockUsage, ProgramLoadError> analyze_io_block_usage(const TaskData& task);

// Where one binary lies in DRAM: its address, its size rounded to 256 bytes and the size of one
// unit of the instruction memory it is loaded into.
struct DoubleBufferingLoadedState {
  uint64_t dram_addr = 0;
  uint64_t size = 0;
  uint32_t unit_size = 0;
  friend bool operator==(const DoubleBufferingLoadedState&, const DoubleBufferingLoadedState&) = default;
  // "DoubleBufferingLoadedState { dram_addr: 0x1000 }".
  friend bool debug_fmt(base::DebugWriter& writer, const DoubleBufferingLoadedState& state);
};

using BacktraceList = std::shared_ptr<const std::vector<Backtrace>>;

// A span a device write may still use: the write's command holds it until the write has ended,
// also when the load that started it is abandoned.
using SharedSpan = std::shared_ptr<const GuardedSpan>;

struct Program {
  NpuCore prep_core;
  SharedSpan weight;  // null without a weight block
  std::vector<IoBlockSize> io_block_sizes;
  std::vector<IoSlice> inputs;
  std::vector<IoSlice> outputs;
  std::optional<Buffer> dram_stack;
  // One list per binary: its backtraces that pass the tensor-unit profile level.
  std::vector<BacktraceList> backtraces;
  std::vector<DoubleBufferingLoadedState> double_buffering_loaded_states;
  std::vector<SharedSpan> double_buffering_loaded_spans;
  std::shared_ptr<const std::string> ir_tag;
  std::shared_ptr<const std::string> alias;

  // The number of parts (binaries, launches).
  size_t parts() const noexcept { return double_buffering_loaded_states.size(); }

  // Program { prep_core: <Core npu:0:0>, weight: None, io_block_sizes: b0=0x100*, inputs:
  // i0=b0(0x64*), ..., backtraces: 1, ..., ir_tag: "", alias: "Task" }
  friend bool debug_fmt(base::DebugWriter& writer, const Program& program);
};

using SharedProgram = std::shared_ptr<const Program>;

// DRAM stacks reserved by the caller, by the core they lie on.
using ReservedStacks = std::unordered_map<NpuDevice, Buffer>;

// Loads a task onto the core `device` names: every check first (the device must be an open NPU
// core, the task must have binaries, at most 252 I/O blocks, a valid I/O block usage, binaries
// that fit one instruction-memory unit, a weight buffer within its block, profile counts within
// 16 bits and temporaries within the core's DRAM), then one Write per binary into a span of its
// own, the weights into a span, and the DRAM stack: the reservation for the core, else a new
// buffer. A failure returns every span taken so far. Runs in the telemetry span
// "load_to_device"; events under velmora_sprinter::npu::program.
base::async::Task<base::Result<SharedProgram, ProgramLoadError>> load_to_device(NpuNode node,
                                                                                std::optional<std::string> ir_tag,
                                                                                std::optional<std::string> alias,
                                                                                DeviceRef device,
                                                                                const ReservedStacks& reserved);

}  // namespace sprinter
