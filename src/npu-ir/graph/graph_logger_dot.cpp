/*
 * Rewrites a logger's DOT file from its collected text and returns the first failure to open or
 * write it.
 */
#include "npu-ir/graph/graph_logger_dot.h"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/text_file.h"
#include "npu-ir/graph/graph.h"

namespace npu_ir {

namespace {

constexpr std::string_view kDotHeader = "digraph DAG {\nrankdir=TB;\n";
constexpr std::string_view kDotFooter = "}\n";

}  // namespace

base::Result<void, base::IoError> write_dot(const GraphLoggerInner& logger) {
  if (logger.graph_index == 0) return {};
  const std::filesystem::path path(logger.filepath);
  // A bare file name such as "a.dot" has an empty parent, so no directory is created for it.
  if (const std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    std::error_code ignored;
    std::filesystem::create_directories(parent, ignored);
  }
  const int fd = base::open_uninterrupted(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return base::unexpected(base::IoError::last_os_error());
  base::Result<void, base::IoError> written = base::write_all(fd, kDotHeader);
  // Each later write runs only if the one before succeeded, yet control still reaches the close,
  // so a failed write does not leak the descriptor.
  if (written) written = base::write_all(fd, logger.text);
  if (written) written = base::write_all(fd, kDotFooter);
  ::close(fd);
  return written;
}

}  // namespace npu_ir
