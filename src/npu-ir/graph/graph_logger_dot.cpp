#include "npu-ir/graph/graph_logger_dot.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "npu-ir/graph/graph.h"

namespace npu_ir {

namespace {

constexpr std::string_view kDotHeader = "digraph DAG {\nrankdir=TB;\n";
constexpr std::string_view kDotFooter = "}\n";

// Writes all of `bytes`, continuing after partial writes and retrying interrupted ones.
base::Result<void, base::IoError> write_whole(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return base::unexpected(base::IoError::last_os_error());
    }
    if (written == 0) return base::unexpected(base::IoError(base::IoErrorKind::Other, "failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(written));
  }
  return {};
}

}  // namespace

base::Result<void, base::IoError> write_dot(const GraphLoggerInner& logger) {
  if (logger.graph_index == 0) return {};
  const std::filesystem::path path(logger.filepath);
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::unexpected(base::IoError::last_os_error());
  base::Result<void, base::IoError> written = write_whole(fd, kDotHeader);
  if (written) written = write_whole(fd, logger.text);
  if (written) written = write_whole(fd, kDotFooter);
  ::close(fd);
  return written;
}

}  // namespace npu_ir
