#include "bench/query_inputs.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"

namespace bench {
namespace {

TEST(QueryInputs, KeyAndOneRandomBufferPerInputTakenOnce) {
  const std::vector<uint64_t> sizes = {16, 0, 4096};
  QueryInputs query = QueryInputs::make(WorkBatch{{7, 0}, {8, 1}}, sizes).value();
  EXPECT_EQ(query.key(), (QueryKey{7, 8}));
  const std::vector<rt_common::RtBuffer> inputs = query.take_inputs();
  ASSERT_EQ(inputs.size(), 3u);
  for (size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(inputs[i].size(), sizes[i]);
  EXPECT_EQ(base::testing::panic_message([&] { (void)query.take_inputs(); }), "the inputs of a query are taken once");
  EXPECT_EQ(query.key(), (QueryKey{7, 8}));
}

}  // namespace
}  // namespace bench
