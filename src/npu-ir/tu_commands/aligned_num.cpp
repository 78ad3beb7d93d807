#include "npu-ir/tu_commands/aligned_num.h"

#include <string>

#include "base/debug.h"
#include "base/json_read.h"
#include "npu-alu/config_alignments.h"

namespace npu_ir {

namespace {

template <class Inner>
bool write_with_alignment(base::DebugWriter& writer, uint64_t alignment, const Inner& write_inner) {
  return writer.write("AlignedNum(alignment: ") && writer.write(std::to_string(alignment)) &&
         writer.write(", inner: ") && write_inner() && writer.write(")");
}

}  // namespace

template <>
uint64_t AlignedNum<uint32_t>::alignment() {
  return npu_alu::global_config_aligned_size();
}

template <>
uint64_t AlignedNum<int64_t>::alignment() {
  return npu_alu::global_config_totals();
}

template <>
base::Result<AlignedNum<uint32_t>, base::json::ReadError> AlignedNum<uint32_t>::deserialize(
    const base::json::Value& value) {
  return base::json::read<AlignedNum<uint32_t>>(value);
}

template <>
base::Result<AlignedNum<int64_t>, base::json::ReadError> AlignedNum<int64_t>::deserialize(
    const base::json::Value& value) {
  return base::json::read<AlignedNum<int64_t>>(value);
}

bool write_aligned_num(base::DebugWriter& writer, uint64_t alignment, uint32_t inner) {
  return write_with_alignment(writer, alignment, [&] {
    return writer.tuple("UInt30").value([&](base::DebugWriter& w) { return base::render_debug(w, inner); }).finish();
  });
}

bool write_aligned_num(base::DebugWriter& writer, uint64_t alignment, int64_t inner) {
  return write_with_alignment(writer, alignment, [&] { return base::render_debug(writer, inner); });
}

}  // namespace npu_ir
