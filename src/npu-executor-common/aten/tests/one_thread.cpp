// libtorch computes every test on one thread.
#include <ATen/Parallel.h>
#include <gtest/gtest.h>

namespace {

class OneTorchThread : public ::testing::Environment {
 public:
  void SetUp() override { at::set_num_threads(1); }
};

[[maybe_unused]] ::testing::Environment* const kOneTorchThread =
    ::testing::AddGlobalTestEnvironment(new OneTorchThread);

}  // namespace
