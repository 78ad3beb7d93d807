/*
 * Computes a tensor kernel operand by operand. calculate_tensor_kernel pairs the reads into
 * operands, and KernelOperands evaluates one only when a stage asks for it, so errors surface in
 * operand order. One running result passes through the optional contraction, then the optional
 * vector-ops program, and last the write. The index of the first operand not yet consumed links
 * the stages: 1 without ein-ops, 2 with them.
 */
#include "npu-executor-common/tensor_kernel/kernel_calculate.h"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <vector>

#include "npu-executor-common/tensor_kernel/evaluation_values.h"
#include "npu-executor-common/tensor_kernel/read_input.h"
#include "npu-executor-common/tensor_kernel/vector_ops/program_calculate.h"
#include "npu-executor-common/tensor_kernel/write_output.h"
#include "npu-ir/tensor_kernel/ein_ops.h"
#include "npu-ir/tensor_kernel/kernel_table.h"
#include "npu-ir/tensor_kernel/read_pairing.h"

namespace npu_executor_common {

namespace {

using npu_ir::tensor_kernel::Read;
using npu_ir::tensor_kernel::ReadPair;
using npu_ir::tensor_kernel::ReadWalkEntry;
using npu_ir_common::TensorLike;
using OperandTensor = base::Result<TensorLike, base::Report>;

// The read's printed table, "Read" beside its input descriptor, a rule line below every row.
std::string printed_read(const Read& read) {
  // Rows that cannot be made fall back to one plain line, so building the context never replaces
  // the read's own error.
  auto rows = npu_ir::tensor_kernel::table_rows(read, "Read");
  if (!rows) return fmt::format("Read {}", read.input);
  return npu_ir::tensor_kernel::render_table(*rows, npu_ir::tensor_kernel::TableRules::EveryRow);
}

// The table is rendered only on failure. A subtracted read comes through here too, so its failure
// shows its own table and not that of the read it is subtracted from.
OperandTensor read_in_context(const Read& read, const TensorLike& input, std::optional<TensorLike> subtracted) {
  OperandTensor result = read_input(read, input, std::move(subtracted));
  if (!result) return base::unexpected(std::move(result).error().context(printed_read(read)));
  return result;
}

// The operands of one kernel: entries_[k] and pairs_[k] both describe operand k. The reads and
// inputs are pointed to, not owned, and must outlive this object.
class KernelOperands {
 public:
  KernelOperands(std::vector<ReadWalkEntry> entries, std::vector<ReadPair<uint64_t>> pairs,
                 std::span<const TensorLike* const> inputs)
      : entries_(std::move(entries)), pairs_(std::move(pairs)), inputs_(inputs) {}

  size_t count() const { return entries_.size(); }
  const Read& main_read(size_t k) const { return *pairs_[k].read; }

  // Needs k below count(). Nothing is cached, so a second call reads again. With reads 0, 1 and 2,
  // read 0 subtracting a tensor, operand 0 is read 0 less read 1, and operand 1 is read 2.
  OperandTensor evaluate(size_t k) const {
    const ReadWalkEntry& entry = entries_[k];
    std::optional<TensorLike> subtracted;
    if (entry.has_subtraction_tensor) {
      subtracted = VL_TRY(read_in_context(*pairs_[k].subtracted, *inputs_[entry.subtraction_position], std::nullopt));
    }
    return read_in_context(*pairs_[k].read, *inputs_[entry.position], std::move(subtracted));
  }

 private:
  std::vector<ReadWalkEntry> entries_;
  std::vector<ReadPair<uint64_t>> pairs_;
  std::span<const TensorLike* const> inputs_;
};

// KernelOperands whose main read declares Float32 enter a contraction at bf16 precision.
bool rounds_to_bfloat16(const Read& read) {
  return read.input.element_type.kind() == npu_ir_common::ElementKind::Float32;
}

// The kind the read declares decides, not the tensor's present one: an operand declared in a
// narrower float kind is Float32 by now, yet stays unrounded.
base::Result<void, base::Report> prepare_contraction_operand(const Read& read, TensorLike& operand) {
  if (!rounds_to_bfloat16(read)) return {};
  return round_to_bfloat16(operand);
}

// The contraction of the first two operands. Two f32 operands are rounded as the contraction
// copies them, which spares a rounded copy of each; others are rounded first.
OperandTensor contract(const npu_ir::tensor_kernel::EinOps& ein_ops, const KernelOperands& operands, TensorLike lhs,
                       TensorLike rhs) {
  const Read& lhs_read = operands.main_read(0);
  const Read& rhs_read = operands.main_read(1);
  // One operand of another kind is enough to leave the f32 path. Each side is then still rounded
  // or not by its own read's declaration.
  if (lhs.element_type.kind() != npu_ir_common::ElementKind::Float32 ||
      rhs.element_type.kind() != npu_ir_common::ElementKind::Float32) {
    VL_TRY(prepare_contraction_operand(lhs_read, lhs));
    VL_TRY(prepare_contraction_operand(rhs_read, rhs));
    return ein_ops.calculate(std::move(lhs), std::move(rhs));
  }
  npu_ir::tensor_kernel::F32OperandTransforms transforms;
  if (rounds_to_bfloat16(lhs_read)) {
    // The transform returns nothing and cannot report a failure, so a refusal has to be found
    // here, before the contraction starts.
    VL_TRY(check_bfloat16_words(lhs));
    transforms.lhs = &round_words_to_bfloat16;
  }
  if (rounds_to_bfloat16(rhs_read)) {
    VL_TRY(check_bfloat16_words(rhs));
    transforms.rhs = &round_words_to_bfloat16;
  }
  return npu_ir::tensor_kernel::calculate_ein_ops(ein_ops, std::move(lhs), std::move(rhs), transforms);
}

}  // namespace

base::Result<TensorLike, base::Report> calculate_tensor_kernel(const npu_ir::tensor_kernel::TensorKernel& kernel,
                                                               std::span<const TensorLike* const> inputs) {
  const std::span<const Read> reads = kernel.reads;
  std::vector<ReadWalkEntry> entries = VL_TRY(npu_ir::tensor_kernel::walk_reads(reads));
  if (entries.empty()) return base::unexpected(base::Report("a tensor kernel without reads has nothing to compute"));
  // Guards the unchecked inputs_ lookups in KernelOperands. The count is compared with the reads,
  // not the operands, because a subtracted read uses up an input as well.
  if (inputs.size() < reads.size()) {
    return base::unexpected(
        base::Report(fmt::format("the tensor kernel has {} reads but {} inputs", reads.size(), inputs.size())));
  }
  // The pairing reads entries, so it must come before entries is moved into the operands.
  std::vector<ReadPair<uint64_t>> pairs =
      npu_ir::tensor_kernel::pair_read_operands(std::span<const ReadWalkEntry>(entries), reads);
  const KernelOperands operands(std::move(entries), std::move(pairs), inputs);

  TensorLike result = VL_TRY(operands.evaluate(0));
  size_t next = 1;
  if (kernel.ein_ops) {
    if (operands.count() < 2) return base::unexpected(base::Report("the ein-ops of a tensor kernel need two operands"));
    TensorLike rhs = VL_TRY(operands.evaluate(1));
    result = VL_TRY(contract(*kernel.ein_ops, operands, std::move(result), std::move(rhs)));
    next = 2;
  }
  // Without a program the operands from next on are not evaluated at all.
  if (kernel.vector_ops) {
    std::vector<TensorLike> program_inputs;
    // The running result plus the operands left: three operands after a contraction give 3 - 2 + 1
    // = 2. The checks above keep next at or below count(), so the subtraction cannot wrap.
    program_inputs.reserve(operands.count() - next + 1);
    program_inputs.push_back(std::move(result));
    for (; next < operands.count(); ++next) program_inputs.push_back(VL_TRY(operands.evaluate(next)));
    std::vector<const TensorLike*> bound;
    // Pointers are taken only once the vector is complete, since growth would move its elements.
    for (const TensorLike& input : program_inputs) bound.push_back(&input);
    result = VL_TRY(calculate_vector_ops(*kernel.vector_ops, bound));
  }
  return write_output(kernel.write, result);
}

}  // namespace npu_executor_common
