/*
 * Turns the buffer error variants into messages and, for allocation and copy errors, into lists of
 * underlying causes. Each display method hands itself to base::visit_text with one lambda per
 * alternative, which writes to the output iterator and returns it advanced. Nested errors are
 * formatted in place, so an outer message can contain the text of an inner one. error_causes
 * leaves out the error's own message and returns what lies beneath it.
 */
#include "sprinter/errors/buffer_errors.h"

#include "base/overloaded.h"

namespace sprinter {

// Lifts an out-of-memory failure out of the NPU error into its own alternative, so callers can
// test for it without looking inside Npu. Other failures are kept whole.
AllocError AllocError::from(NpuError error) {
  if (auto* oom = std::get_if<npu_error::OutOfMemory>(&error)) return alloc_error::OutOfMemory{oom->error};
  return alloc_error::Npu{std::move(error)};
}

fmt::appender AllocError::display(fmt::appender out) const {
  const AllocError& error = *this;
  namespace e = alloc_error;
  return base::visit_text(
      error, [&](const e::OutOfMemory& v) { return fmt::format_to(out, "Out of memory: {}", v.error); },
      [&](const e::CacheTypeMismatch& v) {
        return fmt::format_to(out, "Tried to use {} cache for {} buffer", v.expected, v.actual);
      },
      [&](const e::HugePageDisabled&) { return fmt::format_to(out, "No huge page support in this system"); },
      [&](const e::Mmap& v) { return fmt::format_to(out, "Memory mapping error: {}", *v.error); },
      [&](const e::Npu& v) { return fmt::format_to(out, "{}", v.error); });
}

// An Npu alternative contributes its inner error's text first and then that error's own causes, so
// an inner error with 2 causes gives 3 entries. Alternatives other than OutOfMemory and Npu give
// an empty list, even Mmap, whose detail appears only in the message.
std::vector<std::string> error_causes(const AllocError& error) {
  if (const auto* oom = std::get_if<alloc_error::OutOfMemory>(&error)) return {fmt::format("{}", oom->error)};
  if (const auto* npu = std::get_if<alloc_error::Npu>(&error)) {
    std::vector<std::string> causes{fmt::format("{}", npu->error)};
    for (std::string& cause : error_causes(npu->error)) causes.push_back(std::move(cause));
    return causes;
  }
  return {};
}

fmt::appender CopyError::display(fmt::appender out) const {
  const CopyError& error = *this;
  namespace e = copy_error;
  return base::visit_text(
      error,
      [&](const e::MockDeviceCopyError&) {
        return fmt::format_to(out, "Trying to copy from/to a mocking device (that does not really exist)");
      },
      [&](const e::TypeMismatch& v) {
        return fmt::format_to(out, "Tried to copy from {} buffer to {} buffer", v.src, v.dest);
      },
      [&](const e::LengthMismatch& v) {
        // Counts items, source first; the capacity message below counts bytes, with the required
        // number first.
        return fmt::format_to(out, "Tried to copy from buffer with {} item(s) to one with {} item(s)", v.src, v.dest);
      },
      [&](const e::InsufficientCapacityInBytes& v) {
        return fmt::format_to(
            out, "Destination buffer should allow at least {} bytes to be written, only but {} were possible",
            v.required, v.actual);
      },
      [&](const e::ReadOnlyDestination&) { return fmt::format_to(out, "Destination buffer is read-only"); },
      [&](const e::WillDeadlock&) {
        return fmt::format_to(out,
                              "Destination buffer has an effective read lock so a write lock can be never acquired");
      },
      [&](const e::TempBufferAlloc& v) {
        // The cause is written into the message itself; error_causes returns an empty list for
        // this alternative.
        return fmt::format_to(out, "Copy from `{}` to `{}` needs a temporary buffer which couldn't be allocated: {}",
                              v.src, v.dest, v.cause);
      },
      [&](const e::Npu& v) { return fmt::format_to(out, "{}", v.error); });
}

std::vector<std::string> error_causes(const CopyError& error) {
  // Passes on the inner error's causes without adding its text, which display already prints in
  // full. An inner error with 2 causes gives 2 entries here, against 3 for AllocError.
  if (const auto* npu = std::get_if<copy_error::Npu>(&error)) return error_causes(npu->error);
  return {};
}

fmt::appender AccessError::display(fmt::appender out) const {
  const AccessError& error = *this;
  namespace e = access_error;
  return base::visit_text(
      error, [&](const e::ReadOnly&) { return fmt::format_to(out, "The buffer is set to read-only"); },
      [&](const e::NonCpuBuffer& v) {
        return fmt::format_to(out, "Non-CPU device `{}` cannot be directly accessed", v.device);
      },
      [&](const e::TypeMismatch& v) {
        // The expected type comes first here, while the type mismatch of CopyError names source
        // and then destination.
        return fmt::format_to(out, "Expected {} buffer, got {} buffer instead", v.expected, v.actual);
      });
}

// An access failure met while locking is printed without a prefix, so it reads the same as the
// access error alone.
fmt::appender LockError::display(fmt::appender out) const {
  const LockError& error = *this;
  return base::visit_text(
      error, [&](const lock_error::Access& v) { return fmt::format_to(out, "{}", v.error); },
      [&](const lock_error::InUse&) { return fmt::format_to(out, "Buffer is currently in use"); });
}

// The prefix tells which half of the transfer failed, since the nested text need not say so.
fmt::appender TransferError::display(fmt::appender out) const {
  const TransferError& error = *this;
  return base::visit_text(
      error, [&](const transfer_error::Alloc& v) { return fmt::format_to(out, "Failed to allocate: {}", v.error); },
      [&](const transfer_error::Copy& v) { return fmt::format_to(out, "Failed to copy: {}", v.error); });
}

// CopyNeeded names both ends of the refused move; an NPU failure is printed unchanged.
fmt::appender MoveError::display(fmt::appender out) const {
  const MoveError& error = *this;
  return base::visit_text(
      error,
      [&](const move_error::CopyNeeded& v) {
        return fmt::format_to(out, "Cannot move a buffer from {} to {} which needs copying", v.src, v.dest);
      },
      [&](const move_error::Npu& v) { return fmt::format_to(out, "{}", v.error); });
}

fmt::appender FromVecError::display(fmt::appender out) const {
  const FromVecError& error = *this;
  return base::visit_text(
      error,
      [&](const from_vec_error::Misaligned& v) {
        // The alignment shown is the element size of the destination type: a type with 4-byte
        // elements prints "(4 required)".
        return fmt::format_to(out, "Got a {} buffer that is misaligned for {} ({} required)", v.src, v.dest,
                              element_size(v.dest));
      },
      [&](const from_vec_error::NonIntegralSize& v) {
        // Concerns the length and not the address: 6 bytes, for example, would make one and a half
        // 4-byte elements.
        return fmt::format_to(out, "Got a {} buffer which length {} would result in a fractional number of {}", v.src,
                              v.src_len, v.dest);
      });
}

}  // namespace sprinter
