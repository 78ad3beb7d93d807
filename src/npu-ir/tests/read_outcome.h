// Test support: tables of stored forms with what they read as, the value's rendering or the
// read error's text.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/testing/read_json_text.h"

namespace npu_ir::testing {

// The rendering of the value read, or "error: " and the error's text.
template <class T>
std::string outcome(std::string_view json) {
  const base::Result<T, base::json::ReadError> read = base::testing::read_json_text<T>(json);
  if (!read) return "error: " + base::json::to_string(read.error());
  return fmt::format("{:?}", *read);
}

// The printed form of the value read, or "error: " and the error's text.
template <class T>
std::string printed(std::string_view json) {
  const base::Result<T, base::json::ReadError> read = base::testing::read_json_text<T>(json);
  if (!read) return "error: " + base::json::to_string(read.error());
  return fmt::format("{}", *read);
}

struct ReadCase {
  std::string (*read)(std::string_view);
  std::string json;
  std::string expected;
};

inline void check_reads(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) EXPECT_EQ(c.read(c.json), c.expected) << c.json;
}

}  // namespace npu_ir::testing
