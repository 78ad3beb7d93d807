/*
 * Computes how many bytes a commit writes and then writes them. convert_commit_data first takes
 * the expected size from committed_bytes, which also rejects unsuitable input, and only then
 * chooses a plain copy or a narrowing loop. Both narrowing conversions share one loop, which
 * receives its rounding function as a template argument.
 */
#include "npu-ir/tu_commands/commit_conversion.h"

#include <fmt/format.h>

#include <cstring>

#include "base/panic.h"
#include "base/target_clones.h"
#include "npu-alu/bf16_rounding.h"

namespace npu_ir {
namespace {

// One pass over whole values, loads and stores through memcpy so that the loop vectorises.
template <uint16_t (*narrow)(uint32_t)>
VL_CLONED_BODY inline void narrow_all_body(const uint8_t* input, uint8_t* output, std::size_t values) {
  for (std::size_t i = 0; i < values; ++i) {
    uint32_t bits = 0;
    std::memcpy(&bits, input + 4 * i, 4);
    const uint16_t half = narrow(bits);
    std::memcpy(output + 2 * i, &half, 2);
  }
}

// As a template argument the function is known at compile time, so the call can be inlined into
// the loop.
template <uint16_t (*narrow)(uint32_t)>
void narrow_all(const uint8_t* input, uint8_t* output, std::size_t values) {
  return base::avx2_or_baseline([&]() VL_CLONED_BODY { return narrow_all_body<narrow>(input, output, values); });
}

}  // namespace

base::Result<uint64_t, base::Report> committed_bytes(CommitConversion conversion, uint64_t input_bytes) {
  if (conversion == CommitConversion::NoCommitConversion) return input_bytes;
  // 12 input bytes are three f32 values and give 6 bytes; 10 are refused.
  if (input_bytes % 4 != 0) {
    return base::unexpected(base::Report(fmt::format("{} committed bytes are no whole number of f32 values for {}",
                                                     input_bytes, base::reflect::enumerator_name(conversion))));
  }
  return input_bytes / 2;
}

base::Result<void, base::Report> convert_commit_data(CommitConversion conversion, std::span<const uint8_t> input,
                                                     std::span<uint8_t> output) {
  const uint64_t size = VL_TRY(committed_bytes(conversion, input.size()));
  // Checked before any write, because the loops below trust the input's length and would run past
  // a shorter output.
  if (output.size() != size) base::panic_assert_eq_failed(std::to_string(output.size()), std::to_string(size));
  switch (conversion) {
    case CommitConversion::NoCommitConversion:
      // An empty span may hold a null pointer, which memcpy does not accept even for zero bytes.
      if (!input.empty()) std::memcpy(output.data(), input.data(), input.size());
      break;
    case CommitConversion::CommitF32ToBf16:
      narrow_all<npu_alu::bf16_narrow_flushing>(input.data(), output.data(), input.size() / 4);
      break;
    case CommitConversion::CommitF32ToBf16Relu:
      narrow_all<npu_alu::bf16_narrow_flushing_relu>(input.data(), output.data(), input.size() / 4);
      break;
  }
  return {};
}

}  // namespace npu_ir
