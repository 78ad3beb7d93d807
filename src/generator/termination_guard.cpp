/*
 * Tells a task's own abort from a fault by its error code, and writes the ERROR event that both
 * termination guards share.
 */
#include "generator/termination_guard.h"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "base/event.h"

namespace generator {

bool is_task_abort(const boost::system::system_error& failure) noexcept {
  return failure.code() == boost::asio::error::operation_aborted;
}

void log_engine_terminated(std::string_view target) {
  VL_ERROR(target, "Velmora LLM Engine terminated - pending/subsequent requests will fail");
}

}  // namespace generator
