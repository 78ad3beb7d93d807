// Helpers of the reader tests: reading a JSON text, the error trees of failures.
#pragma once

#include <gtest/gtest.h>

#include <fmt/core.h>

#include <initializer_list>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/kind_payload.h"
#include "base/testing/read_json_text.h"

namespace base::json {
inline void PrintTo(const ReadError& error, std::ostream* out) { *out << to_string(error); }
}  // namespace base::json

namespace npu_ir_aten {
// Operators print in failure messages by their rendering.
template <base::KindPayloadLike T>
void PrintTo(const T& op, std::ostream* out) {
  *out << fmt::format("{:?}", op);
}
}  // namespace npu_ir_aten

namespace npu_ir_aten::testing {

using base::json::ReadError;
namespace re = base::json::read_error;

template <class T>
base::Result<T, ReadError> read_text(std::string_view text) {
  return base::testing::read_json_text<T>(text);
}

template <class T>
ReadError read_error(std::string_view text) {
  return base::testing::read_json_text_error<T>(text);
}

inline ReadError fields(std::vector<re::FieldError> errors) { return re::FieldErrors{std::move(errors)}; }
inline ReadError wrong_kind(std::string expected) { return ReadError::wrong_kind(std::move(expected)); }

// A stored form and the value it reads as.
template <class T>
struct ReadCase {
  std::string_view json;
  T value;
};

template <class T>
void expect_reads(std::initializer_list<ReadCase<T>> cases) {
  for (const ReadCase<T>& c : cases) {
    SCOPED_TRACE(c.json);
    const base::Result<T, ReadError> read = read_text<T>(c.json);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, c.value);
  }
}

// A stored form that fails to read, and its error.
struct ErrorCase {
  std::string_view json;
  ReadError error;
};

template <class T>
void expect_read_errors(std::initializer_list<ErrorCase> cases) {
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(read_error<T>(c.json), c.error);
  }
}

}  // namespace npu_ir_aten::testing
