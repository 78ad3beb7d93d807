/*
 * Pairs reads in two stages: the walk records positions and decides which reads are operands, then
 * the pairing turns those positions into pointers. The entries must be used with the list they
 * were made from, or one at least as long.
 */
#include "npu-ir/tensor_kernel/read_pairing.h"

#include <fmt/format.h>

#include <variant>

#include "base/panic.h"

namespace npu_ir::tensor_kernel {

namespace {

template <KernelSize Size>
const BasicRead<Size>* read_at(std::span<const BasicRead<Size>> reads, uint64_t position) {
  // Checks the position before the address is taken, as indexing a span does not.
  if (position >= reads.size()) {
    base::panic_index_out_of_bounds(fmt::format("{}", reads.size()), fmt::format("{}", position));
  }
  return &reads[position];
}

}  // namespace

template <KernelSize Size>
base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const BasicRead<Size>> reads) {
  std::vector<ReadWalkEntry> entries;
  for (uint64_t position = 0; position < reads.size(); ++position) {
    const bool subtracts = std::holds_alternative<subtraction::Tensor>(reads[position].subtraction);
    if (subtracts && position + 1 == reads.size()) {
      return base::unexpected(base::Report("next read for subtraction tensor should be exist"));
    }
    // The subtraction position is filled in even without a subtraction, and may then equal the
    // number of reads, so test the flag before using it.
    entries.push_back(ReadWalkEntry{subtracts, position + 1, position});
    // Skips the subtracted read without looking at its own subtraction: [Tensor, Tensor, None]
    // gives entries at 0 and 2.
    if (subtracts) ++position;
  }
  return entries;
}

// The pairs borrow from `reads`, whose storage must outlive them and stay in place.
template <KernelSize Size>
std::vector<ReadPair<Size>> pair_read_operands(std::span<const ReadWalkEntry> entries,
                                               std::span<const BasicRead<Size>> reads) {
  std::vector<ReadPair<Size>> pairs;
  pairs.reserve(entries.size());
  for (const ReadWalkEntry& entry : entries) {
    const BasicRead<Size>* read = read_at(reads, entry.position);
    pairs.push_back({read, entry.has_subtraction_tensor ? read_at(reads, entry.subtraction_position) : nullptr});
  }
  return pairs;
}

template base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const Read>);
template base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const SymRead>);
template std::vector<ReadPair<uint64_t>> pair_read_operands(std::span<const ReadWalkEntry>, std::span<const Read>);
template std::vector<ReadPair<npu_ir_common::SymExpr>> pair_read_operands(std::span<const ReadWalkEntry>,
                                                                          std::span<const SymRead>);

}  // namespace npu_ir::tensor_kernel
