/*
 * Checks how statement programs are joined: seq merges head and tail pairs into one sequence, and
 * synchronize prefixes per-device programs so that the other devices wait for a leader. Sleeps of
 * distinct lengths act as markers, so the expected trees show where each input statement ended up.
 */
#include "device-runtime/syntax.h"

#include <gtest/gtest.h>

#include "base/testing/panic_message.h"
#include "pert_statements.h"

namespace device_runtime {
namespace {

using pert_ipc::PertInst;
using pert_ipc::PertStmt;

using pert_statements::par;
using pert_statements::seq;
using pert_statements::sleep;

std::vector<std::pair<PertStmt, PertStmt>> steps(uint32_t count) {
  std::vector<std::pair<PertStmt, PertStmt>> out;
  // Step i is the pair (10i, 10i + 1), so the last digit tells head from tail: 20 is the head of
  // step 2 and 21 its tail.
  for (uint32_t i = 0; i < count; ++i) out.emplace_back(sleep(10 * i), sleep(10 * i + 1));
  return out;
}

TEST(Syntax, SeqOverlapsEachTailWithTheNextHead) {
  EXPECT_EQ(syntax::seq({}).value(), seq({}));
  EXPECT_EQ(syntax::seq(steps(1)).value(), seq({sleep(0), sleep(1)}));
  EXPECT_EQ(syntax::seq(steps(3)).value(),
            seq({sleep(0), par({sleep(1), sleep(10)}), par({sleep(11), sleep(20)}), sleep(21)}));
}

TEST(Syntax, SynchronizeBehindTheLeader) {
  const std::vector<device_id::DeviceId> devices = {{0, 0, 0}, {1, 0, 0}, {2, 0, 1}};
  const uint64_t value = 0x4000000001;
  const auto programs = syntax::synchronize({sleep(0), sleep(1), sleep(2)}, devices, 1, value);
  ASSERT_TRUE(programs.has_value());
  // Device 1 leads, so its program starts with one len_6 instruction per other device, in device
  // order; the others start with a len_3 instruction holding the same value.
  EXPECT_EQ(*programs,
            (std::vector<PertStmt>{
                seq({PertInst::with_len_3(value), sleep(0)}),
                seq({PertInst::with_len_6(devices[0], value), PertInst::with_len_6(devices[2], value), sleep(1)}),
                seq({PertInst::with_len_3(value), sleep(2)}),
            }));
  // A lone leader has no other device to notify, so its program gains no instruction.
  EXPECT_EQ(syntax::synchronize({sleep(0)}, {devices[0]}, 0, value).value(), std::vector<PertStmt>{seq({sleep(0)})});
}

// A leader past the end would leave every device waiting for a notification that never
// comes: refused. Lists of different lengths are a broken caller invariant.
TEST(Syntax, SynchronizeRefusals) {
  const std::vector<device_id::DeviceId> devices = {{0, 0, 0}, {1, 0, 0}};
  const auto refused = syntax::synchronize({sleep(0), sleep(1)}, devices, 2, 1);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(fmt::format("{}", refused.error()), "the leader of a synchronized run is device 2 of 2");
  // With no devices, even leader 0 is past the end.
  EXPECT_FALSE(syntax::synchronize({}, {}, 0, 1).has_value());
  EXPECT_EQ(base::testing::panic_message([&] { (void)syntax::synchronize({sleep(0)}, devices, 0, 1); }),
            "assertion `left == right` failed\n  left: 1\n right: 2");
}

}  // namespace
}  // namespace device_runtime
