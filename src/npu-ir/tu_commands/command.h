// The commands of the tensor unit of the second-generation chip as the IR stores them: the
// command enumeration `Command` with its eight kinds, each stored as {"Kind": {"inner": ...}},
// and the records only commands use (the commit targets, the memset and void commands). The
// unit records of the stages are in their own headers.
#pragma once

#include <fmt/core.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/boxed.h"
#include "base/json_field_rules.h"
#include "base/out_of_line.h"
#include "base/reflect.h"
#include "base/report.h"
#include "base/result.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/element/pad_value.h"
#include "npu-ir-common/shape/multi/multi_shape.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/shape/placement/projection_shape.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/tensor/buffer_type.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/aligned_num.h"
#include "npu-ir/tu_commands/copy_commands.h"
#include "npu-ir/tu_commands/execution_context.h"
#include "npu-ir/tu_commands/fetch_sequencer.h"
#include "npu-ir/tu_commands/fetch_unit.h"
#include "npu-ir/tu_commands/global_adder_tree.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-ir/tu_commands/register_file_records.h"
#include "npu-ir/tu_commands/stage_records.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_ir {

struct WriteToVectorRegisterFile {
  uint64_t data_offset = 0;
  uint64_t rf_size = 0;
  uint64_t write_row_offset = 0;
  uint64_t write_row_stride = 0;
  friend bool operator==(const WriteToVectorRegisterFile&, const WriteToVectorRegisterFile&) = default;
};
VL_RECORD(WriteToVectorRegisterFile, "WriteToVectorRegisterFile", data_offset, rf_size, write_row_offset,
          write_row_stride)

struct WriteToTensorRegisterFile {
  WriteToRegisterFile write_to_register_file;
  uint64_t mac_rows = 0;
  npu_ir_common::MultiShape output_shape;
  friend bool operator==(const WriteToTensorRegisterFile&, const WriteToTensorRegisterFile&) = default;
  // The writer's source shape and element type, its flit pruning, and the shape written.
  friend fmt::appender format_display(fmt::appender out, const WriteToTensorRegisterFile& write);
};
VL_RECORD(WriteToTensorRegisterFile, "WriteToTensorRegisterFile", write_to_register_file, mac_rows, output_shape)

namespace commit_to {
struct Sram {
  CommitUnit commit_unit;
  friend bool operator==(const Sram&, const Sram&) = default;
};
VL_RECORD(Sram, "Sram", commit_unit)
struct Trf {
  WriteToTensorRegisterFile write_to_tensor_register_file;
  friend bool operator==(const Trf&, const Trf&) = default;
};
VL_RECORD(Trf, "Trf", write_to_tensor_register_file)
struct Vrf {
  WriteToVectorRegisterFile write_to_vector_register_file;
  friend bool operator==(const Vrf&, const Vrf&) = default;
};
VL_RECORD(Vrf, "Vrf", write_to_vector_register_file)
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
}  // namespace commit_to

// Where a tensor-unit execution puts its result.
struct CommitTo : std::variant<commit_to::Sram, commit_to::Trf, commit_to::Vrf, commit_to::None> {
  using variant::variant;
};

// The tensors a command produces, without data: its result (none when its pass ends in a
// write that leaves none), the vector accumulators' outputs and the pass's branch log. Visited
// in that order.
struct CommandOutputTensors {
  std::optional<npu_ir_common::TensorLike> main_output;
  std::vector<npu_ir_common::TensorLike> vacc_outputs;
  std::optional<npu_ir_common::TensorLike> branch_log_output;
  // The present tensors in visiting order.
  std::vector<const npu_ir_common::TensorLike*> tensors() const;
};
VL_RECORD(CommandOutputTensors, "CommandOutputTensors", main_output, vacc_outputs, branch_log_output)

// One pass of data through the unit's pipeline, from the fetch stage to a commit target. A
// left-out "context_id" is Random.
struct CommandTuExec {
  FetchUnit fetch_unit;
  std::optional<OperationUnit> operation_unit;
  std::optional<GlobalAdderTree> global_adder_tree;
  std::optional<VePass> pass_op;
  std::optional<CastCompaction> cast_compaction;
  std::optional<TransposeEngine> transpose_engine;
  CommitTo commit_to;
  npu_ir_common::MultiShape output_shape;
  ExecutionContext context;
  ContextId context_id;
  uint64_t num_exec = 0;
  std::vector<npu_ir_common::TaggedAxis> loop_axes;
  bool fill_output_zero = false;

  // Appends the printed block: the repetition, the fetch, the stages present, the commit
  // target and the context, leaving out what is at its default. Fails when the source shape,
  // the fetch size or a stage's shape cannot be derived, or a pass node cannot be printed; the
  // lines before the failure stay appended.
  base::Result<void, base::Report> print(std::string& out) const;

  // The shape of the result: output_shape, with an "exec" axis of num_exec positions first in
  // its InSlice class when num_exec is above 1 (the class_axes error without that class).
  base::Result<npu_ir_common::MultiShape, base::Report> main_output_shape() const;
  // By commit target: the commit unit's output type, the register-file writer's, the fetch
  // network's (Vrf without a pass) or the pass's output type (Vrf with one), the fetch's
  // source type (None).
  base::Result<npu_ir_common::ElementType, base::Report> main_output_element_type() const;
  // The result tensor: the pass's vector-register output when it ends in WriteVrf; none when
  // it ends in a storing Blocking LocalReduce or filters everything out; else a tensor of the
  // main output shape and type in Trf (Trf), Vrf (Vrf) or Sram (Sram, None).
  base::Result<std::optional<npu_ir_common::TensorLike>, base::Report> main_output() const;
  // The main output, no accumulator outputs, and with the pass's write_log the branch log as
  // RawInt4 in Vrf over the pass's output buffer shape.
  base::Result<CommandOutputTensors, base::Report> output_tensors() const;
  friend bool operator==(const CommandTuExec&, const CommandTuExec&) = default;
};
VL_RECORD(CommandTuExec, "CommandTuExec", fetch_unit, operation_unit, global_adder_tree, pass_op, cast_compaction,
          transpose_engine, commit_to, output_shape, context, context_id, num_exec, loop_axes, fill_output_zero)
VL_JSON_FIELD_RULES(CommandTuExec, base::json::defaulted("context_id"))

// Loads the tensor register file. Printed as three lines: the writer's source shape and
// element type, its flit pruning, and the shape loaded.
struct CommandStoTrf {
  LoadTensorRegisterFile load_tensor_register_file;
  friend fmt::appender format_display(fmt::appender out, const CommandStoTrf& store);
  friend bool operator==(const CommandStoTrf&, const CommandStoTrf&) = default;
};
VL_RECORD(CommandStoTrf, "CommandStoTrf", load_tensor_register_file)

struct CommandStoVrf {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  npu_ir_common::MultiShape fn_output_shape;
  npu_ir_common::ElementType vrf_element_type;
  AlignedNum<uint32_t> vrf_address;
  uint64_t write_skip_flit_count = 0;
  uint64_t write_row_stride = 0;
  uint64_t write_row_offset = 0;
  uint64_t write_row_count = 0;
  npu_ir_common::MultiShape output_shape;
  ExecutionContext execution_context;
  // The length of one written flit: the fetch network width, doubled for a dual-channel main
  // context.
  uint64_t flit_size() const;
  // The length skipped before writing starts, write_skip_flit_count flits; an error past 64
  // bits.
  base::Result<uint64_t, base::Report> write_skip_size() const;
  friend bool operator==(const CommandStoVrf&, const CommandStoVrf&) = default;
};
VL_RECORD(CommandStoVrf, "CommandStoVrf", fetch_sequencer, fetch_network, fn_output_shape, vrf_element_type,
          vrf_address, write_skip_flit_count, write_row_stride, write_row_offset, write_row_count, output_shape,
          execution_context)

struct CommandStoTab {
  FetchSequencer fetch_sequencer;
  FetchNetwork fetch_network;
  CommitUnit commit_unit;
  uint64_t table_dup_count = 0;
  npu_ir_common::ElementType key_element_type;
  friend bool operator==(const CommandStoTab&, const CommandStoTab&) = default;
};
VL_RECORD(CommandStoTab, "CommandStoTab", fetch_sequencer, fetch_network, commit_unit, table_dup_count,
          key_element_type)

namespace axis_position {
struct Head {
  uint8_t axis = 0;
  friend bool operator==(const Head&, const Head&) = default;
};
VL_TUPLE_RECORD(Head, "Head", axis)
struct Tail {
  uint8_t axis = 0;
  friend bool operator==(const Tail&, const Tail&) = default;
};
VL_TUPLE_RECORD(Tail, "Tail", axis)
}  // namespace axis_position

// An axis counted from the head or from the tail of an axis list.
struct AxisPosition : std::variant<axis_position::Head, axis_position::Tail> {
  using variant::variant;
};

struct CommandParallelMemSetRange {
  uint64_t offset = 0;
  uint64_t size = 0;
  friend bool operator==(const CommandParallelMemSetRange&, const CommandParallelMemSetRange&) = default;
};
VL_RECORD(CommandParallelMemSetRange, "CommandParallelMemSetRange", offset, size)

struct CommandParallelMemSetInner {
  CommandParallelMemSetRange partitioning_range;
  CommandParallelMemSetRange in_slice_range;
  npu_ir_common::PadValue value;
  friend bool operator==(const CommandParallelMemSetInner&, const CommandParallelMemSetInner&) = default;
};
VL_RECORD(CommandParallelMemSetInner, "CommandParallelMemSetInner", partitioning_range, in_slice_range, value)

struct CommandParallelMemSet {
  npu_ir_common::BufferShape shape;
  npu_ir_common::ElementType element_type;
  uint8_t partitioning_axis = 0;
  AxisPosition in_slice_axis;
  std::vector<CommandParallelMemSetInner> ranges;
  friend bool operator==(const CommandParallelMemSet&, const CommandParallelMemSet&) = default;
};
VL_RECORD(CommandParallelMemSet, "CommandParallelMemSet", shape, element_type, partitioning_axis, in_slice_axis, ranges)

struct CommandVoid {
  uint64_t num_cycle = 0;
  npu_ir_common::ProjectionShape output_shape;
  npu_ir_common::BufferType output_buffer_type = npu_ir_common::BufferType::Dram;
  npu_ir_common::ElementType output_element_type;
  ExecutionContext execution_context;
  friend bool operator==(const CommandVoid&, const CommandVoid&) = default;
};
VL_RECORD(CommandVoid, "CommandVoid", num_cycle, output_shape, output_buffer_type, output_element_type,
          execution_context)

namespace command {
inline constexpr char kTuExec[] = "TuExec";
inline constexpr char kStoTrf[] = "StoTrf";
inline constexpr char kStoVrf[] = "StoVrf";
inline constexpr char kStoTab[] = "StoTab";
inline constexpr char kParallelCopy[] = "ParallelCopy";
inline constexpr char kParallelMemSet[] = "ParallelMemSet";
inline constexpr char kConcat[] = "Concat";
inline constexpr char kVoid[] = "Void";

// The content of every kind: a record with the one key "inner".
template <class T, const char* kName>
struct Kind {
  T inner;
  friend bool operator==(const Kind&, const Kind&) = default;
  VL_RECORD_IN_CLASS(Kind, kName, inner)
};

using TuExec = Kind<CommandTuExec, kTuExec>;
using StoTrf = Kind<CommandStoTrf, kStoTrf>;
using StoVrf = Kind<CommandStoVrf, kStoVrf>;
using StoTab = Kind<CommandStoTab, kStoTab>;
// Copies between partitions; a null entry is an absent slot.
using ParallelCopy = Kind<std::vector<std::optional<CommandParallelCopy>>, kParallelCopy>;
using ParallelMemSet = Kind<std::vector<std::optional<CommandParallelMemSet>>, kParallelMemSet>;
using Concat = Kind<CommandConcat, kConcat>;
using Void = Kind<CommandVoid, kVoid>;
}  // namespace command

// Its reading, rendering and equality, and its copies, moves and destruction, are compiled
// once (command_read.cpp, command_rules.cpp, command_copies.cpp): each instantiates the whole
// tree of records below the commands.
struct Command : std::variant<command::TuExec, command::StoTrf, command::StoVrf, command::StoTab, command::ParallelCopy,
                              command::ParallelMemSet, command::Concat, command::Void> {
  using variant::variant;
  Command();
  Command(const Command& other);
  Command(Command&& other) noexcept(std::is_nothrow_move_constructible_v<variant>);
  Command& operator=(const Command& other);
  Command& operator=(Command&& other) noexcept(std::is_nothrow_move_assignable_v<variant>);
  ~Command();
  friend bool operator==(const Command& a, const Command& b);
  friend base::Result<Command, base::json::ReadError> read_json(const base::json::Value& value,
                                                                base::json::Tag<Command>);
  // The rendering hook is defined here, hidden, so that where the rendering is instantiated it
  // is no candidate for the kinds, which convert to a command.
  friend bool debug_fmt(base::DebugWriter& writer, const Command& command) { return render_rules(writer, command); }
  static bool render_rules(base::DebugWriter& writer, const Command& command);

  // The tensor the command reads: the source of its fetch sequencer (with the sequencer's
  // constant data for a TuExec), or the shape and element type of the first present entry of
  // a list command, else without data (an empty buffer). Errors: "unsupported" for Concat and
  // Void, a list command without a present entry, a multi-shape input without a buffer form.
  base::Result<npu_ir_common::TensorLike, base::Report> source_tensor() const;

  // The kind's name, followed for TuExec, StoTrf and Concat by a line break and the command's
  // block. A TuExec block that cannot be printed ends with "<printing stopped: reason>".
  friend fmt::appender format_display(fmt::appender out, const Command& command);
};

}  // namespace npu_ir
