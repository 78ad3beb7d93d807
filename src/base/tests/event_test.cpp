/*
 * Runs the event macros, spans and level filters and compares what they produce with expected
 * text. Tests built on the fixture install a subscriber that turns each callback into a line;
 * calls from the test thread and from runtime workers end up there, and the test compares the
 * collected lines. The subscriber and the maximum level are shared by all threads, so a test that
 * changes them has to put the former ones back. Other tests call the level parser, the field
 * conversion and the line formatter directly. The last one overlaps two threads to check the
 * stored answer on whether spans are recorded.
 */
#include "base/event.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "base/async/fork_executor.h"
#include "base/async/oneshot.h"
#include "base/async/span_scope.h"
#include "base/async/timeout.h"
#include "base/debug.h"
#include "base/report.h"
#include "base/span_interest.h"

namespace base::log {
namespace {

// Each field brings its own leading space, so an empty list adds nothing and the result can follow
// a name directly, as in "parent model=mnist".
std::string render_fields(const Fields& fields) {
  std::string out;
  for (const Field& field : fields) out += fmt::format(" {}={}", field.name, field_text(field.value));
  return out;
}

// Records what it sees as one text per call.
class RecordingSubscriber : public Subscriber {
 public:
  void on_event(const Event& event) override {
    // An event outside any span has a null span pointer and is written as "in -", which lets the
    // expectations tell it from an event inside one.
    record(fmt::format("event {} {} [{}]{} in {}", level_name(event.level), event.target, event.message,
                       render_fields(event.fields), event.span ? event.span->name : "-"));
  }
  void on_span_enter(const SpanData& span) override {
    record(fmt::format("enter {} {} {}{}", level_name(span.level), span.target, span.name, render_fields(span.fields)));
  }
  void on_span_exit(const SpanData& span) override { record(fmt::format("exit {}", span.name)); }
  void on_span_new(const SpanData& span) override {
    record(fmt::format("new {}{}", span.name, render_fields(span.fields)));
  }
  void on_span_record(const SpanData& span, const Fields& values) override {
    record(fmt::format("record {}{}", span.name, render_fields(values)));
  }
  void on_span_close(const SpanData& span) override { record(fmt::format("close {}", span.name)); }

  // Returns a copy made under the lock, so a test can go through the lines while other threads may
  // still be recording.
  std::vector<std::string> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  // Callbacks can come from several runtime threads at once. The text is formatted before the lock
  // is taken, and the order of the lines is the order in which the calls got the lock.
  void record(std::string text) {
    std::lock_guard lock(mutex_);
    seen_.push_back(std::move(text));
  }

  std::mutex mutex_;
  std::vector<std::string> seen_;
};

class EventTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The former subscriber and level are kept for TearDown. Debug is the level the tests need for
    // their debug spans and events to reach the recorder.
    previous_ = set_subscriber(recorder_);
    previous_level_ = max_level();
    set_max_level(LevelFilter::Debug);
  }
  // Googletest runs this also after a failed ASSERT in the test body, so a failing test does not
  // leave its recorder or level to the next one.
  void TearDown() override {
    set_subscriber(previous_);
    set_max_level(previous_level_);
  }

  // Googletest builds a new fixture object for each test, so the list starts out empty.
  std::shared_ptr<RecordingSubscriber> recorder_ = std::make_shared<RecordingSubscriber>();
  std::shared_ptr<Subscriber> previous_;
  LevelFilter previous_level_ = LevelFilter::Info;
};

TEST_F(EventTest, SubscriberSeesEventsWithFieldsAndSpansInOrder) {
  VL_INFO("npu_config::config", "num_slices: {}", 64).field("source", "default");
  {
    // The span itself is a temporary that ends with this statement. The guard alone keeps it open,
    // which is why "close" is expected right after "exit" at the end of the block and not here.
    auto outer = Span(Level::Info, "Sprinter", "NpuProgram::load_to_device").field("core", 3).enter();
    {
      // This guard ends before "loaded" is logged, so that event must name the outer span again.
      auto inner = Span(Level::Debug, "Sprinter", "NpuProgram::write").enter();
      VL_WARN("sprinter::program", "slow write").field("bytes", 4096).field("ms", 1.5);
    }
    VL_DEBUG("sprinter::program", "loaded");
  }
  VL_ERROR("rt_core", "after");

  // Comparing the whole list also catches calls that are surplus or out of order, which a search
  // for single lines would miss.
  EXPECT_EQ(recorder_->seen(), (std::vector<std::string>{
                                   "event INFO npu_config::config [num_slices: 64] source=default in -",
                                   "new NpuProgram::load_to_device core=3",
                                   "enter INFO Sprinter NpuProgram::load_to_device core=3",
                                   "new NpuProgram::write",
                                   "enter DEBUG Sprinter NpuProgram::write",
                                   "event WARN sprinter::program [slow write] bytes=4096 ms=1.5 in NpuProgram::write",
                                   "exit NpuProgram::write",
                                   "close NpuProgram::write",
                                   "event DEBUG sprinter::program [loaded] in NpuProgram::load_to_device",
                                   "exit NpuProgram::load_to_device",
                                   "close NpuProgram::load_to_device",
                                   "event ERROR rt_core [after] in -",
                               }));
}

// An operation awaited inside a span has it as the current span at each of its steps, also
// when a step resumes on another thread; the subscriber hears of the span once, as it starts,
// and the threads that ran its steps keep no trace of it.
TEST_F(EventTest, AnOperationInsideASpanHasItAsCurrentSpanAtEveryStep) {
  {
    // The runtime has a block of its own so that it is destroyed before the lines are read; the
    // expected closes depend on the executors being gone by then.
    async::Runtime runtime(2);
    // The message is taken by value so that the coroutine frame owns it; a reference would point
    // at the temporary string of the call, which can be gone when the body runs.
    const auto elsewhere = [](std::string message) -> async::Task<void> {
      VL_INFO("rt_core", "{}", message);
      co_return;
    };
    // Each step after the first resumes where the awaited task ended: on a worker thread.
    const auto on_workers = [&](async::Runtime& on) -> async::Task<void> {
      VL_INFO("rt_core", "worker 1");
      // This task is not wrapped in in_span, and its event is expected "in -": a spawned task does
      // not take over the span of the coroutine that spawned it.
      auto first = async::spawn(on, elsewhere("unrelated"));
      (void)co_await first.join();
      VL_INFO("rt_core", "worker 2");
      co_return;
    };
    // A lambda coroutine reaches its captures through the closure object, not through its frame.
    // The closures are therefore named locals, which outlive the block_on call below.
    const auto body = [&](async::Runtime& on) -> async::Task<void> {
      VL_INFO("rt_core", "first");
      auto inner = async::in_span(Span(Level::Info, "Runtime", "inner"), on_workers(on));
      auto running = async::spawn(on, std::move(inner));
      (void)co_await running.join();
      // The inner operation has ended on another executor by now, and the current span here must
      // still be the outer one.
      VL_INFO("rt_core", "second");
      // Unlike the inner operation, this one is awaited in place, so its span has to be put aside
      // again before "third" is logged.
      auto nested = async::in_span(Span(Level::Info, "Runtime", "nested"), elsewhere("nested"));
      co_await std::move(nested);
      VL_INFO("rt_core", "third");
    };
    async::block_on(runtime, async::in_span(Span(Level::Info, "Runtime", "outer"), body(runtime)));
    VL_INFO("rt_core", "after");
  }
  std::vector<std::string> seen = recorder_->seen();
  // Spans close once the last copy of their task's executor is gone, which may come late.
  const auto closes = std::stable_partition(seen.begin(), seen.end(),
                                            [](const std::string& text) { return !text.starts_with("close"); });
  // The order in which the three spans close is not fixed, so their lines are compared sorted,
  // while stable_partition leaves the other lines in the order they were recorded.
  std::vector<std::string> closed(closes, seen.end());
  seen.erase(closes, seen.end());
  std::sort(closed.begin(), closed.end());
  EXPECT_EQ(closed, (std::vector<std::string>{"close inner", "close nested", "close outer"}));
  // Each span's "exit" follows its "enter" at once: the pair marks the start of the operation, not
  // its duration, and the later steps bring no further enter or exit lines.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "new outer",
                      "enter INFO Runtime outer",
                      "exit outer",
                      "event INFO rt_core [first] in outer",
                      "new inner",
                      "enter INFO Runtime inner",
                      "exit inner",
                      "event INFO rt_core [worker 1] in inner",
                      "event INFO rt_core [unrelated] in -",
                      "event INFO rt_core [worker 2] in inner",
                      "event INFO rt_core [second] in outer",
                      "new nested",
                      "enter INFO Runtime nested",
                      "exit nested",
                      "event INFO rt_core [nested] in nested",
                      "event INFO rt_core [third] in outer",
                      "event INFO rt_core [after] in -",
                  }));
}

// Coroutines spawned beside one another on forked executors keep their own spans while their
// steps interleave, on one thread or on workers, and a timeout's inner task keeps the span it
// runs in; the span of the spawning coroutine is its own again when the others have ended.
TEST_F(EventTest, CoroutinesSideBySideKeepTheirOwnSpans) {
  // One thread makes the coroutines take turns, while four let their steps move between workers;
  // both must give the same events.
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    // Both rounds share one recorder, so the second has to skip the lines of the first.
    const std::size_t before = recorder_->seen().size();
    {
      async::Runtime runtime(threads);
      // Both channel ends are parameters by value, so they move into the coroutine frame and live
      // as long as the detached coroutine needs them.
      const auto side = [](async::OneshotReceiver<int> go, async::OneshotSender<int> done) -> async::Task<void> {
        VL_INFO("rt_core", "side 1");
        (void)co_await go.recv();
        // The two channels force the steps to interleave: "side 2" waits for the send after "main
        // 1", and "main 2" waits for the send after "side 2".
        VL_INFO("rt_core", "side 2");
        (void)std::move(done).send(0);
      };
      const auto main_part = [&]() -> async::Task<void> {
        auto [go, go_received] = async::oneshot<int>();
        auto [done, done_received] = async::oneshot<int>();
        const boost::asio::any_io_executor here = co_await boost::asio::this_coro::executor;
        // Nothing awaits this coroutine, since its completion is detached; its progress shows only
        // through the done channel.
        boost::asio::co_spawn(
            async::fork_executor(here),
            async::in_span(Span(Level::Info, "Runtime", "side"), side(std::move(go_received), std::move(done))),
            boost::asio::detached);
        // The references to the channel ends stay valid because they live in the frame of
        // main_part, which is suspended until this task has ended.
        auto waiting = [&]() -> async::Task<void> {
          VL_INFO("rt_core", "main 1");
          (void)std::move(go).send(0);
          (void)co_await done_received.recv();
          VL_INFO("rt_core", "main 2");
        };
        co_await async::in_span(Span(Level::Info, "Runtime", "main"), waiting());
        // The closure of this lambda is a temporary that is gone before the task is awaited below.
        // The body may therefore use no captures: reading one would reach into a destroyed object.
        auto timed = async::with_timeout(async::in_span(Span(Level::Info, "Runtime", "timed"),
                                                        [&]() -> async::Task<int> {
                                                          VL_INFO("rt_core", "timed");
                                                          co_return 1;
                                                        }()),
                                         std::chrono::seconds(10));
        (void)co_await std::move(timed);
        VL_INFO("rt_core", "outer again");
      };
      async::block_on(runtime, async::in_span(Span(Level::Info, "Runtime", "outer"), main_part()));
    }
    std::vector<std::string> events;
    const std::vector<std::string> seen = recorder_->seen();
    // Only events are compared, because a "close" may come late and so has no fixed place among
    // them.
    for (auto text = seen.begin() + static_cast<std::ptrdiff_t>(before); text != seen.end(); ++text) {
      if (text->starts_with("event")) events.push_back(*text);
    }
    EXPECT_EQ(events, (std::vector<std::string>{
                          "event INFO rt_core [side 1] in side",
                          "event INFO rt_core [main 1] in main",
                          "event INFO rt_core [side 2] in side",
                          "event INFO rt_core [main 2] in main",
                          "event INFO rt_core [timed] in timed",
                          "event INFO rt_core [outer again] in outer",
                      }))
        << threads << " threads";
  }
}

// A span is announced once, at its first enter or record (or at its close when it was never
// entered); later fields are records, and it closes when its last handle is gone: a child
// keeps its parent open.
TEST_F(EventTest, SpanLifecycleFromAnnouncementToClose) {
  {
    Span parent = Span(Level::Info, "Runtime", "parent").field("model", "mnist");
    // An empty handle declared outside the block, so that the child assigned to it below outlives
    // the two guards.
    Span child;
    {
      auto entered = parent.enter();
      // Entering again gives a second "enter" line but no second "new". The guards end in reverse
      // order, and each gives an "exit" of its own.
      auto again = parent.enter();
      // The parent has been announced by now, so this field arrives as "record parent late=1"
      // instead of joining the creation fields.
      parent.field("late", 1);
      // The parent is entered here, so it becomes the parent of this span. Nothing is heard of the
      // child yet, as it has been neither entered nor recorded.
      child = Span(Level::Info, "Runtime", "child");
    }
    // Drops the test's own handle, but no "close parent" follows: the child still holds the
    // parent, so that line comes last, after "close child".
    parent = Span();
    // This temporary dies at the semicolon without having been entered, so its "new" and "close"
    // lines come together.
    Span(Level::Info, "Runtime", "never_entered").field("n", 2);
    child.record("end_sec", int64_t{5});
  }
  EXPECT_EQ(recorder_->seen(), (std::vector<std::string>{
                                   "new parent model=mnist",
                                   "enter INFO Runtime parent model=mnist",
                                   "enter INFO Runtime parent model=mnist",
                                   "record parent late=1",
                                   "exit parent",
                                   "exit parent",
                                   "new never_entered n=2",
                                   "close never_entered",
                                   "new child",
                                   "record child end_sec=5",
                                   "close child",
                                   "close parent",
                               }));
}

// A span made while the subscriber records no spans is quiet: it is never announced, its
// events still name it, and its later calls reach the subscriber once spans are recorded,
// with the creation fields it was made with.
TEST_F(EventTest, AQuietSpanIsTheContextOfItsEventsAndIsHeardOfOnlyWhileSpansAreRecorded) {
  class SwitchedRecorder : public RecordingSubscriber {
   public:
    std::atomic<bool> records{false};
    bool records_spans() const override { return records.load(); }
  };
  auto recorder = std::make_shared<SwitchedRecorder>();
  // Takes the place of the fixture's recorder. TearDown still installs the subscriber from before
  // SetUp, so nothing has to be undone here.
  set_subscriber(recorder);
  ASSERT_FALSE(spans_recorded());
  {
    Span quiet = Span(Level::Info, "Runtime", "quiet").field("model", "mnist");
    {
      // Entering, the late field and leaving give no lines in this block; just the event is
      // recorded, and it names the span.
      auto entered = quiet.enter();
      VL_INFO("Runtime", "inside");
      quiet.field("late", 1);
    }
    recorder->records = true;
    // Changing the flag is not enough, because the subscriber's answer is stored; the refresh asks
    // again and stores the new one.
    refresh_spans_recorded();
    quiet.record("x", 2);
    { auto again = quiet.enter(); }
    // Made while spans are recorded, so it is announced, at its close since it is never entered.
    // Declared after the quiet span, it is destroyed first, hence "close loud" before "close
    // quiet".
    Span loud(Level::Info, "Runtime", "loud");
  }
  // The repeated enter shows model=mnist but neither late=1 nor x=2, as fields added later do not
  // join the creation fields. No "new quiet" appears, even after recording is switched on.
  EXPECT_EQ(recorder->seen(), (std::vector<std::string>{
                                  "event INFO Runtime [inside] in quiet",
                                  "record quiet x=2",
                                  "enter INFO Runtime quiet model=mnist",
                                  "exit quiet",
                                  "new loud",
                                  "close loud",
                                  "close quiet",
                              }));
}

// The table fixes some less obvious conversions: 0.1f is widened to double and shows the digits of
// that double, 2.0 loses its fraction, 'c' is kept as a letter and not as 99, and the 128-bit row
// is 2^128 - 1.
TEST(EventField, KeepsTheValueKindAndDisplaysIt) {
  const std::pair<FieldValue, std::string_view> cases[] = {
      {make_field_value(true), "true"},
      {make_field_value(-5), "-5"},
      {make_field_value(uint16_t{7}), "7"},
      {make_field_value(~static_cast<unsigned __int128>(0)), "340282366920938463463374607431768211455"},
      {make_field_value(2.0), "2"},
      {make_field_value(0.1f), "0.10000000149011612"},
      {make_field_value("text"), "text"},
      {make_field_value(std::string_view("view")), "view"},
      {make_field_value(StaticText{"static"}), "static"},
      {make_field_value('c'), "c"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(field_text(value), text);
  // The text cannot tell the kinds apart, since 1 reads the same signed or unsigned, so the stored
  // alternative is checked as well: narrow signed integers widen to int64_t and float to double.
  EXPECT_TRUE(std::holds_alternative<int64_t>(make_field_value(int8_t{-1})));
  EXPECT_TRUE(std::holds_alternative<uint64_t>(make_field_value(uint64_t{1})));
  EXPECT_TRUE(std::holds_alternative<double>(make_field_value(1.5f)));
}

TEST(EventThread, MainThreadIsNamedAndOthersOnlyWhenTheyNameThemselves) {
  // Holds because googletest runs the test body on the thread that runs the tests, here the main
  // one.
  EXPECT_EQ(thread_name(), std::optional<std::string_view>("main"));
  const uint64_t main_number = thread_number();
  EXPECT_EQ(thread_number(), main_number);
  std::optional<std::string> unnamed, named;
  uint64_t other_number = 0;
  // The thread is joined within this same statement, so the variables captured by reference can be
  // read afterwards without a lock.
  std::thread([&] {
    // The name is copied into a string because a view could point at storage that ends with the
    // thread.
    if (auto name = thread_name()) unnamed = std::string(*name);
    set_thread_name("worker");
    named = std::string(*thread_name());
    other_number = thread_number();
  }).join();
  EXPECT_EQ(unnamed, std::nullopt);
  EXPECT_EQ(named, "worker");
  EXPECT_NE(other_number, main_number);
}

TEST(EventSpan, ExtensionsAreFoundByKey) {
  const uint64_t first = new_extension_key();
  const uint64_t second = new_extension_key();
  EXPECT_NE(first, second);
  SpanExtensions extensions;
  extensions.attach(first, std::make_unique<std::string>("one"));
  extensions.attach(second, std::make_unique<int>(2));
  // The caller names the type that was attached under the key. A key under which nothing was
  // attached gives a null pointer.
  EXPECT_EQ(*extensions.find<std::string>(first), "one");
  EXPECT_EQ(*extensions.find<int>(second), 2);
  EXPECT_EQ(extensions.find<int>(new_extension_key()), nullptr);
}

TEST_F(EventTest, DisabledLevelsEvaluateNothing) {
  set_max_level(LevelFilter::Warn);
  int evaluations = 0;
  auto count = [&] { return ++evaluations; };

  // The counter sits both in the message and in a chained field, so it shows that neither is
  // evaluated when the level is off.
  VL_INFO("t", "{}", count()).field("n", count());
  VL_DEBUG("t", "{}", count());
  Span span(Level::Info, "Runtime", "Runtime::new");
  // Entering a disabled span is allowed. It leaves no line and does not become the current span,
  // so the warning below still ends "in -" while this guard is held.
  auto guard = span.enter();
  EXPECT_FALSE(span.is_enabled());
  EXPECT_EQ(evaluations, 0);

  // The message argument is evaluated before that of the field: the counter gives 1 for the text
  // and 2 for n, hence "[1] n=2".
  VL_WARN("t", "{}", count()).field("n", count());
  EXPECT_EQ(evaluations, 2);
  EXPECT_EQ(recorder_->seen(), (std::vector<std::string>{"event WARN t [1] n=2 in -"}));

  set_max_level(LevelFilter::Off);
  VL_ERROR("t", "{}", count());
  EXPECT_EQ(evaluations, 2);
}

// The macro has to work as the body of an if without braces. If it expanded to a bare if, the else
// would belong to that one, and with take_branch false nothing would run, leaving other_branch at
// 0.
TEST_F(EventTest, EventMacroIsOneStatement) {
  bool take_branch = false;
  int other_branch = 0;
  if (take_branch)
    VL_ERROR("t", "never");
  else
    ++other_branch;
  EXPECT_EQ(other_branch, 1);
  EXPECT_TRUE(recorder_->seen().empty());
}

// Matching is exact: lower case, a trailing blank and the empty text are rejected, and so is
// TRACE, which is no filter here.
TEST(EventLevel, ParsesFilterTexts) {
  const std::pair<std::string_view, std::optional<LevelFilter>> cases[] = {
      {"OFF", LevelFilter::Off},     {"ERROR", LevelFilter::Error},
      {"WARN", LevelFilter::Warn},   {"INFO", LevelFilter::Info},
      {"DEBUG", LevelFilter::Debug}, {"TRACE", std::nullopt},
      {"info", std::nullopt},        {"", std::nullopt},
      {"INFO ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    SCOPED_TRACE(text);
    const auto parsed = parse_level_filter(text);
    if (expected) {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(*parsed, *expected);
    } else {
      ASSERT_FALSE(parsed.has_value());
      // The error carries the rejected text unchanged, so that a message can quote it.
      EXPECT_EQ(parsed.error().text, text);
    }
  }

  // This test does not use the fixture, so it saves the level and restores it itself.
  const LevelFilter before = max_level();
  EXPECT_TRUE(set_max_level_from_text("ERROR").has_value());
  EXPECT_TRUE(enabled(Level::Error));
  EXPECT_FALSE(enabled(Level::Warn));
  // A rejected text must leave the level alone: it is still the Error set before.
  EXPECT_FALSE(set_max_level_from_text("VERBOSE").has_value());
  EXPECT_EQ(max_level(), LevelFilter::Error);
  set_max_level(before);
}

TEST(EventLevel, UnknownLevelDisplaysItsTextAndRendersAsARecord) {
  const UnknownLevel error = parse_level_filter("VERBOSE").error();
  EXPECT_EQ(fmt::format("{}", error), "unknown log level \"VERBOSE\"");
  EXPECT_EQ(fmt::format("{:?}", error), "UnknownLevel { text: \"VERBOSE\" }");
  EXPECT_EQ(debug_string(error), fmt::format("{:?}", error));
  EXPECT_EQ(Report(error).message(), "unknown log level \"VERBOSE\"");
}

TEST(EventText, FormatsOneLineWithSpansAndFields) {
  auto outer =
      std::make_shared<SpanData>(1, Level::Info, "Runtime", "Runtime::run", Fields{{"model", "mnist"}}, nullptr);
  auto inner = std::make_shared<SpanData>(2, Level::Info, "Sprinter", "Sprint::run", Fields{}, outer);
  // The event holds a plain pointer to the inner span, so the shared pointer above has to outlive
  // it.
  const Event event{Level::Warn, "sprinter::run", "slow", {{"ms", "12"}, {"core", "0"}}, inner.get()};

  // Levels are padded to five columns, hence the blank before WARN and none before ERROR. Spans
  // run from the outermost inwards, and one without fields gets no braces.
  EXPECT_EQ(TextSubscriber::format_line(event, false),
            " WARN Runtime::run{model=mnist}:Sprint::run: sprinter::run: slow ms=12 core=0\n");
  EXPECT_EQ(TextSubscriber::format_line(Event{Level::Error, "t", "bare", {}, nullptr}, false), "ERROR t: bare\n");
  // With colour, the escape codes wrap the level, the span names and the target, and each is reset
  // before the next plain text; without them the line is the same as above.
  EXPECT_EQ(TextSubscriber::format_line(event, true),
            "\x1b[33m WARN\x1b[0m \x1b[1mRuntime::run\x1b[0m{model=mnist}:\x1b[1mSprint::run\x1b[0m: "
            "\x1b[2msprinter::run:\x1b[0m slow ms=12 core=0\n");
}

TEST(EventText, ControlCharactersOfSpansAndFieldsAreEscapedSoTheEventStaysOneLine) {
  struct Case {
    std::string value;
    std::string_view written;
  };
  // The row with the zero byte states its length, as the literal would otherwise end there. The
  // bytes c2 9b are one UTF-8 character, U+009B, and are escaped as one. The last row stays as it
  // is: quotes, backslashes and printable non-ASCII text are not escaped.
  const Case cases[] = {
      {"a\nb", "a\\nb"},
      {"a\r\n WARN forged: line", "a\\r\\n WARN forged: line"},
      {std::string("nul\0x", 5), "nul\\0x"},
      {"tab\tend", "tab\\tend"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"c1\xc2\x9b!", "c1\\u{9b}!"},
      {"q\"uote \\ {} %s \xc2\xa0\xc3\xbc", "q\"uote \\ {} %s \xc2\xa0\xc3\xbc"},
  };
  for (const Case& c : cases) {
    const std::string span_name = "record" + c.value;
    auto span = std::make_shared<SpanData>(1, Level::Info, "telemetry", span_name, Fields{{"name", c.value}}, nullptr);
    // The value appears in four places: span name, span field, event field value and event field
    // name. One unescaped newline in any of them would split the line.
    const Event event{Level::Info, "t", "msg", {{"value", c.value}, {c.value, "1"}}, span.get()};
    const std::string w(c.written);
    EXPECT_EQ(TextSubscriber::format_line(event, false),
              " INFO record" + w + "{name=" + w + "}: t: msg value=" + w + " " + w + "=1\n")
        << c.value;
  }
}

// Answers that it records spans, but only after the test let it go (or a short wait passed),
// so that a refresh can be caught between reading the subscriber and storing its answer.
class HeldAnswerSubscriber : public Subscriber {
 public:
  void on_event(const Event&) override {}
  void on_span_enter(const SpanData&) override {}
  void on_span_exit(const SpanData&) override {}
  // Tells the waiting test that the question has arrived, then holds back the answer. Waiting
  // releases the mutex, so let_go can get in.
  bool records_spans() const override {
    std::unique_lock lock(mutex_);
    asked_ = true;
    asked_signal_.notify_all();
    // The time limit prevents a deadlock: if installing a subscriber waited for a running refresh,
    // the test would never get to let_go. After 100 ms the answer is given anyway.
    if (holding_) let_go_signal_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !holding_; });
    return true;
  }
  // Clears asked_ too, because installing this subscriber has already asked once; otherwise
  // wait_until_asked would return before the refresher got here.
  void hold() {
    std::lock_guard lock(mutex_);
    holding_ = true;
    asked_ = false;
  }
  void wait_until_asked() {
    std::unique_lock lock(mutex_);
    // The condition is checked before waiting, so a signal sent earlier is not lost.
    asked_signal_.wait(lock, [&] { return asked_; });
  }
  void let_go() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    let_go_signal_.notify_all();
  }

 private:
  // Mutable because the const records_spans locks, signals and notes that it was asked.
  mutable std::mutex mutex_;
  mutable std::condition_variable asked_signal_;
  mutable std::condition_variable let_go_signal_;
  mutable bool asked_ = false;
  bool holding_ = false;
};

TEST(EventSubscriber, TheSpansFlagEndsAsTheInstalledSubscriberAnswersWhenARefreshOverlapsAnInstall) {
  auto held = std::make_shared<HeldAnswerSubscriber>();
  const std::shared_ptr<Subscriber> previous = set_subscriber(held);
  EXPECT_TRUE(spans_recorded());

  held->hold();
  std::thread refresher([] { refresh_spans_recorded(); });
  held->wait_until_asked();
  // The refresher is now held inside the old subscriber's answer, so this install overlaps it. The
  // new subscriber is expected to answer that it records no spans.
  set_subscriber(std::make_shared<TextSubscriber>(stderr, false));
  held->let_go();
  // Joined before the check, so the refresh has finished and the late "true" has had its chance to
  // be stored.
  refresher.join();
  EXPECT_FALSE(spans_recorded()) << "a refresh that read the replaced subscriber stored its answer last";

  set_subscriber(previous);
}

}  // namespace
}  // namespace base::log
