// Loading a task onto a core: every check of the task against the core and the settings first,
// so that a refused task leaves nothing behind, then the writes.
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <utility>

#include "base/debug.h"
#include "base/event.h"
#include "sprinter/internal/dram_units.h"
#include "sprinter/internal/span_task.h"
#include "sprinter/npu/core.h"
#include "sprinter/program/program.h"
#include "sprinter/program/settings.h"

namespace sprinter {

namespace {

namespace c = device_runtime::device_command;
using base::async::Task;
using internal::round_up_dram;

constexpr const char* kLoadTarget = "velmora_sprinter::npu::program";
// A launch's address table names the weight, a reserved entry, the stack and then the I/O
// blocks, in at most 255 entries.
constexpr uint64_t kMaxIoBlocks = 252;
// Launch entry offsets are multiples of this.
constexpr uint64_t kInstructionAlignment = 4096;
// A count of 64-bit profile words fits 16 bits.
constexpr uint64_t kMaxProfileRecords = 0xFFFF / 2;

ProgramLoadError setting_error(std::string message) {
  return ProgramLoadError(program_load_error::Setting{std::move(message)});
}

// What the load writes, every check passed.
struct CheckedTask {
  // The vectors `binaries`, `binary_spans` and `backtraces` run in parallel, one entry for each
  // binary of the node in its order.
  IoBlockUsage usage;
  std::vector<IrBuffer> binaries;
  std::vector<uint64_t> binary_spans;  // the binaries' sizes rounded to 256 bytes
  std::vector<BacktraceList> backtraces;
  uint32_t unit_size = 0;
  std::optional<MemoryBlock> weight;
  uint64_t weight_span = 0;
  // Empty when the task needs no stack, in which case a reserved one is left unused.
  std::optional<uint64_t> stack_size;
};

// The size of one instruction-memory unit. For example, 0x100000 bytes in 2 units give 0x80000,
// which passes, while 3 units give 0x55555, which is no multiple of 4096 and is refused.
base::Result<uint32_t, ProgramLoadError> unit_size(const Core& core) {
  const uint64_t memory = core.instruction_memory_size();
  if (memory > UINT32_MAX) {
    base::panic(fmt::format("the instruction memory of {} ({:#x} bytes) does not fit 32 bits", core.device(), memory));
  }
  const uint64_t buffers = VL_TRY(num_inst_buffering());
  const uint64_t unit = memory / buffers;
  // A single unit needs no check, since every launch then loads at offset 0.
  if (buffers > 1 && unit % kInstructionAlignment != 0) {
    return base::unexpected(setting_error(fmt::format(
        "NUM_INST_BUFFERING = {} divides the instruction memory of {:#x} bytes into units of {:#x} bytes, which are "
        "no multiple of the {}-byte alignment of launches",
        buffers, memory, unit, kInstructionAlignment)));
  }
  return static_cast<uint32_t>(unit);
}

// The temporary DRAM a run of the task needs at most: its I/O blocks, and the profile regions
// of each part on every device of the core. It must fit the core's DRAM.
base::Result<void, ProgramLoadError> check_area(const Core& core, const IoBlockUsage& usage,
                                                const std::vector<BacktraceList>& backtraces) {
  // An empty value stands for a sum past 64 bits. It stays empty through both loops and is refused
  // below like any area that is too large.
  std::optional<uint64_t> area = 0;
  for (const IoBlockSize& block : usage.io_block_sizes) area = area ? base::checked_add(*area, block.size) : area;
  for (const BacktraceList& list : backtraces) {
    // The rounding is dereferenced unchecked because check_task has already held each list to
    // kMaxProfileRecords.
    const uint64_t region = *round_up_dram(list->size() * internal::kProfileRecordBytes);
    const std::optional<uint64_t> regions = base::checked_mul(region, uint64_t{core.handles().size()});
    // Every device gets its own region: I/O blocks of 0x300 bytes and one region of 0x100 on a
    // core of two devices come to 0x500.
    area = area && regions ? base::checked_add(*area, *regions) : std::nullopt;
  }
  const uint64_t dram = core.allocator().dram_size();
  if (!area || *area > dram) {
    return base::unexpected(ProgramLoadError(program_load_error::AreaTooLarge{core.device(), dram}));
  }
  return {};
}

// Checks the task and moves the binaries, the backtraces and the weight out of the node as it
// goes. The node is spent afterwards, also after a refusal, so whatever needs its contents must
// read them before this call.
base::Result<CheckedTask, ProgramLoadError> check_task(const Core& core, NpuNode& node) {
  TaskData& task = node.task_data;
  if (task.io_blocks.size() > kMaxIoBlocks) {
    return base::unexpected(ProgramLoadError(program_load_error::TooManyIoBlocks{task.io_blocks.size()}));
  }
  CheckedTask checked;
  checked.usage = VL_TRY(analyze_io_block_usage(task));
  const base::log::LevelFilter level = VL_TRY(tuc_profile_level());
  checked.unit_size = VL_TRY(unit_size(core));
  for (uint64_t i = 0; i < node.binaries.size(); ++i) {
    NpuBinary& binary = node.binaries[i];
    std::vector<Backtrace> kept;
    for (Backtrace& backtrace : binary.backtraces) {
      // Keeps the backtraces up to the configured level: a level of 2 keeps those of 0, 1 and 2.
      // The launch messages send the level of the same setting to the device.
      if (static_cast<uint8_t>(backtrace.profile_level) <= static_cast<uint8_t>(level)) {
        kept.push_back(std::move(backtrace));
      }
    }
    // A record takes two words, so 32767 records make 65534 words, and one more would make 65536,
    // past 16 bits.
    if (kept.size() > kMaxProfileRecords) {
      return base::unexpected(ProgramLoadError(program_load_error::ProfileCountOverflow{i, kept.size()}));
    }
    // A binary of 1000 bytes takes 1024. A length that cannot be rounded becomes the largest
    // 64-bit value, which exceeds any unit and is refused by the next test.
    const uint64_t rounded = round_up_dram(binary.binary.len()).value_or(UINT64_MAX);
    if (rounded > checked.unit_size) {
      return base::unexpected(ProgramLoadError(program_load_error::BinaryTooLarge{rounded, checked.unit_size}));
    }
    checked.backtraces.push_back(std::make_shared<const std::vector<Backtrace>>(std::move(kept)));
    checked.binaries.push_back(std::move(binary.binary));
    checked.binary_spans.push_back(rounded);
  }
  // Runs after the loop because the profile regions depend on how many backtraces were kept.
  VL_TRY(check_area(core, checked.usage, checked.backtraces));
  if (task.weight_block) {
    const MemoryBlock& weight = *task.weight_block;
    // A buffer shorter than its block is accepted: the whole block is allocated, and only the
    // bytes at hand are written.
    if (weight.buffer.len() > weight.size) {
      return base::unexpected(ProgramLoadError(program_load_error::WeightOverrun{weight.buffer.len(), weight.size}));
    }
    // A size the allocator cannot round is one it cannot give either.
    checked.weight_span = round_up_dram(weight.size).value_or(UINT64_MAX);
    checked.weight = std::move(task.weight_block);
  }
  if (task.dram_stack_block) checked.stack_size = task.dram_stack_block->size;
  return checked;
}

// Writes the bytes to the span's start. The command holds the bytes and the span until the
// write has ended on the device, also when the load stops waiting for it.
Task<base::Result<void, NpuError>> write_to(const Core& core, const SharedSpan& span, IrBuffer bytes) {
  // With nothing to write, no command goes to the device.
  if (bytes.is_empty()) co_return base::Result<void, NpuError>();
  struct Held {
    IrBuffer bytes;
    SharedSpan span;
  };
  // The bytes move to the heap before their address is taken, so the view below points at memory
  // that stays in place for as long as the command holds it.
  auto held = std::make_shared<Held>(Held{std::move(bytes), span});
  const std::span<const uint8_t> data = held->bytes.as_slice();
  // The view takes a mutable pointer, but the command copies from the host to the device, so the
  // bytes are not changed.
  hal2::IoBuffer source = hal2::IoBuffer::view(const_cast<uint8_t*>(data.data()), data.size());
  // Named before the await: see "Note: awaited temporaries" in base/async/task.h.
  device_runtime::Commands write = device_runtime::Commands::single(c::Write{span->addr(), std::move(source)});
  co_return co_await core.execute(std::move(write), std::move(held));
}

// Shared ownership lets a write in flight and the program hold the same span, whichever ends
// first.
base::Result<SharedSpan, NpuError> allocate_span(const NpuCore& core, uint64_t bytes) {
  return std::make_shared<const GuardedSpan>(VL_TRY(GuardedSpan::allocate(core, bytes)));
}

// An allocation on a core fails with the core's own errors.
NpuError npu_error_of(AllocError error) {
  if (auto* oom = std::get_if<alloc_error::OutOfMemory>(&error)) return npu_error::OutOfMemory{oom->error};
  if (auto* npu = std::get_if<alloc_error::Npu>(&error)) return std::move(npu->error);
  base::panic_unreachable(fmt::format("Unexpected error type {:?}", base::dbg(error)));
}

// Must be called before check_task, which empties the node's binaries. An absent stack or heap is
// shown as size 0.
std::string load_message(const Core& core, const NpuNode& node) {
  std::vector<uint64_t> blocks;
  for (const MemoryBlock& block : node.task_data.io_blocks) blocks.push_back(block.size);
  std::vector<std::string> lines;
  for (size_t i = 0; i < node.binaries.size(); ++i) lines.push_back(fmt::format("{}: {}", i, node.binaries[i]));
  const auto size_of = [](const std::optional<MemoryBlock>& block) { return block ? block->size : 0; };
  return fmt::format("Loading task to core {}: io block = {:?}, dram stack = {:#x}, heap size = {:#x}\n\t{}",
                     core.device(), base::dbg(blocks), size_of(node.task_data.dram_stack_block),
                     size_of(node.task_data.sram_heap_block), fmt::join(lines, "\n\t"));
}

// The coroutine takes everything by value, since it outlives the call that made it. Until the end
// the program is owned here alone, so a failure on the way drops it together with the spans it has
// gathered.
Task<base::Result<SharedProgram, ProgramLoadError>> load(NpuNode node, std::optional<std::string> ir_tag,
                                                         std::optional<std::string> alias, DeviceRef device,
                                                         std::optional<Buffer> reserved_stack) {
  using Failure = base::Unexpected<ProgramLoadError>;
  base::log::Span span(base::log::Level::Info, "telemetry_uncategorized", "load_to_device");
  detail::SpanScope scope;
  if (span.is_enabled()) {
    span.field("ir_tag", base::debug_string(ir_tag))
        .field("alias", base::debug_string(alias))
        .field("name", "NpuProgram::load_to_device")
        .field("cat", "Sprinter")
        .field("device", fmt::format("{}", device.device()));
    scope.enter(co_await boost::asio::this_coro::executor, span);
  }
  const NpuCore* found = device.core();
  if (found == nullptr) co_return Failure(NpuError(npu_error::NotNpuDevice{device.device()}));
  // The copy keeps the core through every suspension and is also what the program stores.
  const NpuCore core = *found;
  if (base::log::enabled(base::log::Level::Debug)) {
    // Building the text walks the whole node, hence the check of the level around it.
    VL_DEBUG(kLoadTarget, "{}", load_message(*core, node));
  }
  base::Result<CheckedTask, ProgramLoadError> checked = check_task(*core, node);
  if (!checked) co_return Failure(std::move(checked).error());

  auto program = std::make_shared<Program>();
  program->prep_core = core;
  // Binaries are written one at a time, each finished before the next is allocated. Their order is
  // the part index by which launches find them.
  for (size_t i = 0; i < checked->binaries.size(); ++i) {
    base::Result<SharedSpan, NpuError> binary_span = allocate_span(core, checked->binary_spans[i]);
    if (!binary_span) co_return Failure(std::move(binary_span).error());
    base::Result<void, NpuError> written = co_await write_to(*core, *binary_span, std::move(checked->binaries[i]));
    if (!written) co_return Failure(std::move(written).error());
    // Must come before the span is moved into the program below, as the address is read through
    // it. The size recorded is the rounded one, so a launch loads whole units of 256 bytes.
    program->double_buffering_loaded_states.push_back(
        {(*binary_span)->addr(), checked->binary_spans[i], checked->unit_size});
    program->double_buffering_loaded_spans.push_back(std::move(*binary_span));
  }
  if (checked->weight) {
    VL_DEBUG(kLoadTarget, "Copying weight to DRAM...");
    base::Result<SharedSpan, NpuError> weight_span = allocate_span(core, checked->weight_span);
    if (!weight_span) co_return Failure(std::move(weight_span).error());
    base::Result<void, NpuError> written = co_await write_to(*core, *weight_span, std::move(checked->weight->buffer));
    if (!written) co_return Failure(std::move(written).error());
    program->weight = std::move(*weight_span);
  }
  if (checked->stack_size) {
    if (reserved_stack) {
      // A reserved stack may be larger than the task asks for. A smaller one is a caller's mistake
      // and panics instead of returning an error.
      if (reserved_stack->size_in_bytes() < *checked->stack_size) {
        base::panic_assertion_failed("buf.bytes() >= block.size");
      }
      program->dram_stack = std::move(reserved_stack);
    } else {
      VL_WARN(kLoadTarget, "NPU DRAM stack is not reserved, allocating new one.");
      // Elements of one byte make the element count equal to the stack's size in bytes.
      base::Result<Buffer, AllocError> stack =
          Buffer::allocate(BufferElementType::U8, *checked->stack_size, Device(core->device()));
      if (!stack) co_return Failure(npu_error_of(std::move(stack).error()));
      program->dram_stack = std::move(*stack);
    }
  }
  VL_DEBUG(kLoadTarget, "Loaded task to core {}", core->device());
  program->io_block_sizes = std::move(checked->usage.io_block_sizes);
  program->inputs = std::move(checked->usage.inputs);
  program->outputs = std::move(checked->usage.outputs);
  program->backtraces = std::move(checked->backtraces);
  // Both names are set even when the caller gives none, so readers can dereference them without a
  // check.
  program->ir_tag = std::make_shared<const std::string>(ir_tag.value_or(""));
  program->alias = std::make_shared<const std::string>(alias.value_or("Task"));
  co_return SharedProgram(std::move(program));
}

}  // namespace

// A plain function that returns the coroutine: its body runs during the call, while the reference
// to `reserved` is still valid, and load receives its own handle to the stack.
Task<base::Result<SharedProgram, ProgramLoadError>> load_to_device(NpuNode node, std::optional<std::string> ir_tag,
                                                                   std::optional<std::string> alias, DeviceRef device,
                                                                   const ReservedStacks& reserved) {
  // The reservation is looked up now: the caller's table need not outlive the call.
  std::optional<Buffer> reserved_stack;
  // A device without a core is not refused here; load reports it as NotNpuDevice. A core with no
  // entry leaves the stack empty, and load allocates one if the task needs it.
  if (const NpuCore* core = device.core()) {
    if (const auto entry = reserved.find((*core)->device()); entry != reserved.end()) {
      reserved_stack = entry->second;
    }
  }
  return load(std::move(node), std::move(ir_tag), std::move(alias), std::move(device), std::move(reserved_stack));
}

}  // namespace sprinter
