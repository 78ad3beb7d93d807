#include "npu-ir/operators/split_operation.h"

#include <fmt/format.h>

#include "base/overloaded.h"
#include "npu-ir/graph/graph.h"

namespace npu_ir {

std::vector<const Graph*> SplitOperation::graphs() const {
  using namespace split_operation;
  std::vector<const Graph*> out;
  std::visit(base::Overloaded{
                 [&](const Repeat& repeat) {
                   for (const InnerGraph& graph : repeat.graphs) out.push_back(&*graph);
                 },
                 [&](const Chain& chain) { out.push_back(&*chain.inner); },
                 [&](const Contraction& contraction) { out.push_back(&*contraction.inner); },
                 [&](const Seq& seq) {
                   for (const GraphWithSource& entry : seq.inner) out.push_back(&*entry.inner);
                 },
                 [&](const Fold& fold) { out.push_back(&*fold.inner); },
                 [](const auto&) {},
             },
             static_cast<const variant&>(*this));
  return out;
}

fmt::appender format_display(fmt::appender out, const SplitOperation& operation) {
  return std::visit(
      [&]<class Variant>(const Variant&) { return fmt::format_to(out, "{}", base::reflect::record_name<Variant>()); },
      static_cast<const SplitOperation::variant&>(operation));
}

}  // namespace npu_ir
