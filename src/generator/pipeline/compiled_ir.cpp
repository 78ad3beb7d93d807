#include "generator/pipeline/compiled_ir.h"

#include <mutex>
#include <set>

#include "base/control_escape.h"
#include "base/event.h"
#include "base/json_text.h"

namespace generator {

bool has_compiled_ir_layout(const CompiledIr& record) {
  return record.magic == CompiledIr::kMagic && record.size == sizeof(CompiledIr);
}

bool check_compiler_version(std::string_view revision) {
  if (revision == kCompilerRevision) return false;
  static std::mutex mutex;
  static std::set<std::string, std::less<>> reported;
  {
    const std::lock_guard lock(mutex);
    if (!reported.emplace(revision).second) return false;
  }
  VL_WARN("velmora_compiler_ir", "CompiledIr capsule was made with a different compiler version: expected {}, got {}",
          kCompilerRevision, base::control_escaped(base::utf8_lossy(revision)));
  return true;
}

}  // namespace generator
