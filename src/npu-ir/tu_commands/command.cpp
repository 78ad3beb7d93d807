#include "npu-ir/tu_commands/command.h"

#include <fmt/format.h>

#include <string_view>
#include <utility>

#include "base/overloaded.h"

namespace npu_ir {
namespace {

using npu_ir_common::TensorLike;
using Source = base::Result<TensorLike, base::Report>;

TensorLike empty_tensor(npu_ir_common::BufferShape shape, npu_ir_common::ElementType element_type) {
  TensorLike tensor;
  tensor.shape = npu_ir_common::Shape(std::move(shape));
  tensor.element_type = std::move(element_type);
  return tensor;
}

// What an address sequencer walks, without data.
TensorLike sequencer_source(const FetchSequencer& fetch) {
  return empty_tensor(fetch.sequencer.source_shape, fetch.sequencer.element_type);
}

// What a fetch unit reads: a single-shape sequencer's source with its constant data, or a
// multi-shape sequencer's input in its buffer form.
Source fetch_unit_source(const FetchUnit& unit) {
  return std::visit(base::Overloaded{
                        [](const fetch_sequencer_common::Base& base) -> Source {
                          if (!base.inner.buffer) return sequencer_source(base.inner);
                          // Constant data is bound as any tensor's: a per-tensor quantized type
                          // must carry exactly one parameter.
                          return sequencer_source(base.inner).into_with_buffer(*base.inner.buffer);
                        },
                        [](const fetch_sequencer_common::Multi& multi) -> Source {
                          npu_ir_common::MultiShape input = multi.inner.input_shape;
                          return empty_tensor(VL_TRY(std::move(input).to_buffer_shape()),
                                              multi.inner.fetch_mode_with_element_type.input_element_type);
                        },
                    },
                    static_cast<const FetchSequencerCommon::variant&>(unit.fetch_sequencer));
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
  return std::visit(
      base::Overloaded{
          [](const command::TuExec& exec) -> Source { return fetch_unit_source(exec.inner.fetch_unit); },
          [](const command::StoTrf& store) -> Source {
            return sequencer_source(store.inner.load_tensor_register_file.load_register_file.fetch_sequencer);
          },
          [](const command::StoVrf& store) -> Source { return sequencer_source(store.inner.fetch_sequencer); },
          [](const command::StoTab& store) -> Source { return sequencer_source(store.inner.fetch_sequencer); },
          [](const command::ParallelMemSet& memset) -> Source {
            const CommandParallelMemSet* entry = VL_TRY(first_present(memset.inner, "ParallelMemSet"));
            return empty_tensor(entry->shape, entry->element_type);
          },
          [](const command::ParallelCopy& copy) -> Source {
            const CommandParallelCopy* entry = VL_TRY(first_present(copy.inner, "ParallelCopy"));
            return empty_tensor(entry->input_shape, entry->element_type);
          },
          [](const command::Concat&) -> Source { return base::unexpected(base::Report("unsupported")); },
          [](const command::Void&) -> Source { return base::unexpected(base::Report("unsupported")); },
      },
      static_cast<const variant&>(*this));
}

}  // namespace npu_ir
