#include "npu-ir/loader/velmora_ir.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/panic.h"
#include "npu-ir/graph/buffer_attachment.h"
#include "npu-ir/loader/envelope.h"

namespace npu_ir {

namespace {

struct StoredLoweredDfg {
  Graph graph;
};
VL_RECORD(StoredLoweredDfg, "LoweredDfg", graph)

template <class G>
const npu_ir_common::TensorLikeMap& tensor_map(const G& graph) {
  return graph.tensors;
}

const npu_ir_common::TensorLikeMap& tensor_map(const EdfGraph& graph) { return graph.placeholders; }

}  // namespace

namespace ir_level {

base::Result<LoweredDfg, base::json::ReadError> read_json(const base::json::Value& value, base::json::Tag<LoweredDfg>) {
  return LoweredDfg{VL_TRY(base::json::read<StoredLoweredDfg>(value)).graph};
}

}  // namespace ir_level

base::Result<VelmoraIr, base::Report> VelmoraIr::load(const npu_ir_common::IrBuffer& file) {
  std::optional<Envelope> envelope(VL_TRY(decode_envelope(file)));
  NestedBufferMap table = std::move(envelope->buffer_map);
  base::Result<VelmoraIr, base::json::ReadError> level = deserialize(envelope->document.root());
  // The value tree goes before the buffers are attached.
  envelope.reset();
  if (!level) return base::unexpected(base::Report(base::json::to_string(level.error())));
  VL_TRY(level->attach_buffer_map(std::move(table)));
  return std::move(*level);
}

base::Result<VelmoraIr, base::Report> VelmoraIr::load(std::span<const uint8_t> bytes) {
  return load(npu_ir_common::IrBuffer::from_slice(bytes));
}

base::Result<VelmoraIr, base::json::ReadError> VelmoraIr::deserialize(const base::json::Value& value) {
  return base::json::read_by_rules<VelmoraIr>(value);
}

base::Result<void, base::Report> VelmoraIr::attach_buffer_map(NestedBufferMap map) {
  return std::visit(
      [&](auto& level) -> base::Result<void, base::Report> {
        auto& graph = level.graph;
        if constexpr (requires { graph.attach_buffer_map(std::move(map)); }) {
          return graph.attach_buffer_map(std::move(map));
        } else {
          return attach_graph_buffers(graph.tensors, graph.external_operators, std::move(map));
        }
      },
      static_cast<variant&>(*this));
}

std::vector<TensorIndex> VelmoraIr::inputs() const {
  return std::visit([](const auto& level) { return level.graph.inputs; }, static_cast<const variant&>(*this));
}

base::Result<npu_ir_common::TensorLike, base::Report> VelmoraIr::input_tensor(uint64_t position) const {
  const std::vector<TensorIndex> all = inputs();
  if (position >= all.size())
    base::panic_index_out_of_bounds(fmt::format("{}", all.size()), fmt::format("{}", position));
  return tensor(all[position]);
}

base::Result<npu_ir_common::TensorLike, base::Report> VelmoraIr::tensor(TensorIndex index) const {
  const npu_ir_common::TensorLikeMap& tensors =
      std::visit([](const auto& level) -> const npu_ir_common::TensorLikeMap& { return tensor_map(level.graph); },
                 static_cast<const variant&>(*this));
  return *VL_TRY(tensors.get(index));
}

}  // namespace npu_ir
