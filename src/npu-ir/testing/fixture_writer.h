// Models of the fixture writer (tools/ir_fixtures) for tests and benchmarks: the writer runs
// with the source tree's virtual environment (python3 without one) into a fresh directory,
// and the file's bytes come back.
//
//   std::vector<uint8_t> bytes = npu_ir::testing::written_model(base::testing::source_root(), "host-add --elements 64");
#pragma once

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/testing/temp_dir.h"

namespace npu_ir::testing {

// `arguments`: the model kind, then the writer's options. A failing writer throws.
inline std::vector<uint8_t> written_model(const std::filesystem::path& source_root, const std::string& arguments) {
  const base::testing::TempDir dir("velmora-fixture");
  const std::filesystem::path path = dir.path() / "model.ir";
  const std::filesystem::path venv = source_root / ".venv/bin/python";
  const std::string python = std::filesystem::exists(venv) ? venv.string() : "python3";
  const std::string kind = arguments.substr(0, arguments.find(' '));
  const std::string command = python + " " + (source_root / "tools/ir_fixtures").string() + " " + kind + " " +
                              path.string() + arguments.substr(kind.size());
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the fixture writer failed: " + command);
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

}  // namespace npu_ir::testing
