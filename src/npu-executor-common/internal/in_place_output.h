// An operator's output written in place of a fresh block, for the one operator that the
// supertask plan calculates on the calling thread. The plan offers either
//   - Offered::Operand: the buffer of an operand that dies at the operator and that nothing
//     else holds; the element-wise binary driver takes it when it writes its output densely,
//     the output has exactly the operand's bytes and the operand is one it reads, element by
//     element at the output's positions; or
//   - Offered::OutputTarget: the memory that the caller copies a graph output into, for the
//     operator that alone writes that output (the caller's, overlapping no operand); the
//     driver writes its dense output there when the output has exactly its bytes, before it
//     looks at an operand.
// An offer is taken at most once and ends with its scope.
#pragma once

#include <cstdint>
#include <optional>

#include "npu-ir-common/buffer/ir_buffer.h"

namespace npu_executor_common {

enum class Offered : uint8_t { Operand, OutputTarget };

class InPlaceOffer {
 public:
  // An operand must hold its block alone (after IrBuffer::make_mut); either must outlive the
  // offer.
  explicit InPlaceOffer(const npu_ir_common::IrBuffer& buffer, Offered what = Offered::Operand);
  ~InPlaceOffer();
  InPlaceOffer(const InPlaceOffer&) = delete;
  InPlaceOffer& operator=(const InPlaceOffer&) = delete;

 private:
  Offered what_;
  const npu_ir_common::IrBuffer* previous_;
};

// The offered output target's buffer when its window is `size` bytes, else the offered
// operand's buffer (sharing its block) when its window is `size` bytes and is the window of
// `lhs` or of `rhs`; the offer is then taken. None otherwise.
std::optional<npu_ir_common::IrBuffer> take_in_place_output(uint64_t size, const npu_ir_common::IrBuffer& lhs,
                                                            const npu_ir_common::IrBuffer& rhs);

}  // namespace npu_executor_common
