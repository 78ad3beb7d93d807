#include "bench/query_inputs.h"

#include <fmt/format.h>

#include "base/panic.h"

namespace bench {

base::Result<QueryInputs, base::Report> QueryInputs::make(const WorkBatch& works,
                                                          std::span<const uint64_t> input_sizes) {
  QueryKey key;
  key.reserve(works.size());
  for (const Work& work : works) key.push_back(work.id);
  std::vector<rt_common::RtBuffer> inputs;
  inputs.reserve(input_sizes.size());
  for (const uint64_t size : input_sizes) {
    auto buffer = rt_common::RtBuffer::random(size);
    if (!buffer) return base::unexpected(base::Report(fmt::format("{}", buffer.error())));
    inputs.push_back(std::move(*buffer));
  }
  return QueryInputs(std::move(key), std::move(inputs));
}

std::vector<rt_common::RtBuffer> QueryInputs::take_inputs() {
  if (!inputs_) base::panic("the inputs of a query are taken once");
  std::vector<rt_common::RtBuffer> inputs = std::move(*inputs_);
  inputs_.reset();
  return inputs;
}

}  // namespace bench
