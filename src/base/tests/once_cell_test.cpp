/*
 * Exercises a cell that is filled at most once and hands out the same address from then on, with
 * threads racing for the first build. The two ways to fill it differ on failure: get_or_init
 * poisons the cell for good, while get_or_try_init leaves it empty for the next call.
 */
#include "base/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/panic_message.h"

namespace base {
namespace {

// constinit refuses to compile unless the cell is constant-initialised, so a global cell can be
// used before dynamic initialisers run.
constinit OnceCell<std::string> g_constant_initialised;

TEST(OnceCell, ReturnsTheBuiltValueWithoutBuildingAgain) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  const std::string& first = cell.get_or_init([] { return std::string("built"); });
  // This builder throws, so a second build would fail the test instead of going unnoticed.
  const std::string& again = cell.get_or_init([]() -> std::string { throw std::logic_error("rebuilt"); });
  EXPECT_EQ(&first, &again);
  EXPECT_EQ(cell.get(), &first);
  EXPECT_EQ(*cell.get(), "built");

  EXPECT_EQ(g_constant_initialised.get_or_init([] { return std::string("global"); }), "global");
}

TEST(OnceCell, ConcurrentFirstCallersWaitForOneBuild) {
  OnceCell<int> cell;
  std::atomic<int> builds = 0;
  std::atomic<bool> go = false;
  std::vector<std::thread> threads;
  // Each thread writes its own slot of a vector that is never resized, so the results need no
  // lock.
  std::vector<const int*> seen(8);
  for (size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      seen[i] = &cell.get_or_init([&] {
        ++builds;
        // The sleep holds the build open so that the other threads are likely to arrive while it
        // runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return 42;
      });
    });
  }
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(builds.load(), 1);
  for (const int* value : seen) {
    EXPECT_EQ(value, cell.get());
    EXPECT_EQ(*value, 42);
  }
}

TEST(OnceCell, AFailedBuildPoisonsTheCell) {
  OnceCell<int> cell;
  // The first caller gets the builder's own exception; later callers get the panic about
  // poisoning.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("no config"); }), std::runtime_error);
  EXPECT_TRUE(cell.is_poisoned());
  EXPECT_EQ(cell.get(), nullptr);
  try {
    cell.get_or_init([] { return 1; });
    FAIL() << "no panic";
  } catch (const Panic& panic) {
    EXPECT_STREQ(panic.what(), "Once instance has previously been poisoned");
  }
}

TEST(OnceCell, WaitersOfAFailingBuildArePoisonedToo) {
  OnceCell<int> cell;
  std::atomic<bool> building = false;
  std::thread builder([&] {
    EXPECT_THROW(cell.get_or_init([&]() -> int {
      // Set from inside the builder, the flag ensures that the main thread calls only once the
      // build has begun. Its own builder must then not run.
      building = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      panic("invalid configuration");
    }),
                 Panic);
  });
  while (!building.load()) std::this_thread::yield();
  EXPECT_EQ(base::testing::panic_message([&] { cell.get_or_init([] { return 1; }); }),
            "Once instance has previously been poisoned");
  builder.join();
}

// What may be refused for now is built again by the next call: a build that gives nothing or
// throws leaves the cell empty, a waiter of a failed build builds at once, and a built value
// is kept.
TEST(OnceCell, ATryBuildThatFailsIsTriedAgain) {
  OnceCell<int> cell;
  EXPECT_EQ(cell.get_or_try_init([] { return std::optional<int>(); }), nullptr);
  EXPECT_THROW(cell.get_or_try_init([]() -> std::optional<int> { throw std::runtime_error("no threads"); }),
               std::runtime_error);
  EXPECT_FALSE(cell.is_poisoned());

  std::atomic<bool> building = false;
  std::thread refused([&] {
    EXPECT_EQ(cell.get_or_try_init([&] {
      building = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      return std::optional<int>();
    }),
              nullptr);
  });
  while (!building.load()) std::this_thread::yield();
  // This call starts while the refused build is under way, so it has to outlast that build and
  // then run its own builder, giving 7 rather than null.
  const int* built = cell.get_or_try_init([] { return std::optional<int>(7); });
  refused.join();
  ASSERT_NE(built, nullptr);
  EXPECT_EQ(*built, 7);
  EXPECT_EQ(cell.get_or_try_init([]() -> std::optional<int> { throw std::logic_error("rebuilt"); }), built);
  EXPECT_EQ(cell.get(), built);
}

}  // namespace
}  // namespace base
