// What the benchmarks of written models share: a model of the fixture writer of the source
// tree this build belongs to, and its float input.
#pragma once

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "npu-ir/testing/fixture_writer.h"

namespace bench_support {

// The file the writer makes for `arguments` ("host-add --elements 1024").
inline std::vector<uint8_t> written_model(const std::string& arguments) {
  const std::filesystem::path build = std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path();
  return npu_ir::testing::written_model(build.parent_path().parent_path(), arguments);
}

// The bytes of the floats i * 0.25 for i below `elements`.
inline std::vector<std::byte> quarter_steps(int elements) {
  std::vector<float> values(static_cast<std::size_t>(elements));
  for (int i = 0; i < elements; ++i) values[static_cast<std::size_t>(i)] = static_cast<float>(i) * 0.25f;
  std::vector<std::byte> bytes(values.size() * sizeof(float));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

}  // namespace bench_support
