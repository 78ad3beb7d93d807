/*
 * Works out how the inputs and outputs of a task lie in its I/O blocks, and renders loaded
 * programs as debug text. The analysis first counts the users of each block, then rounds the block
 * sizes, then places the inputs and after them the outputs. Both placing passes read and shrink
 * the same table of block sizes, so the counts must be complete and the block indexes checked
 * before the first of them starts. The first failure ends the analysis with a ProgramLoadError and
 * no partial result.
 */
#include "sprinter/program/program.h"

#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "sprinter/internal/dram_units.h"
#include "sprinter/internal/labelled_list.h"
#include "sprinter/npu/core.h"

namespace sprinter {

namespace {

constexpr const char* kProgramTarget = "velmora_sprinter::npu::program";

using internal::round_up_dram;

// Counts of the inputs and outputs of each block.
struct Usage {
  uint32_t inputs = 0;
  uint32_t outputs = 0;
};

// The placements of one direction: their slices, truncating the blocks a single one of them
// uses from offset 0.
template <bool kOutputs>
base::Result<std::vector<IoSlice>, ProgramLoadError> place(const std::vector<TensorPlacement>& placements,
                                                           const std::vector<Usage>& usage,
                                                           std::vector<IoBlockSize>& blocks) {
  // Slices keep the order of the placements, so slice i describes argument i of this direction.
  // The block index is used unchecked here; analyze_io_block_usage has already refused indexes
  // outside the table.
  std::vector<IoSlice> slices;
  slices.reserve(placements.size());
  for (uint64_t i = 0; i < placements.size(); ++i) {
    const TensorPlacement& placement = placements[i];
    const uint64_t b = placement.block_index;
    const uint64_t offset = placement.offset;
    IoBlockSize& block = blocks[b];
    const std::optional<uint64_t> rounded = round_up_dram(placement.size_in_bytes);
    if (!rounded) return base::unexpected(ProgramLoadError(program_load_error::SizeOverflow{}));
    // The bound applies to the rounded extent, not the bare size: 0x40 bytes at offset 0x180 of a
    // 0x200 block round to 0x100 and end at 0x280, so they are refused although the bytes alone
    // would fit. The checked addition keeps a huge offset from wrapping round to a small end that
    // would pass.
    const std::optional<uint64_t> end = base::checked_add(offset, *rounded);
    if (!end || *end > block.size) {
      const program_load_error::IoSide side =
          kOutputs ? program_load_error::IoSide::Output : program_load_error::IoSide::Input;
      return base::unexpected(
          ProgramLoadError(program_load_error::ExtentOutOfBlock{side, i, offset, *rounded, b, block.size}));
    }
    const bool alone =
        kOutputs ? usage[b].outputs == 1 && usage[b].inputs == 0 : usage[b].inputs == 1 && usage[b].outputs == 0;
    // Shrinking the block here cannot disturb another placement, because this one is its only
    // user. For example, 0x64 bytes alone at offset 0 of a 0x400 block turn the block into 0x100*
    // and give the slice b0(0x64*): the block takes the rounded size, the slice keeps the exact
    // one.
    if (alone && offset == 0) {
      VL_TRACE(kProgramTarget, "truncate I/O block b[{}] size from {:#x} to {:#x}", b, block.size, *rounded);
      block = IoBlockSize{*rounded, true};
      slices.push_back(IoSlice{std::nullopt, b, placement.size_in_bytes});
      continue;
    }
    // A sole user gets here only with a nonzero offset, since offset 0 was handled above. The load
    // goes on: the block keeps its full size and the argument is copied at its offset.
    if (alone && kOutputs) {
      VL_WARN(kProgramTarget,
              "I/O block b{} is only used by a single output o{}, but its slice extent {:#x}+{:x} didn't fully cover "
              "the block of size {:#x}, so copying couldn't be eliminated.",
              b, i, offset, *rounded, block.size);
    } else if (alone) {
      VL_ERROR(kProgramTarget,
               "I/O block b{} is only used by a single input i{}, but its slice extent {:#x}+{:x} didn't fully cover "
               "the block of size {:#x}, so copying couldn't be eliminated.",
               b, i, offset, *rounded, block.size);
    }
    slices.push_back(IoSlice{offset, b, placement.size_in_bytes});
  }
  return slices;
}

}  // namespace

bool debug_fmt(base::DebugWriter& writer, const IoBlockSize& block) {
  return writer.write(fmt::format("{:#x}{}", block.size, block.copy_eliminated ? "*" : ""));
}

bool debug_fmt(base::DebugWriter& writer, const IoSlice& slice) {
  if (slice.copy_offset)
    return writer.write(fmt::format("b{}({:#x}+{:#x})", slice.block, *slice.copy_offset, slice.size));
  return writer.write(fmt::format("b{}({:#x}*)", slice.block, slice.size));
}

bool debug_fmt(base::DebugWriter& writer, const DoubleBufferingLoadedState& state) {
  return writer.record("DoubleBufferingLoadedState")
      .field("dram_addr", [&](base::DebugWriter& w) { return w.write(fmt::format("{:#x}", state.dram_addr)); })
      .finish();
}

// Needs complete counts over both directions before it places anything, because whether a block
// has a single user is known only after the last placement has been counted.
base::Result<IoBlockUsage, ProgramLoadError> analyze_io_block_usage(const TaskData& task) {
  const uint64_t count = task.io_blocks.size();
  std::vector<Usage> usage(count);
  for (const bool outputs : {false, true}) {
    for (const TensorPlacement& placement : outputs ? task.outputs : task.inputs) {
      if (placement.block_index >= count) {
        return base::unexpected(ProgramLoadError(program_load_error::IoBlockIndex{count, placement.block_index}));
      }
      Usage& block = usage[placement.block_index];
      ++(outputs ? block.outputs : block.inputs);
    }
  }
  // Logged ahead of the check for shared blocks, so that the table of a task refused for one can
  // still be read. Each pair is the input count, then the output count.
  if (base::log::enabled(base::log::Level::Debug)) {
    std::vector<std::pair<uint32_t, uint32_t>> table;
    for (const Usage& block : usage) table.emplace_back(block.inputs, block.outputs);
    VL_DEBUG(kProgramTarget, "I/O blocks usage: {:?}", base::dbg(table));
  }
  // After this check a block has users of one direction at most, so the two placing passes never
  // change the same block.
  for (const Usage& block : usage) {
    if (block.inputs > 0 && block.outputs > 0) {
      return base::unexpected(ProgramLoadError(program_load_error::SharedIoBlock{}));
    }
  }
  IoBlockUsage result;
  // Blocks are rounded up before the placing, as the arguments are, so that both sides of the
  // bounds check are in the same units. A block with no user keeps this rounded size and stays
  // marked as not eliminated.
  for (const MemoryBlock& block : task.io_blocks) {
    const std::optional<uint64_t> size = round_up_dram(block.size);
    if (!size) return base::unexpected(ProgramLoadError(program_load_error::SizeOverflow{}));
    result.io_block_sizes.push_back(IoBlockSize{*size, false});
  }
  result.inputs = VL_TRY(place<false>(task.inputs, usage, result.io_block_sizes));
  result.outputs = VL_TRY(place<true>(task.outputs, usage, result.io_block_sizes));
  return result;
}

// Dereferences prep_core, ir_tag and alias without a check, so all three must be set in a program
// that is printed; only the weight may be null.
bool debug_fmt(base::DebugWriter& writer, const Program& program) {
  const auto text = [](std::string value) {
    return [value = std::move(value)](base::DebugWriter& w) { return w.write(value); };
  };
  const auto rendered = [](std::string& out, const auto& item) { out += base::debug_string(item); };
  return writer.record("Program")
      .field("prep_core", text(fmt::format("<Core {}>", program.prep_core->device())))
      .field("weight",
             [&](base::DebugWriter& w) {
               // Wrapped as an optional reference so that a missing weight prints as None and a
               // present one prints the span itself instead of a pointer.
               std::optional<std::reference_wrapper<const GuardedSpan>> weight;
               if (program.weight) weight.emplace(*program.weight);
               return base::render_debug(w, weight);
             })
      .field("io_block_sizes", text(internal::labelled_list("b", "=", " ", program.io_block_sizes, rendered)))
      .field("inputs", text(internal::labelled_list("i", "=", " ", program.inputs, rendered)))
      .field("outputs", text(internal::labelled_list("o", "=", " ", program.outputs, rendered)))
      .field("dram_stack", [&](base::DebugWriter& w) { return base::render_debug(w, program.dram_stack); })
      .field("backtraces", [&](base::DebugWriter& w) { return base::render_debug(w, program.backtraces.size()); })
      .field("double_buffering_loaded_states",
             [&](base::DebugWriter& w) { return base::render_debug(w, program.double_buffering_loaded_states); })
      .field("double_buffering_loaded_spans",
             [&](base::DebugWriter& w) { return base::render_debug(w, program.double_buffering_loaded_spans); })
      .field("ir_tag", [&](base::DebugWriter& w) { return base::render_debug(w, *program.ir_tag); })
      .field("alias", [&](base::DebugWriter& w) { return base::render_debug(w, *program.alias); })
      .finish();
}

}  // namespace sprinter
