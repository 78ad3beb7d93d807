#include "sprinter/errors/out_of_memory.h"

namespace sprinter {

fmt::appender format_display(fmt::appender out, const OutOfMemoryError& error) {
  out = fmt::format_to(out, "cannot allocate {:#x} bytes of ", error.request_bytes);
  if (error.request_align != 0) out = fmt::format_to(out, "{}-byte-aligned ", error.request_align);
  out = fmt::format_to(out, "memory from {}", error.place);
  if (error.avail && error.total) {
    return fmt::format_to(out, ", in which only {:#x} out of {:#x} bytes are available", *error.avail, *error.total);
  }
  if (error.avail) return fmt::format_to(out, ", in which only {:#x} bytes are available", *error.avail);
  if (error.total) return fmt::format_to(out, " of {:#x} bytes", *error.total);
  return out;
}

fmt::appender format_display(fmt::appender out, const OutOfMemory& error) {
  return fmt::format_to(out, "Out of memory (requested: {}, capacity: {})", error.requested, error.capacity);
}

}  // namespace sprinter
