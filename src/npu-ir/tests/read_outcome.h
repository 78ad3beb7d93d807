// Test support: tables of stored forms with what they read as, the value's rendering or the
// read error's text.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>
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

// The value read; a read error fails the test (with the stored form) and stops it.
template <class T>
T read_or_fail(const std::string& json) {
  auto value = base::testing::read_json_text<T>(json);
  if (!value) ADD_FAILURE() << base::json::to_string(value.error()) << "\n" << json;
  return std::move(value).value();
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
