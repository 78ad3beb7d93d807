#include "sprinter/edf/from_edf_graph.h"

#include <utility>
#include <vector>

#include "sprinter/buffer/tensor_pool.h"
#include "sprinter/edf/graph_mapper.h"

namespace sprinter {

namespace e = edf_build_error;

namespace {

// One host pool tensor per listed graph tensor, in order.
base::Result<std::vector<TensorRef>, EdfBuildError> host_pools(SprintBuilder& builder,
                                                               const npu_ir_common::TensorLikeMap& tensors,
                                                               const std::vector<npu_ir_common::TensorIndex>& indices) {
  std::vector<TensorRef> refs;
  for (const npu_ir_common::TensorIndex index : indices) {
    base::Result<const npu_ir_common::TensorLike*, base::Report> tensor = tensors.get(index);
    if (!tensor) return base::unexpected(EdfBuildError(e::Tensor{std::move(tensor).error()}));
    base::Result<std::shared_ptr<TensorPool>, base::Report> pool =
        TensorPool::for_tensor(**tensor, Device(CpuDevice{}));
    if (!pool) return base::unexpected(EdfBuildError(e::Tensor{std::move(pool).error()}));
    if (*pool == nullptr) return base::unexpected(EdfBuildError(e::UnsupportedTensorType{}));
    base::Result<TensorRef, SprintBuildError> added = builder.add_tensor(tensor_init::Source{*std::move(pool)});
    if (!added) return base::unexpected(EdfBuildError(e::Build{std::move(added).error()}));
    refs.push_back(*added);
  }
  return refs;
}

}  // namespace

base::Result<SprintBuilder, EdfBuildError> from_edf_graph(npu_ir::EdfGraph graph, std::optional<std::string> /*ir_tag*/,
                                                          std::optional<std::string> /*alias*/, Device device,
                                                          uint8_t max_multiplicity) {
  SprintBuilder builder;
  const std::vector<TensorRef> inputs = VL_TRY(host_pools(builder, graph.placeholders, graph.inputs));
  const std::vector<TensorRef> outputs = VL_TRY(host_pools(builder, graph.placeholders, graph.outputs));
  {
    EdfGraphMapper mapper(std::move(device), builder, graph.placeholders);
    for (size_t i = 0; i < inputs.size(); ++i) VL_TRY(mapper.map_graph_input(graph.inputs[i], inputs[i]));
    for (size_t i = 0; i < outputs.size(); ++i) VL_TRY(mapper.map_graph_output(graph.outputs[i], outputs[i]));
    for (const npu_ir::EdfNode& node : graph.nodes) VL_TRY(mapper.map_node_inputs(node));
    for (size_t k = 0; k < graph.nodes.size(); ++k) {
      auto* cpu = std::get_if<npu_ir::edf_node::Cpu>(&graph.nodes[k]);
      if (cpu == nullptr)
        return base::unexpected(EdfBuildError(e::UnsupportedIr{"not yet implemented: NPU supertask"}));
      VL_TRY(mapper.map_cpu_task(k, std::move(cpu->graph)));
    }
  }
  if (base::Result<void, SprintBuildError> set = builder.set_inputs(inputs); !set) {
    return base::unexpected(EdfBuildError(e::Build{std::move(set).error()}));
  }
  if (base::Result<void, SprintBuildError> set = builder.set_outputs(outputs); !set) {
    return base::unexpected(EdfBuildError(e::Build{std::move(set).error()}));
  }
  builder.max_multiplicity = max_multiplicity;
  return builder;
}

}  // namespace sprinter
