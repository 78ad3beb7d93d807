// A vector-engine pass of five nodes (a binary multiply by a constant, the ALU's flushed
// exponential, the float to fixed-point conversion, a filter that keeps every lane, the VRF
// write) over 1M words through the pass step, beside a plain loop that computes the same words
// with the same scalar functions. Both rows give words per second and the time of one word; the goal
// is the pass within 2x of the loop.
#include <benchmark/benchmark.h>

#include <bit>
#include <cstdint>
#include <random>
#include <vector>

#include "npu-alu/float_functions.h"
#include "npu-config/global_config.h"
#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-ir-common/tensor/tensor_map.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_records.h"
#include "vector-ops-common/alu_eval.h"

namespace {

using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;
using npu_ir_common::TensorLike;
namespace op = npu_ir::ve_pass_op;

constexpr uint64_t kWords = uint64_t{1} << 20;
constexpr int32_t kIntWidth = 8;

MultiShapeAxis axis(const char* label, uint64_t size) {
  return MultiShapeAxis::new_axis(npu_ir_common::OrigKind{},
                                  npu_ir_common::AxisTag::label_stride(npu_ir_common::AxisTagLabel::owned(label), 1), 0,
                                  size);
}

const std::vector<float>& values() {
  static const std::vector<float> made = [] {
    std::mt19937 generator(11);
    std::normal_distribution<float> normal(0.0F, 2.0F);
    std::vector<float> out(kWords);
    for (float& v : out) v = normal(generator);
    return out;
  }();
  return made;
}

npu_ir::VePass five_nodes() {
  const uint64_t width = npu_config::global_config().ve_max_access_width;
  npu_ir::VePass pass;
  pass.input_shape =
      MultiShape::from_class_axes({{npu_ir_common::AxisClass::InSlice, {axis("h", kWords / width), axis("w", width)}}});
  pass.input_element_type = npu_ir_common::ElementKind::Float32;
  const npu_ir::VePassBranch always{std::nullopt, std::nullopt, npu_ir::id_set::ValidAlways{}};
  npu_ir::VePassBranch times_two = always;
  times_two.operand = npu_ir::branch_operand::Const{vector_ops_common::PassOperand::f32(2.0F)};
  pass.nodes = {
      {npu_ir::StoredAluId{13}, op::Binary{vector_ops_common::AluBinaryOp::MulF, {0, 1}}, {times_two}},
      {npu_ir::StoredAluId{11}, op::Unary{vector_ops_common::AluUnaryOp::Exp}, {always}},
      {npu_ir::StoredAluId{27}, op::FpToFxp{kIntWidth}, {}},
      {npu_ir::StoredAluId{28}, op::Filter{false, false}, {always}},
      {npu_ir::StoredAluId{29}, op::WriteVrf{}, {}},
  };
  return pass;
}

// Words per second, and the seconds of one word (printed with its unit prefix: 45n is 45 ns).
void per_word(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kWords));
  state.counters["per_word"] = benchmark::Counter(
      static_cast<double>(kWords), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void BM_VePassFiveNodes(benchmark::State& state) {
  const npu_ir::VePass pass = five_nodes();
  TensorLike input(pass.input_shape, npu_ir_common::ElementKind::Float32);
  input.buffer = npu_ir_common::IrBuffer::from_slice(std::span<const float>(values()));
  const npu_ir_common::TensorLikeMap map;
  const auto source = [&](npu_ir_common::TensorIndex index) { return map.get(index); };
  for (auto _ : state) {
    auto outputs = npu_executor_common::ve_pass_command_step(pass, source, {}, input, false);
    if (!outputs) {
      state.SkipWithError(outputs.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(outputs->main_output->buffer.as_slice().data());
  }
  per_word(state);
}

// The same five nodes as one loop over the words.
void BM_PlainLoopFiveNodes(benchmark::State& state) {
  const std::vector<float>& in = values();
  for (auto _ : state) {
    std::vector<uint32_t> out(kWords);
    for (uint64_t k = 0; k < kWords; ++k) {
      const float doubled = vector_ops_common::eval_f(vector_ops_common::AluBinaryOp::MulF, in[k], 2.0F).value();
      const float exp = npu_alu::exp_f32_flushed(doubled);
      out[k] = static_cast<uint32_t>(npu_alu::f32_to_fixed(kIntWidth, exp));
    }
    benchmark::DoNotOptimize(out.data());
  }
  per_word(state);
}

BENCHMARK(BM_VePassFiveNodes)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainLoopFiveNodes)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
