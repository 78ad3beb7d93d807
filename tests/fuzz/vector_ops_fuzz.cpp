// The vector-ops language parser (VectorOps::parse) over any text: no crash, no undefined
// behaviour, an error for what it refuses, and for a program it reads, the printed program
// (the text form the parser reads, printer.h) reads back to the same instructions, where the
// text form can hold them: every definition below 2^31 (a negative one is read sign-extended
// and prints as its unsigned value) and no constant of negative infinity (a float too large
// reads as one; "-inf" is not read).
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "npu-ir/vector_program/vector_ops.h"

namespace {

std::string printed(const std::vector<npu_ir::VectorInstruction>& insts) {
  std::string out;
  for (const auto& inst : insts) fmt::format_to(std::back_inserter(out), "{}\n", inst);
  return out;
}

// Whether the printed program names a definition of 2^31 or above, or holds "f-inf".
bool beyond_the_text_form(std::string_view text) {
  if (text.find("f-inf") != std::string_view::npos) return true;
  for (size_t at = text.find('%'); at != std::string_view::npos; at = text.find('%', at + 1)) {
    uint64_t value = 0;
    size_t end = at + 1;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9' && value < (uint64_t{1} << 31)) {
      value = value * 10 + static_cast<uint64_t>(text[end] - '0');
      ++end;
    }
    if (value >= (uint64_t{1} << 31)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto insts = npu_ir::VectorOps::parse(text);
  if (!insts) {
    (void)fmt::format("{}", insts.error());
    return 0;
  }
  const std::string first = printed(*insts);
  if (beyond_the_text_form(first)) return 0;
  auto again = npu_ir::VectorOps::parse(first);
  if (!again) {
    std::fprintf(stderr, "the printed program does not parse:\n%s\n%s\n", first.c_str(),
                 fmt::format("{}", again.error()).c_str());
    __builtin_trap();
  }
  const std::string second = printed(*again);
  if (first != second) {
    std::fprintf(stderr, "the printed program reads back differently:\n%s\n---\n%s\n", first.c_str(), second.c_str());
    __builtin_trap();
  }
  return 0;
}
