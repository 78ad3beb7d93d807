/*
 * Covers how log text is filtered, stamped and formatted, and how a SubscriberStack combines one
 * static layer with profilers enabled at run time. The first tests call LogFilter, log_timestamp
 * and LogTextLayer directly with fixed input. The stack tests install a stack as the process-wide
 * subscriber, enable a profiler through its registry and watch what reaches the static layer.
 * Subscriber and maximum level are global state, so these tests save both and put them back at the
 * end.
 */
#include "telemetry/log_output.h"

#include "base/span_interest.h"
#include "telemetry/profiler.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>

#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using base::log::Level;
using base::log::LevelFilter;
using namespace std::chrono;

TEST(LogFilter, DirectivesGiveLevelsPerTarget) {
  struct Probe {
    Level level;
    std::string_view target;
    bool enabled;
  };
  struct Case {
    std::string_view text;
    LevelFilter max;
    std::vector<Probe> probes;
  };
  // A directive for a longer target beats the one for its parent, as velmora::quiet does over
  // velmora. Targets that no directive names get the bare level, or nothing if there is none, and
  // a target without a level means Trace. The maximum is the most verbose level of any directive:
  // "warn, velmora_generator=debug" gives Debug, although other targets stop at Warn.
  const Case cases[] = {
      {"info", LevelFilter::Info, {{Level::Info, "any", true}, {Level::Debug, "any", false}}},
      {"DEBUG", LevelFilter::Debug, {{Level::Debug, "any", true}, {Level::Trace, "any", false}}},
      {"warn, velmora_generator=debug",
       LevelFilter::Debug,
       {{Level::Debug, "velmora_generator::scheduler", true},
        {Level::Info, "velmora_runtime", false},
        {Level::Warn, "velmora_runtime", true}}},
      {"velmora=trace,velmora::quiet=off",
       LevelFilter::Trace,
       {{Level::Trace, "velmora::loud", true},
        {Level::Error, "velmora::quiet::x", false},
        {Level::Error, "other", false}}},
      {"velmora", LevelFilter::Trace, {{Level::Trace, "velmora", true}, {Level::Error, "other", false}}},
      {"", LevelFilter::Off, {{Level::Error, "any", false}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto filter = LogFilter::parse(c.text);
    ASSERT_TRUE(filter.has_value());
    EXPECT_EQ(filter->max_level(), c.max);
    for (const Probe& probe : c.probes)
      EXPECT_EQ(filter->enabled(probe.level, probe.target), probe.enabled) << probe.target;
  }
  // An unknown level, an empty target and a number in place of a level each make the whole text
  // invalid, even beside a valid "info".
  for (std::string_view invalid : {"velmora=verbose", "=info", "info,x=1"})
    EXPECT_FALSE(LogFilter::parse(invalid)) << invalid;
}

// A Turkish character locale has no single-byte lower case for 'I': level names still match
// in any letter case.
TEST(LogFilter, LevelNamesMatchInAnyCaseWhateverTheLocale) {
  // Copied into a string because a later setlocale call may overwrite the text behind the returned
  // pointer.
  const std::string before = std::setlocale(LC_CTYPE, nullptr);
  if (std::setlocale(LC_CTYPE, "tr_TR.UTF-8") == nullptr) GTEST_SKIP() << "no tr_TR.UTF-8 locale";
  const auto plain = LogFilter::parse("INFO");
  const auto targeted = LogFilter::parse("warn,velmora=Info");
  // The old locale returns before the assertions, so a failing one can't leave the Turkish locale
  // to later tests.
  std::setlocale(LC_CTYPE, before.c_str());
  ASSERT_TRUE(plain && targeted);
  EXPECT_EQ(plain->max_level(), LevelFilter::Info);
  EXPECT_TRUE(plain->enabled(Level::Info, "any"));
  EXPECT_TRUE(targeted->enabled(Level::Info, "velmora::x"));
}

TEST(LogTimestamp, LocalRfc3339OrUtcWithMicroseconds) {
  // 10:34:56.5 in UTC. An offset of -330 minutes gives 05:04:56.5, the day staying the same.
  const auto instant = sys_days(2024y / 5 / 1) + 10h + 34min + 56s + 500ms;
  EXPECT_EQ(log_timestamp(instant, hours(2)), "2024-05-01T12:34:56.5+02:00");
  EXPECT_EQ(log_timestamp(instant, -minutes(330)), "2024-05-01T05:04:56.5-05:30");
  // Fractions show as many digits as they need: 500 ms + 123456789 ns gives .623456789, and a
  // whole second has no fraction at all.
  EXPECT_EQ(log_timestamp(instant + 123456789ns, seconds(0)), "2024-05-01T10:34:56.623456789Z");
  EXPECT_EQ(log_timestamp(sys_days(2024y / 5 / 1), seconds(0)), "2024-05-01T00:00:00Z");
  // Without a known offset the time is UTC with a fixed six digits.
  EXPECT_EQ(log_timestamp(instant, std::nullopt), "2024-05-01T10:34:56.500000Z");
  // RFC 3339 offsets consist of hours and minutes, so one of 30 seconds has no valid form and the
  // placeholder appears.
  EXPECT_EQ(log_timestamp(instant, seconds(30)), "<unknown time>");
}

TEST(LogTextLayer, LinesWithTimestampsWithAndWithoutColours) {
  auto span = std::make_shared<base::log::SpanData>(1, Level::Info, "Runtime", "Runtime::run",
                                                    base::log::Fields{{"model", "mnist"}}, nullptr);
  // The event holds a plain pointer to the span, so the shared pointer above must outlive it.
  const base::log::Event event{Level::Warn, "velmora::runtime", "slow", {{"ms", int64_t{12}}}, span.get()};
  const auto instant = sys_days(2024y / 5 / 1) + 10h;
  LogOutput output;
  output.utc_offset = seconds(0);
  output.ansi_colours = false;
  EXPECT_EQ(LogTextLayer(output).format_line(event, instant),
            "2024-05-01T10:00:00Z  WARN Runtime::run{model=mnist}: velmora::runtime: slow ms=12\n");
  output.ansi_colours = true;
  // The same line with escape sequences around timestamp, level, span name and target. The level
  // is padded to five characters inside its colour, so columns align either way.
  EXPECT_EQ(LogTextLayer(output).format_line(event, instant),
            "\x1b[2m2024-05-01T10:00:00Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[1mRuntime::run\x1b[0m{model=mnist}: "
            "\x1b[2mvelmora::runtime:\x1b[0m slow ms=12\n");
}

// The stack with a text log that drops the target "telemetry" exactly: the layer sees neither
// its events nor its spans, nor any span its levels refuse, while layers raise the level.
TEST(SubscriberStack, TheTextLogLeavesOutWhatItsFilterRefusesSpansIncluded) {
  const LevelFilter before = base::log::max_level();
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LogOutput output;
  output.filter = LogFilter::from_level(LevelFilter::Info).excluding_target("telemetry");
  output.ansi_colours = false;
  output.out = out;
  const auto stack = std::make_shared<SubscriberStack>(std::make_shared<LogTextLayer>(output), output.filter);
  const auto previous = base::log::set_subscriber(stack);
  base::log::set_max_level(output.filter.max_level());
  {
    // Enabling a profiler raises the global level to Trace. From here on debug spans reach the
    // stack, and its filter alone keeps them out of the text log.
    auto guard =
        enable(stack->registry(),
               TelemetryProfiler::create(
                   std::make_unique<test::CollectingExporter>(std::make_shared<test::ExportLog>()), std::nullopt))
            .value();
    VL_INFO("telemetry", "dropped");
    VL_INFO("telemetry_core", "kept");
    // The target "telemetry" is excluded, so the next line prints without a span in front.
    auto outer = base::log::Span(Level::Info, "telemetry", "run").enter();
    VL_INFO("t", "no span");
    auto shown = base::log::Span(Level::Info, "telemetry_core", "step").field("n", 1).enter();
    // Refused for its level, so the line below names "step" alone although three spans are open.
    auto debug = base::log::Span(Level::Debug, "t", "detail").enter();
    VL_INFO("t", "one span");
  }
  // Follows the block above, whose end destroys the guard while the stack is still installed.
  base::log::set_subscriber(previous);
  base::log::set_max_level(before);
  std::rewind(out);
  std::string text;
  for (int c; (c = std::fgetc(out)) != EOF;) text += static_cast<char>(c);
  std::fclose(out);
  std::vector<std::string> lines;
  for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = text.substr(at, end - at);
    // Cuts after the first space, which ends the timestamp; the space that pads INFO to five
    // characters remains.
    lines.push_back(line.substr(line.find(' ') + 1));  // after the timestamp
  }
  EXPECT_EQ(lines, (std::vector<std::string>{" INFO telemetry_core: kept", " INFO t: no span",
                                             " INFO step{n=1}: t: one span"}));
}

// Records the events it is given.
class Lines final : public base::log::Subscriber {
 public:
  void on_event(const base::log::Event& event) override { lines.push_back(event.message); }
  void on_span_enter(const base::log::SpanData&) override {}
  void on_span_exit(const base::log::SpanData&) override {}
  std::vector<std::string> lines;
};

TEST(SubscriberStack, TheStaticLayerKeepsItsFilterWhileLayersRaiseTheLevel) {
  const LevelFilter before = base::log::max_level();
  const auto lines = std::make_shared<Lines>();
  const auto stack = std::make_shared<SubscriberStack>(lines, LogFilter::parse("info").value());
  const auto previous = base::log::set_subscriber(stack);
  // set_subscriber leaves the level alone, so it is set by hand to match the stack's filter.
  base::log::set_max_level(LevelFilter::Info);
  VL_INFO("t", "info line");
  VL_DEBUG("t", "debug dropped");
  {
    const auto log = std::make_shared<test::ExportLog>();
    auto guard = enable(stack->registry(),
                        TelemetryProfiler::create(std::make_unique<test::CollectingExporter>(log), std::nullopt))
                     .value();
    EXPECT_EQ(base::log::max_level(), LevelFilter::Trace);
    auto span = base::log::Span(Level::Debug, "t", "debug span").enter();
    // The raised level lets this event through to the stack; its "info" filter then keeps it from
    // the static layer.
    VL_DEBUG("t", "debug not in the text log");
    // Removes the layer while the span is still entered, so the span's later end has no profiler
    // to go to.
    guard.reset();
    EXPECT_EQ(log->spans().size(), 0u);  // the span is still open
  }
  // With the last layer gone the level falls back to what the static filter needs.
  EXPECT_EQ(base::log::max_level(), LevelFilter::Info);
  EXPECT_EQ(lines->lines, (std::vector<std::string>{"info line"}));
  base::log::set_subscriber(previous);
  base::log::set_max_level(before);
}

// A text log records no span of its own: spans count as recorded while a layer is registered.
// Any other static layer records them all along.
TEST(SubscriberStack, SpansAreRecordedWhileALayerIsRegisteredOrTheStaticLayerRecordsThem) {
  const LevelFilter before = base::log::max_level();
  LogOutput output;
  output.out = stderr;
  const std::shared_ptr<base::log::Subscriber> statics[] = {std::make_shared<LogTextLayer>(output),
                                                             std::make_shared<Lines>()};
  for (const auto& static_layer : statics) {
    // Asked of the layer itself, so one loop serves both kinds; the check after the loop pins the
    // text log to false, which makes its pass a real change to true and back.
    const bool records_alone = static_layer->records_spans();
    const auto stack = std::make_shared<SubscriberStack>(static_layer, LogFilter::parse("info").value());
    const auto previous = base::log::set_subscriber(stack);
    EXPECT_EQ(base::log::spans_recorded(), records_alone);
    {
      const auto log = std::make_shared<test::ExportLog>();
      auto guard = enable(stack->registry(),
                          TelemetryProfiler::create(std::make_unique<test::CollectingExporter>(log), std::nullopt))
                       .value();
      EXPECT_TRUE(base::log::spans_recorded());
    }
    EXPECT_EQ(base::log::spans_recorded(), records_alone);
    base::log::set_subscriber(previous);
  }
  EXPECT_FALSE(statics[0]->records_spans());
  base::log::set_max_level(before);
}

}  // namespace
}  // namespace telemetry
