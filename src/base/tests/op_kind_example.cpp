/*
 * Computes output element counts with one overload per payload type, selected by visiting the
 * payload.
 */
#include "op_kind_example.h"

#include <functional>
#include <numeric>

#include "base/out_of_line_define.h"

namespace base::op_example {

namespace {

uint64_t output_elements_of(const AddOp&, uint64_t input_elements) { return input_elements; }

// Ten elements with kernel 3 give 8. A larger kernel returns 0 before the unsigned subtraction
// could wrap.
uint64_t output_elements_of(const ConvOp& op, uint64_t input_elements) {
  return input_elements < op.kernel ? 0 : input_elements - op.kernel + 1;
}

// An empty shape gives 1, the empty product.
uint64_t output_elements_of(const ReshapeOp& op, uint64_t) {
  return std::accumulate(op.shape.begin(), op.shape.end(), uint64_t{1}, std::multiplies<>());
}

}  // namespace

uint64_t output_elements(const OpPayload& op, uint64_t input_elements) {
  return op.visit([&](const auto& payload) { return output_elements_of(payload, input_elements); });
}

VL_OUT_OF_LINE_DEFINE(OpPayload)

}  // namespace base::op_example
