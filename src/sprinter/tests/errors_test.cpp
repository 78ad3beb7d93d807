// The messages, causes and debug forms of the sprinter's error enumerations.
#include <gtest/gtest.h>

#include "base/debug.h"
#include "sprinter/errors/buffer_errors.h"
#include "sprinter/errors/npu_error.h"
#include "sprinter/errors/sprint_errors.h"

namespace sprinter {
namespace {

using T = BufferElementType;

const OutOfMemoryError kDramFull{kNpuDram, 4096, 0, 256, 65536};

TEST(OutOfMemoryError, MessageByTheCountsItKnows) {
  const struct {
    OutOfMemoryError error;
    std::string text;
  } cases[] = {
      {kDramFull,
       "cannot allocate 0x1000 bytes of memory from NPU DRAM, in which only 0x100 out of 0x10000 bytes "
       "are available"},
      {{kHostMemory, 4096, 64, 256, std::nullopt},
       "cannot allocate 0x1000 bytes of 64-byte-aligned memory from host memory, in which only 0x100 bytes are "
       "available"},
      {{kHugePagePool, 10, 0, std::nullopt, 65536},
       "cannot allocate 0xa bytes of memory from host huge page pool of "
       "0x10000 bytes"},
      {{kHostMemory, 10, 4, std::nullopt, std::nullopt},
       "cannot allocate 0xa bytes of 4-byte-aligned memory from host memory"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
}

TEST(NpuError, Messages) {
  const struct {
    NpuError error;
    std::string text;
  } cases[] = {
      {npu_error::NotNpuDevice{Device(CpuDevice{1, 0})}, "`cpu:1` is not an NPU device"},
      {npu_error::NotNpuDevice{}, "Not an NPU device"},
      {npu_error::CoresInUse{{0, 0, 1}}, "One or more cores in `npu:0:0-1` are already in use, possibly fused"},
      {npu_error::UnsupportedCoreRange{0, core_range::All{}}, "Device 0 doesn't support the core range All"},
      {npu_error::UnsupportedCoreRange{1, core_range::Range{{1, 2}}},
       "Device 1 doesn't support the core range Range((1, 2))"},
      {npu_error::InvalidDeviceEnv{"npu9"}, "Invalid device name in VELMORA_DEVICES or NPU_DEVNAME: npu9"},
      {npu_error::FailedToCompile{base::Report("no backend")}, "Failed to compile: no backend"},
      {npu_error::OverlappingPeers{{0, 0, 3}, {0, 2, 2}},
       "Devices `npu:0:0-3` and `npu:0:2` are overlapping and thus cannot be peered"},
      {npu_error::RunWithoutMemoryUnification{{0, 0, 0}, {1, 0, 0}},
       "A program prepared in `npu:0:0` cannot directly run `npu:1:0` (should have been memory-unified)"},
      {npu_error::OutOfMemory{kDramFull}, "Out of memory"},
      {npu_error::DeviceId{device_id::DeviceIdError::InvalidFusion}, "invalid PE fusion"},
      {NpuError::runtime(base::Report("Device mesh mismatch with already opened")),
       "Device mesh mismatch with already opened"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmt::format("{}", c.error), c.text);
  EXPECT_EQ(fmt::format("{:?}", NpuError(npu_error::UnsupportedCoreRange{0, core_range::Range{{0, 3}}})),
            "UnsupportedCoreRange { device_idx: 0, core_range: Range((0, 3)) }");
}

TEST(BufferErrors, Messages) {
  const auto text = [](const auto& error) { return fmt::format("{}", error); };
  EXPECT_EQ(text(AllocError(alloc_error::OutOfMemory{kDramFull})),
            "Out of memory: cannot allocate 0x1000 bytes of memory from NPU DRAM, in which only 0x100 out of 0x10000 "
            "bytes are available");
  EXPECT_EQ(text(AllocError(alloc_error::CacheTypeMismatch{T::F32, T::BF16})),
            "Tried to use f32 cache for bf16 buffer");
  EXPECT_EQ(text(AllocError(alloc_error::HugePageDisabled{})), "No huge page support in this system");
  EXPECT_EQ(text(CopyError(copy_error::MockDeviceCopyError{})),
            "Trying to copy from/to a mocking device (that does not really exist)");
  EXPECT_EQ(text(CopyError(copy_error::TypeMismatch{T::F32, T::I8})), "Tried to copy from f32 buffer to i8 buffer");
  EXPECT_EQ(text(CopyError(copy_error::LengthMismatch{3, 2})),
            "Tried to copy from buffer with 3 item(s) to one with 2 item(s)");
  EXPECT_EQ(text(CopyError(copy_error::InsufficientCapacityInBytes{40, 32})),
            "Destination buffer should allow at least 40 bytes to be written, only but 32 were possible");
  EXPECT_EQ(text(CopyError(copy_error::ReadOnlyDestination{})), "Destination buffer is read-only");
  EXPECT_EQ(text(CopyError(copy_error::WillDeadlock{})),
            "Destination buffer has an effective read lock so a write lock can be never acquired");
  EXPECT_EQ(text(CopyError(copy_error::TempBufferAlloc{NpuDevice{0, 0, 0}, NpuDevice{1, 0, 0},
                                                       AllocError(alloc_error::HugePageDisabled{})})),
            "Copy from `npu:0:0` to `npu:1:0` needs a temporary buffer which couldn't be allocated: No huge page "
            "support in this system");
  EXPECT_EQ(text(LockError(AccessError(access_error::ReadOnly{}))), "The buffer is set to read-only");
  EXPECT_EQ(text(LockError(AccessError(access_error::NonCpuBuffer{NpuDevice{0, 1, 1}}))),
            "Non-CPU device `npu:0:1` cannot be directly accessed");
  EXPECT_EQ(text(AccessError(access_error::TypeMismatch{T::F32, T::U8})), "Expected f32 buffer, got u8 buffer instead");
  EXPECT_EQ(text(LockError(lock_error::InUse{})), "Buffer is currently in use");
  EXPECT_EQ(text(TransferError(transfer_error::Copy{CopyError(copy_error::ReadOnlyDestination{})})),
            "Failed to copy: Destination buffer is read-only");
  EXPECT_EQ(text(MoveError(move_error::CopyNeeded{CpuDevice{}, NpuDevice{0, 0, 0}})),
            "Cannot move a buffer from cpu to npu:0:0 which needs copying");
  EXPECT_EQ(text(FromVecError(from_vec_error::Misaligned{T::U8, T::F64})),
            "Got a u8 buffer that is misaligned for f64 (8 required)");
  EXPECT_EQ(text(FromVecError(from_vec_error::NonIntegralSize{T::U8, 7, T::I16})),
            "Got a u8 buffer which length 7 would result in a fractional number of i16");
}

TEST(BufferErrors, CausesFollowTheWrappedErrors) {
  const std::string oom = fmt::format("{}", kDramFull);
  // The out-of-memory case of an NPU error keeps its record as an allocation error.
  const AllocError from_npu = AllocError::from(npu_error::OutOfMemory{kDramFull});
  EXPECT_EQ(fmt::format("{}", from_npu), "Out of memory: " + oom);
  EXPECT_EQ(error_causes(from_npu), std::vector<std::string>{oom});
  const AllocError wrapped = AllocError::from(npu_error::CoresInUse{{0, 0, 0}});
  EXPECT_EQ(error_causes(wrapped),
            std::vector<std::string>{"One or more cores in `npu:0:0` are already in use, possibly fused"});
  // Transparent: a copy error reports the NPU error's own causes.
  EXPECT_EQ(error_causes(CopyError(copy_error::Npu{npu_error::OutOfMemory{kDramFull}})), std::vector<std::string>{oom});
  EXPECT_EQ(error_causes(NpuError(npu_error::OutOfMemory{kDramFull})), std::vector<std::string>{oom});
  EXPECT_TRUE(error_causes(CopyError(copy_error::WillDeadlock{})).empty());
}

TEST(SprintErrors, MessagesAndCauses) {
  const TensorRef input = TensorRef::tagged(tag::kInput, 2);
  const auto text = [](const auto& error) { return fmt::format("{}", error); };
  const SupertaskError copy = supertask_error::Copy{input, TensorRef::tagged(tag::kOutput, 0),
                                                    CopyError(copy_error::Npu{npu_error::OutOfMemory{kDramFull}})};
  EXPECT_EQ(text(copy), "Failed to copy supertask input i2 to supertask output o0: Out of memory");
  EXPECT_EQ(error_causes(copy), (std::vector<std::string>{"Out of memory", fmt::format("{}", kDramFull)}));
  EXPECT_EQ(text(SupertaskError(supertask_error::CannotLock{input, LockError(lock_error::InUse{})})),
            "Cannot acquire locks for supertask input i2 (maybe `TensorInit` requirements have been violated): Buffer "
            "is currently in use");
  EXPECT_EQ(
      text(SupertaskError(supertask_error::BadNonCpuDeviceForSupertaskInput{1, NpuDevice{0, 0, 1}, CpuDevice{2, 0}})),
      "Input #1 should be allocated to `npu:0:0-1` or CPU, got `cpu:2`");
  EXPECT_EQ(text(SupertaskError(supertask_error::Panic{PanicError{"boom"}})), "Supertask panicked: boom");
  EXPECT_EQ(text(SupertaskError(supertask_error::Panic{})), "Supertask panicked with custom payload");
  EXPECT_EQ(text(SupertaskError(supertask_error::Cancelled{})), "Computation was cancelled");

  const SprinterRunError run{copy, nullptr};
  EXPECT_EQ(text(SprintError(sprint_error::Run{run})), "Error during run: " + text(copy));
  EXPECT_EQ(text(SprintError(sprint_error::SupertaskRun{SupertaskRef::of(5, 2), run})),
            "Error in supertask #5:2: " + text(copy));
  EXPECT_EQ(error_causes(SprintError(sprint_error::Run{run})).front(), text(copy));
  EXPECT_EQ(text(SprintError(sprint_error::BadSprintInputCount{2, 3, false})),
            "An incorrect number of input tensors is given for sprinter: expected 2, got 3 or more");
  EXPECT_EQ(text(SprintError(sprint_error::BadSprintInputCount{2, 3, true})),
            "An incorrect number of input tensors is given for sprinter: expected 2, got 3");
  EXPECT_EQ(text(SprintError(sprint_error::SetForeignTensor{TensorRef::of(0, 4)})),
            "Local tensor #4 is foreign to the sprint and cannot be set");
  EXPECT_EQ(text(SprintError(sprint_error::SetTensorWithInit{TensorRef::of(7, 1)})),
            "Tensor #7:1 has its own initializer and cannot be set");
}

// The sprint of a run's failure is optional: its debug view says whether the error holds one.
TEST(SprintErrors, RunErrorShowsItsSprintAsOptional) {
  const SupertaskError cancelled = supertask_error::Cancelled{};
  EXPECT_EQ(fmt::format("{:?}", base::dbg(SprinterRunError{cancelled, nullptr})),
            "SprinterRunError { inner: Cancelled, _sprint_ref: None }");
  const auto sprint = std::make_shared<const SprintIdentity>();
  EXPECT_EQ(fmt::format("{:?}", SprintError(sprint_error::Run{SprinterRunError{cancelled, sprint}})),
            fmt::format("Run(SprinterRunError {{ inner: Cancelled, _sprint_ref: Some({}) }})", sprint_id_text(sprint->id())));
}

TEST(SprintBuildError, MessagesShowNamesQuoted) {
  const TensorRef tensor = TensorRef::of(3, 1);
  const auto text = [](const SprintBuildError& error) { return fmt::format("{}", error); };
  EXPECT_EQ(text(sprint_build_error::TensorAlreadyNamed{tensor, "a", "b\n"}),
            "Tensor T#3:1 has been already named: old \"a\", new \"b\\n\"");
  EXPECT_EQ(fmt::format("{:?}", SprintBuildError(sprint_build_error::TensorAlreadyNamed{tensor, "a", "b"})),
            "TensorAlreadyNamed { tensor: T#3:1, old: \"a\", new: \"b\" }");
  EXPECT_EQ(text(sprint_build_error::ReusedInputAndOutputTensor{tensor}),
            "Same tensor #3:1 is used for both input and output");
  EXPECT_EQ(text(sprint_build_error::CycleDetected{}), "Cycle detected in the sprint");
  EXPECT_EQ(fmt::format("{}", DeviceParseError::InvalidPeRange), "Invalid pe range");
}

}  // namespace
}  // namespace sprinter
