// Sprint identifiers (next fit over the process-wide allocator, in child processes), the
// texts of tensor and supertask references with the tag table, and names from the registry.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/debug.h"
#include "base/testing/child_process.h"
#include "base/testing/panic_message.h"
#include "base/testing/temp_dir.h"
#include "sprinter/diagnostics/refs.h"
#include "sprinter/diagnostics/sprint_names.h"

namespace sprinter {
namespace {

// Cases run by SprintIds in a process of their own, so that they see a fresh allocator.
bool in_sprint_id_child() { return std::getenv("VL_SPRINT_ID_CHILD") != nullptr; }

// These steps share one process-wide allocator, so the expected numbers hold only in this order
// and only when nothing acquired an identifier earlier in the process. Without the environment
// variable the case skips itself, and an ordinary run of the test binary does not use up the
// identifiers.
TEST(SprintIdsChild, NextFitWrapsAndReachesTheLastFreeIdentifier) {
  if (!in_sprint_id_child()) GTEST_SKIP() << "runs in a child process";
  EXPECT_EQ(acquire_sprint_id(), 1);
  EXPECT_EQ(acquire_sprint_id(), 2);
  release_sprint_id(1);
  EXPECT_EQ(acquire_sprint_id(), 3) << "a released identifier comes back only after the others";
  // Afterwards only 0 and 1 are free: 0 has not been handed out yet, and 1 was released above. The
  // next two calls take them in that order and leave the allocator full.
  for (uint32_t id = 4; id < kSprintIdLimit; ++id) acquire_sprint_id();
  EXPECT_EQ(acquire_sprint_id(), 0) << "the search wraps to 0 after 0xfeff";
  EXPECT_EQ(acquire_sprint_id(), 1);
  // The search last stopped at 1, so it has to pass tens of thousands of taken identifiers to find
  // this one.
  release_sprint_id(40000);
  EXPECT_EQ(acquire_sprint_id(), 40000) << "the one free identifier, wherever it lies";
  EXPECT_EQ(base::testing::panic_message([] { acquire_sprint_id(); }),
            "There may not exist more than 0xff00 sprints at once!");
}

TEST(SprintIds, AllocatorInAFreshProcess) {
  const base::testing::TempDir dir("sprint-ids");
  // The filter selects the child case and the variable lets it run; its console output is shown if
  // it fails.
  const base::testing::ChildRun child =
      base::testing::run_test_child(dir.path(), "SprintIdsChild.*", {}, {"VL_SPRINT_ID_CHILD=1"});
  EXPECT_TRUE(child.succeeded()) << child.console;
}

TEST(Refs, TextsOfTagsAndPlainReferences) {
  // The upper 16 bits hold a sprint identifier or a tag and the lower 16 the index, so 0x0005'0002
  // is supertask 5:2. The kind decides which tags have a meaning: 0xFF80 marks a dupertask for a
  // supertask, while a tensor shows it as a signed number, 65408 - 65536 = -128.
  const struct {
    uint32_t value;
    RefKind kind;
    std::string long_text;
    std::string short_text;
  } cases[] = {
      {0xFF80'0003, RefKind::Supertask, "dupertask for some output from local supertask #3", "St#_:d3"},
      {0xFF80'0003, RefKind::Tensor, "tensor #-128:3", "T#-128:3"},
      {0xFF04'0000, RefKind::Tensor, "temporary CPU buffer", "T#CPU_TEMP"},
      {0xFF04'0001, RefKind::Tensor, "tensor #-252:1", "T#-252:1"},
      {0xFF00'FFFF, RefKind::Tensor, "sprint input #_:I65535+", "T#_:I65535+"},
      {0xFF00'0003, RefKind::Tensor, "sprint input #_:I3", "T#_:I3"},
      {0x0000'0004, RefKind::Tensor, "local tensor #4", "T#_:4"},
      {0x0000'0002, RefKind::Supertask, "local supertask #2", "St#_:2"},
      {0xFF81'0000, RefKind::Supertask, "dupertask for some non-output tensor", "St#_:d?"},
      {0xFFFF'0000, RefKind::Supertask, "some supertask", "St#_:_"},
      {0xFF00'0003, RefKind::Supertask, "supertask #-256:3", "St#-256:3"},
      {0x0005'0002, RefKind::Supertask, "supertask #5:2", "St#5:2"},
  };
  for (const auto& c : cases) {
    const std::string long_text =
        c.kind == RefKind::Tensor ? TensorRef{c.value}.long_text() : SupertaskRef{c.value}.long_text();
    // The debug format yields the short text, which is the form that log lines can carry inside
    // other values.
    const std::string short_text = c.kind == RefKind::Tensor ? fmt::format("{:?}", TensorRef{c.value})
                                                             : fmt::format("{:?}", SupertaskRef{c.value});
    EXPECT_EQ(long_text, c.long_text);
    EXPECT_EQ(short_text, c.short_text);
  }
  EXPECT_EQ(SupertaskRef{0x0000'0002}.long_text(true), "Local supertask #2");
  // An index too large for 16 bits is clamped to 65535. Plain truncation would give 70000 - 65536
  // = 4464, the number of a different tensor. The clamped value is the one printed with a trailing
  // plus above.
  EXPECT_EQ(TensorRef::tagged(tag::kOutput, 70000).index(), 0xFFFF);
}

// Names tensor 17 whatever sprint the reference carries, and gives no supertask a name. An empty
// answer makes the text fall back to the bare number, as the check on tensor 16 expects.
class Names final : public SprintNames {
 public:
  std::optional<std::string> sprint_name() const override { return "encoder"; }
  std::optional<std::string> supertask_name(SupertaskRef) const override { return std::nullopt; }
  std::optional<std::string> tensor_name(TensorRef tensor) const override {
    if (tensor.index() == 17) return "logits";
    return std::nullopt;
  }
};

TEST(Refs, NamesComeFromTheRegistryUntilTheIdentifierIsReleased) {
  // Held in an optional so that the test can end its lifetime midway with reset(). The identifier
  // is copied out first because it is still needed afterwards.
  std::optional<SprintIdentity> identity(std::in_place);
  const SprintId id = identity->id();
  register_sprint_names(id, std::make_shared<Names>());
  EXPECT_EQ(fmt::format("{}", *identity), fmt::format("S#{}\"encoder\"", id));
  EXPECT_EQ(fmt::format("{}", TensorRef::of(id, 17)), fmt::format("tensor #{}:17 (also known as \"logits\")", id));
  EXPECT_EQ(fmt::format("{:?}", TensorRef::of(id, 17)), fmt::format("T#{}:17\"logits\"", id));
  EXPECT_EQ(fmt::format("{}", TensorRef::of(id, 16)), fmt::format("tensor #{}:16", id));
  // Destroying the identity also drops the registered names. Identifiers are reused, so a leftover
  // entry would put these names on the tensors of a later sprint.
  identity.reset();
  EXPECT_EQ(sprint_names(id), nullptr);
  EXPECT_EQ(fmt::format("{}", TensorRef::of(id, 17)), fmt::format("tensor #{}:17", id));
}

TEST(Refs, PanicText) {
  EXPECT_EQ(panic_text(std::make_exception_ptr(base::Panic("stop"))), "stop");
  EXPECT_EQ(panic_text(std::make_exception_ptr(std::string("owned"))), "owned");
  // An exception that carries no text gives an empty optional, not an empty string.
  EXPECT_EQ(panic_text(std::make_exception_ptr(42)), std::nullopt);
}

}  // namespace
}  // namespace sprinter
