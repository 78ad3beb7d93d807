#include "npu-ir/operators/held_json.h"

#include <gtest/gtest.h>

#include <string>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/read_json_text.h"

namespace npu_ir {
namespace {

TEST(HeldJson, KeepsACompactCopyThatReadsBackTheSame) {
  const struct {
    std::string_view json;
    std::string_view text;
  } cases[] = {
      {R"( { "b" : [1, -2, 2.5, 1e3, -0.0], "a": null, "t": true, "f": false } )",
       R"({"b":[1,-2,2.5,1000.0,-0.0],"a":null,"t":true,"f":false})"},
      {R"({"s": "q\"\\\n\u0001é"})", "{\"s\":\"q\\\"\\\\\\u000a\\u0001é\"}"},
      {R"({"n": {"m": [[], {}]}})", R"({"n":{"m":[[],{}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const HeldRecord held = base::testing::read_json_text<HeldRecord>(c.json).value();
    EXPECT_EQ(held.text(), c.text);
    // The held value is a document of its own: its text held again is the same text.
    EXPECT_EQ(HeldJsonValue::copy_of(held.value()).text(), c.text);
    const HeldRecord copy = held;
    EXPECT_EQ(copy, held);
    EXPECT_EQ(&copy.value(), &held.value());
  }
  EXPECT_EQ(base::testing::read_json_text<HeldRecord>(R"({"b": [1e3]})")
                ->value()
                .as_object()
                .find("b")
                ->as_array()[0]
                .number_sort(),
            base::json::NumberSort::Float);
}

TEST(HeldJson, ChecksTheOuterForm) {
  using base::json::ReadError;
  EXPECT_EQ(base::testing::read_json_text_error<HeldRecord>("[]"), ReadError::wrong_kind("object"));
  EXPECT_EQ(base::testing::read_json_text<HeldAny>("null")->text(), "null");
  EXPECT_EQ(HeldRecord().text(), "null");
}

}  // namespace
}  // namespace npu_ir
