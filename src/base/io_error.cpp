#include "base/io_error.h"

#include <cerrno>
#include <cstring>

namespace base {

IoErrorKind io_error_kind_of(int os_error) {
  using K = IoErrorKind;
  switch (os_error) {
    case ENOENT: return K::NotFound;
    case EPERM:
    case EACCES: return K::PermissionDenied;
    case ECONNREFUSED: return K::ConnectionRefused;
    case ECONNRESET: return K::ConnectionReset;
    case EPIPE: return K::BrokenPipe;
    case EEXIST: return K::AlreadyExists;
    case EAGAIN: return K::WouldBlock;
    case ENOTDIR: return K::NotADirectory;
    case EISDIR: return K::IsADirectory;
    case ENOTEMPTY: return K::DirectoryNotEmpty;
    case EROFS: return K::ReadOnlyFilesystem;
    case ENOSPC: return K::StorageFull;
    case EBUSY: return K::ResourceBusy;
    case EINVAL: return K::InvalidInput;
    case ETIMEDOUT: return K::TimedOut;
    case EINTR: return K::Interrupted;
    case ENOSYS:
    case EOPNOTSUPP: return K::Unsupported;
    case ENOMEM: return K::OutOfMemory;
    default: return K::Uncategorized;
  }
}

std::optional<std::string_view> os_error_name(int os_error) {
  if (os_error <= 0) return std::nullopt;
  const char* name = strerrorname_np(os_error);
  if (name == nullptr) return std::nullopt;
  return std::string_view(name);
}

std::optional<std::string_view> os_error_description(int os_error) {
  if (os_error <= 0) return std::nullopt;
  const char* description = strerrordesc_np(os_error);
  if (description == nullptr) return std::nullopt;
  return std::string_view(description);
}

IoError IoError::from_os_error(int os_error) {
  const auto description = os_error_description(os_error);
  std::string message = description ? std::string(*description) : fmt::format("Unknown error {}", os_error);
  return IoError(io_error_kind_of(os_error), os_error, std::move(message));
}

IoError IoError::last_os_error() { return from_os_error(errno); }

fmt::appender format_display(fmt::appender out, const IoError& error) {
  if (error.os_error_) return fmt::format_to(out, "{} (os error {})", error.message_, *error.os_error_);
  return fmt::format_to(out, "{}", error.message_);
}

bool debug_fmt(DebugWriter& writer, const IoError& error) {
  if (error.os_error_) {
    return writer.record("Os")
        .field("code", [&](DebugWriter& w) { return render_debug(w, *error.os_error_); })
        .field("kind", [&](DebugWriter& w) { return render_debug(w, error.kind_); })
        .field("message", [&](DebugWriter& w) { return render_debug(w, error.message_); })
        .finish();
  }
  return writer.record("Custom")
      .field("kind", [&](DebugWriter& w) { return render_debug(w, error.kind_); })
      .field("error", [&](DebugWriter& w) { return render_debug(w, error.message_); })
      .finish();
}

}  // namespace base
