// Compiled IR handed over in a Python capsule without serialisation. The capsule is named
// "velmora_compiler.CompiledIr <compiler revision>"; its pointer is the address of one slot
// holding the address of a heap `CompiledIr` (null once taken). The record starts with a magic
// number and its own size, which the taker checks before it moves the record out, so that a
// record of another layout is refused instead of read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "npu-ir/loader/velmora_ir.h"

namespace generator {

inline constexpr std::string_view kCompiledIrCapsulePrefix = "velmora_compiler.CompiledIr ";
// The compiler revision this build expects.
inline constexpr std::string_view kCompilerRevision = "f6be11cbc";

struct CompiledIr {
  static constexpr std::uint64_t kMagic = 0x564c'4d43'4952'0001;  // "VLMCIR", layout 1

  std::uint64_t magic = kMagic;
  std::uint64_t size = sizeof(CompiledIr);
  npu_ir::VelmoraIr ir;
  // Free text of the producer; read by nothing.
  std::optional<std::string> note;
};

// Whether a record's head names this layout.
bool has_compiled_ir_layout(const CompiledIr& record);

// Warns once per distinct revision other than ours, under the target `velmora_compiler_ir`
// ("CompiledIr capsule was made with a different compiler version: expected ..., got ...");
// true when this call warned. Safe from any thread.
bool check_compiler_version(std::string_view revision);

}  // namespace generator
