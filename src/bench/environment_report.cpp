#include "bench/environment_report.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "compiler/version.h"
#include "npu-test-ir/md5_digest.h"

namespace bench {

namespace {

// The whole file, or nothing when it cannot be opened or read.
std::optional<std::vector<uint8_t>> model_file_bytes(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<uint8_t> bytes;
  std::array<uint8_t, 1 << 16> chunk;
  for (;;) {
    const ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (got == 0) break;
    bytes.insert(bytes.end(), chunk.begin(), chunk.begin() + got);
  }
  ::close(fd);
  return bytes;
}

}  // namespace

std::string version_lines(const std::string& apt_output) {
  std::string kept;
  std::string_view rest = apt_output;
  while (!rest.empty()) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.find("Version") == std::string_view::npos) continue;
    if (!kept.empty()) kept += '\n';
    kept += line;
  }
  // The pipeline's output is taken trimmed as a whole, as every program's output is.
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  kept.erase(kept.find_last_not_of(kSpace) + 1);
  kept.erase(0, kept.find_first_not_of(kSpace));
  return kept;
}

std::string md5sum_line(const std::string& path) {
  const std::optional<std::vector<uint8_t>> bytes = model_file_bytes(path);
  if (!bytes) return "";
  // md5sum escapes a backslash, a line feed and a carriage return in the name and then starts
  // the line with a backslash.
  const bool escaped = path.find_first_of("\\\n\r") != std::string::npos;
  std::string line = (escaped ? "\\" : "") + npu_test_ir::md5_hex(*bytes) + "  ";
  for (const char c : path) {
    if (c == '\\') {
      line += "\\\\";
    } else if (c == '\n') {
      line += "\\n";
    } else if (c == '\r') {
      line += "\\r";
    } else {
      line += c;
    }
  }
  // The utility's output is taken trimmed: blanks that end the name are dropped.
  line.erase(line.find_last_not_of(" \t\f\v") + 1);
  return line;
}

base::Result<BenchResultFile, base::Report> collect_result_file(const BenchResult& result,
                                                                const std::string& model_path) {
  BenchResultFile file;
  file.git_revision = VL_TRY(run_program(std::array<std::string, 4>{"git", "rev-parse", "--short", "HEAD"}));
  base::Result<compiler::GetVersionResponse, compiler::CompilerBridgeError> version = compiler::get_compiler_version();
  if (!version) return base::unexpected(base::Report(fmt::format("{}", version.error())));
  file.compiler_version = fmt::format("{}", *version);
  file.hal_version = version_lines(VL_TRY(run_program(std::array<std::string, 3>{"apt", "show", kHalPackage})));
  file.result = &result;
  file.model_data = ModelData{model_path, md5sum_line(model_path)};
  return file;
}

}  // namespace bench
