// What the benchmarks that run models of the fixture writer (tools/ir_fixtures) share: the EDF
// graph of a model the writer makes, written to a file that is removed once read.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "npu-ir/loader/velmora_ir.h"

namespace bench_support {

// `arguments` follow the kind and the file on the writer's command line ("--count 16384").
inline npu_ir::EdfGraph written_edf_graph(const std::string& kind, const std::filesystem::path& path,
                                          const std::string& arguments) {
  namespace fs = std::filesystem;
  const fs::path root = fs::read_symlink("/proc/self/exe").parent_path().parent_path().parent_path().parent_path();
  const fs::path venv = root / ".venv/bin/python";
  const std::string python = fs::exists(venv) ? venv.string() : "python3";
  const std::string command =
      python + " " + (root / "tools/ir_fixtures").string() + " " + kind + " " + path.string() + " " + arguments;
  if (std::system(command.c_str()) != 0) throw std::runtime_error("the fixture writer failed: " + command);
  std::ifstream file(path, std::ios::binary);
  const std::vector<uint8_t> bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
  fs::remove(path);
  npu_ir::VelmoraIr ir = npu_ir::VelmoraIr::load(bytes).value();
  return std::get<npu_ir::ir_level::Edf>(std::move(ir)).graph;
}

}  // namespace bench_support
