// The operands of a tensor kernel's reads, taken in pairs: a read whose subtraction is `Tensor`
// subtracts the tensor that the read after it yields, so that read comes with it and is no
// operand of its own.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-ir/tensor_kernel/read_records.h"

namespace npu_ir::tensor_kernel {

// One operand of the walk over the reads: the read at `position` and, when
// `has_subtraction_tensor`, the read at `subtraction_position` (the one after it) that yields
// the subtracted tensor.
struct ReadWalkEntry {
  bool has_subtraction_tensor = false;
  uint64_t subtraction_position = 0;
  uint64_t position = 0;
  friend bool operator==(const ReadWalkEntry&, const ReadWalkEntry&) = default;
};

// A read and the read whose tensor it subtracts, if any; both point into the kernel's reads.
template <KernelSize Size>
struct ReadPair {
  const BasicRead<Size>* read = nullptr;
  const BasicRead<Size>* subtracted = nullptr;
};

// The reads in order, each read with a `Tensor` subtraction taking the next one along; the
// error "next read for subtraction tensor should be exist" when the last read has one.
template <KernelSize Size>
base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const BasicRead<Size>> reads);

// One pair per entry, in entry order. A position at or past the end of `reads` stops with
// "index out of bounds: the len is {} but the index is {}".
template <KernelSize Size>
std::vector<ReadPair<Size>> pair_read_operands(std::span<const ReadWalkEntry> entries,
                                               std::span<const BasicRead<Size>> reads);

extern template base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const Read>);
extern template base::Result<std::vector<ReadWalkEntry>, base::Report> walk_reads(std::span<const SymRead>);
extern template std::vector<ReadPair<uint64_t>> pair_read_operands(std::span<const ReadWalkEntry>,
                                                                   std::span<const Read>);
extern template std::vector<ReadPair<npu_ir_common::SymExpr>> pair_read_operands(std::span<const ReadWalkEntry>,
                                                                                 std::span<const SymRead>);

}  // namespace npu_ir::tensor_kernel
