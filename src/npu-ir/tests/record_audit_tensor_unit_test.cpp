// The audit of tensor-unit commands and unit records against the field lists of their renderings.
// Each row is a record or enumeration with the field list its rendering must show (record
// form "Name { fields }", kinds of an enumeration in declaration order joined by " | "),
// and a default value copied must equal the source and render the same.
#include <gtest/gtest.h>

#include "npu-ir/operators/operator_values.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/tu_commands/tensor_unit.h"
#include "record_audit.h"

namespace npu_ir {
namespace {

using namespace testing;

// A command and the units it holds are audited one by one, because a row stops at field names.
// CommandTuExec shows "fetch_unit" but nothing of its contents; those are covered by the FetchUnit
// row. The Command row likewise gives "TuExec { inner }" for the kind, and the fields of the
// command itself stand in the CommandTuExec row. A new field in a command changes that command's
// row and leaves the Command row alone, whereas a new kind of command changes the Command row and
// calls for a row for its own record.
TEST(RecordAudit, TensorUnitCommandsAndUnitRecords) {
  // Kinds appear in the order they are declared, not sorted, so None comes first in ValidCountInfo
  // and PromotionInfo but last in CommitTo, and moving a kind breaks the row even when nothing
  // else changes. A list of bare names such as "FirstHalf | SecondHalf | Full" has the same form
  // whether it comes from plain enumerators or from kinds without fields, so the row does not tell
  // which of the two the type is. ContextId mixes both forms: "Random" has no fields and "Id {
  // inner }" has one.
  expect_audit({
      {audit<CommandTuExec>(), "CommandTuExec { fetch_unit, operation_unit, global_adder_tree, pass_op, cast_compaction, transpose_engine, commit_to, output_shape, context, context_id, num_exec, loop_axes, fill_output_zero }"},
      {audit<CommandStoTrf>(), "CommandStoTrf { load_tensor_register_file }"},
      {audit<CommandStoVrf>(), "CommandStoVrf { fetch_sequencer, fetch_network, fn_output_shape, vrf_element_type, vrf_address, write_skip_flit_count, write_row_stride, write_row_offset, write_row_count, output_shape, execution_context }"},
      {audit<CommandStoTab>(), "CommandStoTab { fetch_sequencer, fetch_network, commit_unit, table_dup_count, key_element_type }"},
      {audit<CommandContext>(), "CommandContext { sram_inputs, trf, ve_rhs_scalar_reg_srams, ve_rhs_vrfs, ve_rhs_vacc, lookup_table, fetch_custom_base, commit_custom_base, custom_snoop_bitmap, custom_padding, branch_log, vrf_cache_scratchpad, trf_scratchpad, shared_input, zero_points }"},
      {audit<CommandOutputs>(), "CommandOutputs { main_output, vacc_outputs, branch_log_output }"},
      {audit<TensorUnit>(), "TensorUnit { fetch_sequencer, fetch_network, load_tensor_register_file, operation_unit, global_adder_tree, vector_register_file_unit, vector_engine, local_vector_reduce_tree, cast_compaction, transpose_engine, commit_unit, output_shape, gat_after_ve, context, context_id, write_to_tensor_register_file }"},
      {audit<FetchUnit>(), "FetchUnit { fetch_sequencer, fetch_network }"},
      {audit<OperationUnit>(), "OperationUnit { feed_buffer, tensor_register_file_sequencer, dot_product_engine }"},
      {audit<GlobalAdderTree>(), "GlobalAdderTree { input_shape, element_type, contraction_mode, num_contraction_axes, promoted_axes, output_padding, promotion_info, valid_count, context, context_id }"},
      {audit<LocalVectorReduceTree>(), "LocalVectorReduceTree { input_shape, original_shape, element_type, contraction_mode, group_size, acc_groups, fxp_shift_rounding_mode, context, context_id }"},
      {audit<TransposeEngine>(), "TransposeEngine { input_shape, sliced_shape, output_shape, element_type, fetch_in_cols, fetch_in_rows, fetch_out_rows, te_valid_length_multiple, context, context_id }"},
      {audit<VectorRegisterFileUnit>(), "VectorRegisterFileUnit { load_vector_register_file, vector_register_file_sequencer }"},
      {audit<VectorRegisterFileSequencer>(), "VectorRegisterFileSequencer { read_indexer, write_indexer }"},
      {audit<VectorRegisterFileIndexer>(), "VectorRegisterFileIndexer { sequencer, indexer_module, read_mode, tile_axis_size }"},
      {audit<TileAxisSize>(), "TileAxisSize { index, size }"},
      {audit<WriteToVectorRegisterFile>(), "WriteToVectorRegisterFile { data_offset, rf_size, write_row_offset, write_row_stride }"},
      {audit<WriteToTensorRegisterFile>(), "WriteToTensorRegisterFile { write_to_register_file, mac_rows, output_shape }"},
      {audit<Command>(), "TuExec { inner } | StoTrf { inner } | StoVrf { inner } | StoTab { inner } | ParallelCopy { inner } | ParallelMemSet { inner } | Concat { inner } | Void { inner }"},
      {audit<CommitTo>(), "Sram { commit_unit } | Trf { write_to_tensor_register_file } | Vrf { write_to_vector_register_file } | None"},
      {audit<ExecutionContext>(), "Main { dual_channel } | Sub"},
      {audit<ContextId>(), "Random | Id { inner }"},
      {audit<FetchSequencerCommon>(), "Base(..) | Multi(..)"},
      {audit<TensorRegisterFileWrite>(), "None | Some { write_to_register_file, mac_rows }"},
      {audit<ValidCountInfo>(), "None | OriginalShape { shape }"},
      {audit<PromotionInfo>(), "None | PartialBroadcast { destinations }"},
      {audit<GatContractionMode>(), "GatAdd | GatMax | GatMin | GatMul | GatAddSat"},
      {audit<FxpShiftRoundingMode>(), "AwayFromZero | ToNearestEven | KeepSticky"},
      {audit<TrfMode>(), "FirstHalf | SecondHalf | Full"},
  });
}

}  // namespace
}  // namespace npu_ir
