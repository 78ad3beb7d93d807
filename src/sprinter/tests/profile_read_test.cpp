// Reading device profiles back: tensor-unit regions written into an emulated core's DRAM become
// "NPU Task" spans placed on the wall clock, garbage regions and times before the epoch are left
// out with a warning. The profile settings are read once per process: the cases run in a child.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/testing/child_process.h"
#include "base/testing/temp_dir.h"
#include "program_support.h"
#include "sprinter/npu/profile_read.h"
#include "sprinter/program/run.h"

namespace sprinter {
namespace {

using test::core;
using test::kSingle;
using test::run;

// The "NPU Task" spans (their fields as texts) and the warnings of the profile reader.
class ProfileCapture : public base::log::Subscriber {
 public:
  ProfileCapture() : previous_(base::log::set_subscriber(std::shared_ptr<Subscriber>(this, [](Subscriber*) {}))) {}
  ~ProfileCapture() override { base::log::set_subscriber(previous_); }

  void on_event(const base::log::Event& event) override {
    if (event.target != "velmora_sprinter::npu::core") return;
    const std::lock_guard lock(mutex_);
    lines.push_back("WARN " + event.message);
  }
  void on_span_new(const base::log::SpanData& span) override {
    if (span.name == "pert") {
      const std::lock_guard lock(mutex_);
      ++pert_spans_;
    }
    if (span.name != "NPU Task") return;
    std::string line = "NPU Task";
    for (const base::log::Field& field : span.fields) {
      if (field.name == "name" || field.name.starts_with("cycle") || field.name.starts_with("span_")) {
        line += fmt::format(" {}={}", field.name, base::log::field_text(field.value));
      }
      // The exporters take the thread id for a signed integer, not for the text of an unsigned one.
      if (field.name == "tid" || field.name == "thread.id") {
        line += fmt::format(" {}{}={}", field.name, std::holds_alternative<int64_t>(field.value) ? ":i64" : ":other",
                            base::log::field_text(field.value));
      }
    }
    const std::lock_guard lock(mutex_);
    lines.push_back(line);
  }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}

  // The "pert" spans seen so far; they come from the card's readers, on threads of their own.
  size_t pert_spans() const {
    const std::lock_guard lock(mutex_);
    return pert_spans_;
  }

  std::vector<std::string> lines;

 private:
  mutable std::mutex mutex_;
  size_t pert_spans_ = 0;
  std::shared_ptr<Subscriber> previous_;
};

std::vector<uint8_t> words(std::initializer_list<std::pair<uint64_t, uint64_t>> stamps) {
  std::vector<uint8_t> bytes;
  for (const auto& [tag, cycle] : stamps) {
    const uint64_t word = tag | cycle << 16;
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<uint8_t>(word >> (8 * i)));
  }
  return bytes;
}

bool in_profile_read_child() { return std::getenv("VL_PROFILE_READ_CHILD") != nullptr; }

TEST(ProfileReadChild, TensorUnitRegionsBecomeSpans) {
  if (!in_profile_read_child()) GTEST_SKIP() << "runs in a child process";
  const NpuCore npu = core(kSingle);
  const Buffer area = *Buffer::allocate(BufferElementType::U8, 4096, Device(kSingle));
  const uint64_t base = area.address();
  const auto write = [&](uint64_t offset, const std::vector<uint8_t>& bytes) {
    ASSERT_TRUE(run(npu->copy_from_host(base + offset, bytes.data(), bytes.size(), nullptr)));
  };
  write(0x000, words({{0, 1000}, {5, 1500}, {7, 2000}, {0, 3000}}));
  write(0x100, words({{0, 2000}, {0, 5000}}));
  write(0x200, words({{3, 2000}, {0, 5000}}));
  write(0x300, words({{0, 1000}, {0, 1'000'000}}));
  const auto request = [&](std::vector<ProfileRegion> regions, std::chrono::system_clock::time_point reference) {
    return ProfileReadRequest{std::move(regions),
                              "npu2pe0",
                              100002000,
                              102000,
                              0,
                              npu,
                              std::make_shared<base::async::Mutex<PertArea>>(PertArea{base + 0x800, 0x400}),
                              std::nullopt,
                              reference,
                              nullptr};
  };
  const auto reference = std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
  ProfileCapture spans;
  run(read_profile(request({{"a", base, 2}, {"b", base + 0x100, 1}, {"garbage", base + 0x200, 1}}, reference)));
  // The stamps span cycles 1000 to 5000, 2000 ns at 2000 MHz: the earliest starts 2000 ns before
  // the reference time.
  EXPECT_EQ(spans.lines,
            (std::vector<std::string>{
                "WARN unexpected profile data (maybe read garbage): 2 items",
                "NPU Task name=a tid:i64=0 thread.id:i64=0 cycle_begin=1000 cycle_end=3000 cycle_actual=2000 "
                "span_start_sec=1699999999 span_start_nsec=999998000 span_end_sec=1699999999 span_end_nsec=999999000",
                "NPU Task name=b tid:i64=0 thread.id:i64=0 cycle_begin=2000 cycle_end=5000 cycle_actual=3000 "
                "span_start_sec=1699999999 span_start_nsec=999998500 span_end_sec=1700000000 span_end_nsec=0",
            }));
  spans.lines.clear();
  run(read_profile(
      request({{"early", base + 0x300, 1}}, std::chrono::system_clock::time_point(std::chrono::nanoseconds(100)))));
  EXPECT_EQ(spans.lines, (std::vector<std::string>{"WARN profile cycles 1000 to 1000000 fall before the UNIX epoch; "
                                                   "their span is dropped"}));
}

TEST(ProfileReadChild, APertProfiledRunReadsTheCardsRecords) {
  if (!in_profile_read_child()) GTEST_SKIP() << "runs in a child process";
  const NpuCore npu = core(kSingle);
  const std::shared_ptr<RunProgram> unit = test::single(test::load(test::add_task(4), npu), npu);
  const std::vector<uint8_t> zeros(16, 0);
  const Buffer out = *Buffer::allocate(BufferElementType::F32, 4, Device::host());
  ProfileCapture spans;
  std::vector<BufferReadLock> inputs;
  for (int i = 0; i < 2; ++i) inputs.push_back(*test::host_buffer(zeros, BufferElementType::F32).try_read());
  std::vector<BufferWriteLock> outputs;
  outputs.push_back(*out.try_write());
  ASSERT_TRUE(run(sprinter::run(unit, std::move(inputs), std::move(outputs))));
  // The readers run on their own after the run.
  for (int i = 0; i < 200 && spans.pert_spans() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(spans.pert_spans(), 1u) << "the launch's begin and end on the card";
}

TEST(ProfileRead, InAProcessThatProfiles) {
  const base::testing::TempDir dir("profile-read");
  const base::testing::ChildRun tensor_unit = base::testing::run_test_child(
      dir.path(), "ProfileReadChild.TensorUnit*", {"TUC_PROFILE_LEVEL=", "ENABLE_PERT_PROFILE="},
      {"VL_PROFILE_READ_CHILD=1", "TUC_PROFILE_LEVEL=warn", "ENABLE_PERT_PROFILE=1"});
  EXPECT_TRUE(tensor_unit.succeeded()) << tensor_unit.console;
  // With the tensor-unit part on, a run without tensor-unit regions reads nothing.
  const base::testing::ChildRun pert = base::testing::run_test_child(
      dir.path(), "ProfileReadChild.APert*", {"TUC_PROFILE_LEVEL=", "ENABLE_PERT_PROFILE="},
      {"VL_PROFILE_READ_CHILD=1", "ENABLE_PERT_PROFILE=1"});
  EXPECT_TRUE(pert.succeeded()) << pert.console;
}

}  // namespace
}  // namespace sprinter
