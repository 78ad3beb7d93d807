#include "npu-ir/tu_commands/command.h"

#include <fmt/format.h>

#include <string_view>

#include "base/overloaded.h"

namespace npu_ir {
namespace {

using npu_ir_common::TensorLike;
using Source = base::Result<TensorLike, base::Report>;

Source held_source(std::string_view kind) {
  return base::unexpected(base::Report(fmt::format("the source tensor of a {} command: not yet implemented", kind)));
}

// The first present entry of a list command.
template <class Entry>
base::Result<const Entry*, base::Report> first_present(const std::vector<std::optional<Entry>>& entries,
                                                       std::string_view kind) {
  for (const std::optional<Entry>& entry : entries) {
    if (entry) return &*entry;
  }
  return base::unexpected(base::Report(fmt::format("a {} command without a present entry has no source tensor", kind)));
}

}  // namespace

Source Command::source_tensor() const {
  return std::visit(base::Overloaded{
                        [](const command::ParallelMemSet& memset) -> Source {
                          const CommandParallelMemSet* entry = VL_TRY(first_present(memset.inner, "ParallelMemSet"));
                          TensorLike tensor;
                          tensor.shape = npu_ir_common::Shape(entry->shape);
                          tensor.element_type = entry->element_type;
                          return tensor;
                        },
                        [](const command::ParallelCopy& copy) -> Source {
                          VL_TRY(first_present(copy.inner, "ParallelCopy"));
                          return held_source("ParallelCopy");
                        },
                        [](const command::Concat&) -> Source { return base::unexpected(base::Report("unsupported")); },
                        [](const command::Void&) -> Source { return base::unexpected(base::Report("unsupported")); },
                        [](const auto& other) -> Source {
                          return held_source(base::reflect::record_name<std::decay_t<decltype(other)>>());
                        },
                    },
                    static_cast<const variant&>(*this));
}

}  // namespace npu_ir
