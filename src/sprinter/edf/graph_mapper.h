// Binds the tensors of an EDF graph to the tensors of a sprint builder, one per graph tensor
// and side (host memory or the NPU), made on first use: a host tensor pool for a tensor that a
// node reads or a host node writes, a constant over the tensor's own data, or a tensor without
// initializer; a constant's layout must lie in its data (extent_checks.h). New sprint tensors
// are named after their graph tensor with "@C" (host) or "@N" (NPU) appended. Host nodes
// become host supertasks named "cpu" and the node's index, NPU nodes run supertasks of their
// loaded program named "npu" and the node's index.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/lir/lir_graph.h"
#include "sprinter/buffer/device_ref.h"
#include "sprinter/edf/build_error.h"
#include "sprinter/program/program.h"
#include "sprinter/sprint/builder.h"

namespace npu_ir {
struct EdfNode;
}  // namespace npu_ir

namespace sprinter {

enum class Side : uint8_t { Host, Npu };

class EdfGraphMapper {
 public:
  EdfGraphMapper(DeviceRef device, SprintBuilder& builder, const npu_ir_common::TensorLikeMap& tensors)
      : device_(std::move(device)), builder_(builder), tensors_(tensors) {}

  // Binds a graph input or output to its sprint tensor on the host; a later binding of the
  // same index wins.
  base::Result<void, EdfBuildError> map_graph_input(npu_ir_common::TensorIndex index, TensorRef tensor);
  base::Result<void, EdfBuildError> map_graph_output(npu_ir_common::TensorIndex index, TensorRef tensor);
  // Gives every input of the node without a host-side tensor a host pool, or a constant over
  // its data when the graph tensor has data. A Copy node fails.
  base::Result<void, EdfBuildError> map_node_inputs(const npu_ir::EdfNode& node);
  // The sprint tensor of a graph tensor on a side, made on first use.
  base::Result<TensorRef, EdfBuildError> map_tensor(npu_ir_common::TensorIndex index, Side side);
  // Adds the host supertask of a Cpu node. A node without an operator ("host node {} has no
  // operator"), and an output that no node reads and that is no graph output (it has no sprint
  // tensor), fail the build (UnsupportedIr). The node's layouts are checked against its buffers
  // first (extent_checks.h).
  base::Result<SupertaskRef, EdfBuildError> map_cpu_task(size_t node_index, npu_ir::LirGraph graph);
  // Adds the run supertask of an NPU node whose program is loaded onto the mapper's core: a
  // RunProgram whose input i is program input i. An input the program copies into its block
  // is read from the host side, one it reads in place from the side of the mapper's device;
  // the outputs are written on the host side. Placements beyond the program's inputs are
  // ignored. A run the program cannot be added to fails with Device.
  base::Result<SupertaskRef, EdfBuildError> map_npu_task(size_t node_index, const npu_ir::TaskData& task,
                                                         SharedProgram program);

 private:
  base::Result<const npu_ir_common::TensorLike*, EdfBuildError> lookup(npu_ir_common::TensorIndex index) const;
  // `what` is "graph input " or "graph output ", for the trace.
  base::Result<void, EdfBuildError> map_graph_io(std::string_view what, npu_ir_common::TensorIndex index,
                                                 TensorRef tensor);
  base::Result<TensorRef, EdfBuildError> add_host_pool(npu_ir_common::TensorIndex index,
                                                       const npu_ir_common::TensorLike& tensor);
  // Validates the arguments, adds the unit and names it.
  base::Result<SupertaskRef, EdfBuildError> add_task(const std::vector<TensorRef>& inputs,
                                                     const std::vector<TensorRef>& outputs,
                                                     std::shared_ptr<const Run> unit, std::string name);

  DeviceRef device_;
  SprintBuilder& builder_;
  const npu_ir_common::TensorLikeMap& tensors_;
  std::map<std::pair<uint64_t, Side>, TensorRef> tensor_ids_;
};

// Names the sprint tensor after the graph tensor: its name, else the smallest of its PyTorch
// sources ("add" for index 0, "add.1" otherwise), with the suffix; unnamed when neither exists.
base::Result<void, EdfBuildError> name_from_tensor(SprintBuilder& builder, TensorRef tensor,
                                                   const npu_ir_common::TensorLike& graph_tensor,
                                                   std::string_view suffix);

}  // namespace sprinter
