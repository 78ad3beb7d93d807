// The cost per call of the ATen bridge's import, beside the same libtorch call on a tensor made
// directly in the same run, libtorch on one thread: `import_tensor` of a one-element Float32
// tensor and `at::add` of it to itself, beside `at::from_blob` and `at::add`.
#include <ATen/Parallel.h>
#include <ATen/core/Tensor.h>
#include <ATen/ops/add.h>
#include <ATen/ops/from_blob.h>
#include <benchmark/benchmark.h>

#include <vector>

#include "npu-executor-common/aten/torch_import.h"

namespace {

using npu_ir_common::ElementKind;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;
using npu_ir_common::UnlabeledShape;

void BM_FromBlobAdd(benchmark::State& state) {
  at::set_num_threads(1);
  float value = 1.5F;
  for (auto _ : state) {
    const at::Tensor wrapped = at::from_blob(&value, {1}, at::TensorOptions().dtype(at::kFloat));
    benchmark::DoNotOptimize(at::add(wrapped, wrapped));
  }
}

void BM_ImportTensorAdd(benchmark::State& state) {
  at::set_num_threads(1);
  TensorLike tensor(UnlabeledShape{{1}}, ElementKind::Float32);
  tensor.buffer = IrBuffer::from_vec(std::vector<float>{1.5F});
  for (auto _ : state) {
    const npu_executor_common::TorchTensor imported = npu_executor_common::import_tensor(tensor).value();
    // The module's handle is a tensor of this process's libtorch (both link the same one): its
    // TensorImpl, borrowed here with a reference of our own, as the module itself does.
    auto* impl = static_cast<c10::TensorImpl*>(const_cast<void*>(imported.handle()));
    const at::Tensor held(c10::intrusive_ptr<c10::TensorImpl, c10::UndefinedTensorImpl>::reclaim_copy(impl));
    benchmark::DoNotOptimize(at::add(held, held));
  }
}

BENCHMARK(BM_FromBlobAdd);
BENCHMARK(BM_ImportTensorAdd);

}  // namespace

BENCHMARK_MAIN();
