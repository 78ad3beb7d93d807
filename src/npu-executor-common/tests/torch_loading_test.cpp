// libtorch is mapped into a process only when a calculation first computes through it.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "executor_test_support.h"
#include "npu-executor-common/aten/aten_gather.h"
#include "npu-executor-common/aten/torch_module.h"
#include "npu-executor-common/operator/operator_calculate.h"

namespace npu_executor_common {
namespace {

using namespace testing;

// Scans the kernel's list of this process's mappings, where a mapped library appears with its
// path. The tests use it to see whether a calculation brought libtorch in. If the list cannot be
// opened, the answer is false.
bool libtorch_mapped() {
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) {
    if (line.find("libtorch_cpu") != std::string::npos) return true;
  }
  return false;
}

TEST(TorchLoading, LibtorchIsMappedByTheFirstCalculationThroughIt) {
  // The mapping belongs to the whole process, so after an earlier use of libtorch the check for
  // its absence would fail for no fault of the addition.
  if (libtorch_mapped()) GTEST_SKIP() << "an earlier test of this process computed through libtorch";
  TensorLikeMap map;
  map.insert(TensorIndex{1}, f32({3}, {1, 2, 3}));
  map.insert(TensorIndex{2}, f32({3}, {10, 20, 30}));
  map.insert(TensorIndex{3}, f32({3}));
  // The addition really computes, yet libtorch must still be absent afterwards.
  ASSERT_TRUE(calculate_into_tensor_map(add(1, 2, 3), map));
  EXPECT_FALSE(libtorch_mapped());

  TensorLike index(dims({2}), ElementKind::RawInt64);
  index.buffer = IrBuffer::from_vec(std::vector<int64_t>{2, 0});
  map.insert(TensorIndex{4}, std::move(index));
  map.insert(TensorIndex{5}, f32({2}));
  // Positions 2 and 0 of {1, 2, 3} along axis 0 give 3 and 1.
  const auto gathered = calculate_aten_gather(map, indices({1, 4}), indices({5}), 0, false);
  ASSERT_TRUE(gathered) << gathered.error().message();
  EXPECT_EQ(values_of(gathered->front()), (std::vector<float>{3, 1}));
  EXPECT_TRUE(libtorch_mapped());
}

TEST(TorchLoading, ModulesThatCannotBeLoadedAreErrorsNamingTheFile) {
  EXPECT_EQ(load_torch_module("/nonexistent/libvelmora_aten.so").error().message(),
            "cannot load the ATen module /nonexistent/libvelmora_aten.so: /nonexistent/libvelmora_aten.so: cannot "
            "open shared object file: No such file or directory");
  // This library exists and opens but lacks the expected symbol, which is a second way to fail.
  // Only the prefix and the symbol's name are compared, since the rest of the text is the
  // loader's.
  const std::string message = load_torch_module("libm.so.6").error().message();
  EXPECT_TRUE(message.starts_with("cannot load the ATen module libm.so.6: ")) << message;
  EXPECT_NE(message.find("velmora_aten_table"), std::string::npos) << message;
}

}  // namespace
}  // namespace npu_executor_common
