// The plan of a supertask graph, made once per model and shared by every run of it: the order
// of its external operators (the graph calculator's, worked out once instead of per run) and,
// for each operator, the operand that dies there, whose block the operator's output may take
// in place (internal/in_place_output.h): a result of an earlier operator, read by no later
// operator and no output of the graph. Each run binds its inputs in a working map of its own
// and walks the steps; the plan itself never changes, so runs of one model may go at once.
// A working map has the records of each element-wise step resolved in it once, when it is
// made, so its runs look up no tensor by index. A run that succeeds gives its working map back
// as the graph's tensors again for a later run to take instead of copying the graph's map: a
// run whose steps all went the element-wise way changed only buffers and gets the graph's
// buffers back (the outputs, when a run gave their records, their whole records), any other
// run the records it replaced copied back from the graph. The maps kept are as many as runs went at once,
// their records without data of their own.
//
// A plan made only of element-wise operators whose tensors all have fewer than
// `kSerialElements` elements (internal/serial_sizes.h) starts no parallel loop: its runs enter
// the fixed floating-point environment on the calling thread, without the executor's arena
// (a step that goes the general way after all runs in the arena).
//
// A run gives what calculate_supertask_graph gives for the graph (results, bytes and errors).
// A graph whose operators the calculator cannot order (a dependency cycle, operators whose
// tensors cannot be listed) has no plan: each of its runs goes through
// calculate_supertask_graph, which reports why.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "base/report.h"
#include "base/result.h"
#include "npu-executor-common/internal/output_buffers.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/lir/lir_graph.h"

namespace npu_executor_common::edf {

class SupertaskPlan {
 public:
  // The graph must outlive the plan.
  explicit SupertaskPlan(const npu_ir::LirGraph& graph);
  ~SupertaskPlan();

  // `targets`: none, or one a graph output, the memory the caller copies that output into
  // (empty for none), overlapping no input. An output that one element-wise operator alone
  // writes is written there when its bytes fit it exactly; its result's buffer is then a
  // window on that memory.
  base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate(
      std::vector<npu_ir_common::IrBuffer> inputs, std::span<const std::span<uint8_t>> targets = {}) const;
  // The same outputs' buffers alone, for a caller that reads their bytes.
  base::Result<OutputBuffers, base::Report> calculate_buffers(std::span<npu_ir_common::IrBuffer> inputs,
                                                              std::span<const std::span<uint8_t>> targets = {}) const;

  // Whether runs follow the plan (not the per-run calculation of an unplanned graph).
  bool planned() const { return steps_.has_value(); }
  // How many operators write their output over a dying operand when its block is free.
  size_t in_place_steps() const;
  // Whether runs compute on the calling thread alone, outside the executor's arena.
  bool runs_serially() const { return serial_; }

 private:
  struct Step {
    npu_ir::OperatorIndex index;
    const npu_ir::Operator* op;
    std::optional<npu_ir_common::TensorIndex> dying_operand;
    // The position among the graph's outputs of the output this element-wise step alone writes.
    std::optional<size_t> graph_output;
  };

  struct Working;

  // calculate, the input buffers moved out of `inputs`, which the caller keeps where it likes.
  base::Result<std::vector<npu_ir_common::TensorLike>, base::Report> calculate_from(
      std::span<npu_ir_common::IrBuffer> inputs, std::span<const std::span<uint8_t>> targets) const;
  // The calculation of a run on a working map taken for it (`calculate`: the graph's
  // calculation around the given operators, on the map), the map given back when it succeeds;
  // `outputs_moved`: the calculation moves the output records out of the map.
  template <class Calculate>
  auto run_planned(Calculate&& calculate, std::span<const std::span<uint8_t>> targets, bool outputs_moved) const;
  // The steps on a working map with the inputs bound; `general` tells whether a step went
  // another way than the element-wise one.
  base::Result<void, base::Report> run_steps(Working& working, std::span<const std::span<uint8_t>> targets,
                                             bool& general) const;
  // A working map: a spare one, else a copy of the graph's with its steps resolved.
  std::unique_ptr<Working> take_working_map() const;
  // The map of a run that succeeded, made the graph's tensors again and kept.
  void give_back(std::unique_ptr<Working> working, bool general, bool outputs_moved) const;

  const npu_ir::LirGraph& graph_;
  std::optional<std::vector<Step>> steps_;
  // The tensors a run replaces whatever their buffers: the graph's inputs and outputs and the
  // operators' outputs, ascending.
  std::vector<npu_ir_common::TensorIndex> replaced_;
  bool serial_ = false;
  // One spare map taken and given back without the mutex (a runner of one worker's every
  // run), the others under it.
  mutable std::atomic<Working*> spare_map_{nullptr};
  mutable std::mutex spare_mutex_;
  mutable std::vector<std::unique_ptr<Working>> spare_maps_;
};

}  // namespace npu_executor_common::edf
