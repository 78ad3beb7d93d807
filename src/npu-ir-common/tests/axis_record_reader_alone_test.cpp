// The readers of the axis records in a translation unit that includes nothing but the
// records' header and the JSON headers before using them: a record whose rendering formatted
// it before its description existed made these readers vanish here.
#include "npu-ir-common/axis/strided_axis.h"

#include "base/json_parse.h"
#include "base/json_read.h"

#include <gtest/gtest.h>

namespace npu_ir_common {
namespace {

template <class T>
std::string read_and_print(std::string_view text) {
  const base::json::Document doc = *base::json::parse(text);
  const base::Result<T, base::json::ReadError> record = base::json::read<T>(doc.root());
  return record ? fmt::format("{:?}", *record) : "<read error>";
}

TEST(AxisRecordReaders, ReadWhereOnlyTheirHeadersAreIncluded) {
  EXPECT_EQ(read_and_print<TaggedAxis>(R"({"tag": "Dummy", "size": 3})"), "Dummy=3");
  EXPECT_EQ(read_and_print<StridedAxis>(R"({"tag": "None", "size": 3, "stride": -2})"), "None=3:-2");
  EXPECT_EQ(read_and_print<DynamicTaggedAxis>(R"({"tag": "Dummy", "size": {"Var": "n"}})"), "Dummy=n");
  EXPECT_EQ(read_and_print<DynamicStridedAxis>(R"({"tag": "Dummy", "size": {"Var": "n"}, "stride": {"Const": 1}})"),
            "Dummy=(size: n, stride: 1)");
}

}  // namespace
}  // namespace npu_ir_common
