// The compiler fault of "Note: awaited temporaries" (base/async/task.h): in a full-expression
// that awaits, GCC 11 and 12 destroy parts of some temporaries twice. The counted part refers
// to a tally that it does not own, and the tally is two plain counters, so a second
// destruction only counts: it frees nothing and no sanitizer stops the test.
#include <gtest/gtest.h>

#include "base/async/task.h"
#include "base/function_ref.h"

namespace base::async {
namespace {

struct Tally {
  int made = 0;
  int destroyed = 0;
};

class Tallied {
 public:
  explicit Tallied(Tally& tally) : tally_(&tally) { ++tally_->made; }
  Tallied(const Tallied& other) : tally_(other.tally_) { ++tally_->made; }
  Tallied& operator=(const Tallied&) = delete;
  ~Tallied() { ++tally_->destroyed; }

 private:
  Tally* tally_;
};

// An aggregate: made from braces, without a constructor of its own.
struct TalliedArgument {
  Tallied part;
  int value;
};

Task<int> value_of(const TalliedArgument& argument) { co_return argument.value; }

Task<int> seven_with(const Tallied&) { co_return 7; }

Task<int> result_of(FunctionRef<int()> call) { co_return call(); }

Task<int> awaits_aggregate(Tally& tally) { co_return co_await value_of(TalliedArgument{Tallied(tally), 7}); }

Task<int> awaits_lambda(Tally& tally) {
  co_return co_await result_of([part = Tallied(tally)] { return 7; });
}

Task<int> awaits_conditional(Tally& tally) { co_return co_await seven_with(true ? Tallied(tally) : Tallied(tally)); }

Task<int> awaits_named(Tally& tally) {
  const TalliedArgument argument{Tallied(tally), 7};
  co_return co_await value_of(argument);
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ <= 12
constexpr bool kDestroysTwice = true;
#else
constexpr bool kDestroysTwice = false;
#endif

TEST(AwaitedTemporaries, PartsOfSomeTemporariesAreDestroyedTwice) {
  struct Case {
    const char* temporary;
    Task<int> (*await)(Tally&);
    bool destroyed_twice;
  };
  const Case cases[] = {
      {"an aggregate made from braces", awaits_aggregate, kDestroysTwice},
      {"a lambda's capture", awaits_lambda, kDestroysTwice},
      {"an operand of a conditional expression", awaits_conditional, kDestroysTwice},
      {"an aggregate named before the await", awaits_named, false},
  };
  Runtime runtime(1);
  for (const Case& c : cases) {
    Tally tally;
    EXPECT_EQ(block_on(runtime, c.await(tally)), 7) << c.temporary;
    const int extra = tally.destroyed - tally.made;
    EXPECT_EQ(extra, c.destroyed_twice ? 1 : 0)
        << c.temporary << " destroyed "
        << (extra == 0 ? "once: this compiler has the fault no more, the workaround may go for it"
                       : "twice: this compiler has the fault, the note and this test should name it");
  }
}

}  // namespace
}  // namespace base::async
