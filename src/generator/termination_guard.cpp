#include "generator/termination_guard.h"

#include "base/event.h"

namespace generator {

void log_engine_terminated(std::string_view target) {
  VL_ERROR(target, "Velmora LLM Engine terminated - pending/subsequent requests will fail");
}

}  // namespace generator
