/*
 * Checks how a registry hands log events and span calls to layers that are added and removed while
 * the program runs. The fixture installs a registry as the subscriber, recording layers append a
 * line for each call they get to one shared log, and tests compare that log with the calls they
 * expect. Routing follows the `target_layers` field, read as a bit mask of layer ids, and then the
 * verdict of a filter. Further tests put the registry under the text log, where a span may exist
 * without having been announced, and race emitting threads against layers that come and go.
 */
#include "telemetry/dynamic_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <thread>

#include "base/span_interest.h"
#include "base/testing/panic_message.h"
#include "telemetry/log_output.h"
#include "telemetry_test_support.h"

namespace telemetry {
namespace {

using base::log::Level;
using base::log::Span;

// Appends "<layer> <call> <name>" for every call it receives to a shared log.
class RecordingLayer final : public DynamicLayer {
 public:
  RecordingLayer(std::string name, std::shared_ptr<std::vector<std::string>> log)
      : name_(std::move(name)), log_(std::move(log)) {}
  void on_new_span(const base::log::SpanData& span) override { note("new", span.name); }
  void on_record(const base::log::SpanData& span, const base::log::Fields&) override { note("record", span.name); }
  void on_event(const base::log::Event& event) override { note("event", event.message); }
  void on_enter(const base::log::SpanData& span) override { note("enter", span.name); }
  void on_exit(const base::log::SpanData& span) override { note("exit", span.name); }
  void on_close(const base::log::SpanData& span) override { note("close", span.name); }

 private:
  void note(std::string_view call, std::string_view what) {
    const std::lock_guard lock(mutex_);
    log_->push_back(fmt::format("{} {} {}", name_, call, what));
  }
  std::string name_;
  std::shared_ptr<std::vector<std::string>> log_;
  // Static, so that all recording layers share one lock: they append to the same vector, and a
  // mutex in each layer would not keep two layers apart.
  static inline std::mutex mutex_;
};

class RegistryTest : public ::testing::Test {
 protected:
  LayerId add(std::string name) {
    return registry_->add_layer(std::make_unique<RecordingLayer>(std::move(name), log_)).value();
  }
  // The filter wraps the recording layer, so the log shows only the calls that the predicate let
  // through.
  LayerId add_filtered(std::string name, Filtered::Predicate predicate) {
    return registry_
        ->add_layer(std::make_unique<Filtered>(std::make_unique<RecordingLayer>(std::move(name), log_), predicate))
        .value();
  }
  // Leaves the log empty, so that each check in a test sees only the lines since the last one. It
  // takes no lock and is for moments when no other thread emits.
  std::vector<std::string> take_log() { return std::exchange(*log_, {}); }

  std::shared_ptr<DynamicRegistryLayer> registry_ = std::make_shared<DynamicRegistryLayer>();
  std::shared_ptr<std::vector<std::string>> log_ = std::make_shared<std::vector<std::string>>();
  // Stays the last member: it is initialized from `registry_`, which must exist by then, and it is
  // destroyed before the log and the registry are.
  test::ScopedSubscriber installed_{registry_};
};

TEST_F(RegistryTest, RoutesRecordsInIdOrderAndByTheirTargetMask) {
  // Emitted while the registry is empty; it is not kept for later layers, so the expected log
  // starts with "all".
  VL_INFO("t", "before any layer");
  EXPECT_EQ(add("A"), 0u);
  EXPECT_EQ(add("B"), 1u);
  EXPECT_EQ(add("C"), 2u);

  VL_INFO("t", "all");
  // 5 is binary 101: bits 0 and 2 are set, so the layers with ids 0 and 2, A and C, get the event
  // and B does not.
  VL_INFO("t", "mask 5").field("target_layers", uint64_t{5});
  // A 128-bit unsigned value is a mask as well; 2 sets bit 1 alone, which is B.
  VL_INFO("t", "wide mask 2").field("target_layers", static_cast<unsigned __int128>(2));
  // A signed number or a text under this name is an ordinary field, so these two events go to all
  // three layers, as if no mask were given.
  VL_INFO("t", "signed mask ignored").field("target_layers", int64_t{1});
  VL_INFO("t", "text mask ignored").field("target_layers", "1");
  // clang-format off
  EXPECT_EQ(take_log(), (std::vector<std::string>{
                            "A event all", "B event all", "C event all",                   //
                            "A event mask 5", "C event mask 5",                            //
                            "B event wide mask 2",                                         //
                            "A event signed mask ignored", "B event signed mask ignored",  //
                            "C event signed mask ignored",                                 //
                            "A event text mask ignored", "B event text mask ignored",      //
                            "C event text mask ignored",
                        }));
  // clang-format on

  {
    // A span's mask is fixed at its creation: a later record is not searched again.
    Span span = Span(Level::Info, "t", "only B").field("target_layers", uint64_t{2});
    // The guard is declared after the span and so destroyed before it, which puts the exit ahead
    // of the close in the log.
    auto entered = span.enter();
    // As a mask, 1 would mean layer A; the call still goes to B, and A hears nothing of this span.
    span.record("target_layers", uint64_t{1});
  }
  EXPECT_EQ(take_log(), (std::vector<std::string>{"B new only B", "B enter only B", "B record only B", "B exit only B",
                                                  "B close only B"}));
}

TEST_F(RegistryTest, FilteredLayersKeepTheirVerdictForTheSpansLife) {
  // False while the span below is created, so that A's predicate refuses it.
  std::atomic<bool> a_accepts_everything = false;
  add_filtered("A", [&](const Metadata& m) { return a_accepts_everything || m.target == "a"; });
  add_filtered("B", [](const Metadata& m) { return m.target == "b"; });

  {
    // The guard keeps the span open until the block ends, though the Span itself is a temporary.
    // Its target is "b", so B accepts it and A does not.
    auto span = Span(Level::Info, "b", "for B").enter();
    a_accepts_everything = true;  // too late for this span
    // An event is judged by itself and not by the span around it: the flag is now true, so A logs
    // the event although it gets none of the span's calls.
    VL_INFO("b", "event in B's span");
  }
  EXPECT_EQ(take_log(), (std::vector<std::string>{"B new for B", "B enter for B", "A event event in B's span",
                                                  "B event event in B's span", "B exit for B", "B close for B"}));
  a_accepts_everything = false;
  // B refuses this target, and A takes it by name, now that the flag is off again.
  VL_INFO("a", "for A");
  EXPECT_EQ(take_log(), (std::vector<std::string>{"A event for A"}));
}

// A layer cannot count on balanced calls. This one arrives after the creation and the first enter,
// so it hears one enter but two exits, and a close for a span it was never told of.
TEST_F(RegistryTest, LayerAddedWhileASpanIsOpenSeesItsLaterCallsOnly) {
  {
    Span span(Level::Info, "t", "open");
    auto first = span.enter();
    add("late");
    span.record("x", 1);
    auto second = span.enter();
  }
  EXPECT_EQ(take_log(), (std::vector<std::string>{"late record open", "late enter open", "late exit open",
                                                  "late exit open", "late close open"}));
}

TEST_F(RegistryTest, ASpanCreatedWithoutLayersKeepsItsMask) {
  {
    // The mask names bit 1 before any layer has that id. It is kept with the span and applied to
    // whichever layers are registered at each later call.
    Span span = Span(Level::Info, "t", "only B").field("target_layers", uint64_t{2});
    auto first = span.enter();  // announced while no layer is registered
    // A gets id 0 and B gets id 1, so the mask 2 picks B alone.
    add("A");
    add("B");
    auto second = span.enter();
  }
  // One enter against two exits: the first enter took place before B was there.
  EXPECT_EQ(take_log(),
            (std::vector<std::string>{"B enter only B", "B exit only B", "B exit only B", "B close only B"}));
}

// The process's usual subscriber, installed for a test: the text log (at stderr) above the
// layer registry, with no layer in it.
struct TextLogStack {
  static std::shared_ptr<SubscriberStack> make() {
    LogOutput output;
    output.out = stderr;
    return std::make_shared<SubscriberStack>(std::make_shared<LogTextLayer>(output), LogFilter::parse("info").value());
  }
  // Declared ahead of `installed`, which is initialized from it.
  std::shared_ptr<SubscriberStack> stack = make();
  test::ScopedSubscriber installed{stack};
};

// Under the text log alone no subscriber records spans, so the spans made there are quiet
// (never announced): layers added while they are open still get their later calls, each
// span's by the mask of its creation fields.
TEST(RegistryUnderTheTextLog, QuietSpansReachLayersAddedLaterByTheirCreationMasks) {
  const TextLogStack text_log;
  const std::shared_ptr<SubscriberStack>& stack = text_log.stack;
  // The precondition of this test: if spans were recorded at this point, they would be announced
  // at their creation and would not be quiet.
  ASSERT_FALSE(base::log::spans_recorded());
  const auto log = std::make_shared<std::vector<std::string>>();
  std::vector<LayerId> ids;
  {
    // The order of these four declarations fixes the end of the expected log. They are destroyed
    // in reverse: "only B" exits, "both" exits, "only B" closes and "both" closes last.
    const Span both(Level::Info, "t", "both");
    // Bit 1 stands for the second layer added below, B. The mask has to survive in the quiet span,
    // since no layer exists yet to be matched with it.
    const Span only_b = Span(Level::Info, "t", "only B").field("target_layers", uint64_t{2});
    auto entered = both.enter();
    auto entered_b = only_b.enter();
    // Both spans are already entered here, so neither layer gets a "new" or an "enter" line.
    for (const char* name : {"A", "B"}) {
      ids.push_back(stack->registry()->add_layer(std::make_unique<RecordingLayer>(name, log)).value());
    }
    both.record("x", 1);
  }
  for (const LayerId id : ids) ASSERT_TRUE(stack->registry()->remove_layer(id).has_value());
  EXPECT_EQ(*log, (std::vector<std::string>{"A record both", "B record both", "B exit only B", "A exit both",
                                            "B exit both", "B close only B", "A close both", "B close both"}));
}

// A second mask is an error even where it agrees with the first. The event then reaches no layer,
// and each such record writes one message to stderr.
TEST_F(RegistryTest, TwoMasksOnOneRecordStopItsDispatch) {
  add("A");
  ::testing::internal::CaptureStderr();
  VL_INFO("t", "two masks").field("target_layers", uint64_t{1}).field("target_layers", uint64_t{2});
  // The two values are equal and differ only in width, which still makes two masks.
  VL_INFO("t", "two wide masks")
      .field("target_layers", uint64_t{1})
      .field("target_layers", static_cast<unsigned __int128>(1));
  // Fields of that name of other kinds do not count.
  VL_INFO("t", "one mask").field("target_layers", "2").field("target_layers", uint64_t{1});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "event subscriber failed: a record carries the field `target_layers` twice\n"
            "event subscriber failed: a record carries the field `target_layers` twice\n");
  // A has id 0, and the mask 1 in each of the first two records would pick it; its silence there
  // comes from the error and not from the routing.
  EXPECT_EQ(take_log(), (std::vector<std::string>{"A event one mask"}));
}

TEST_F(RegistryTest, IdsComeBackMostRecentlyFreedFirst) {
  add("0");
  add("1");
  add("2");
  ASSERT_TRUE(registry_->remove_layer(1).has_value());
  // 0 and 2 are still in use and 1 is free, so 1 is handed out again. With nothing left to reuse,
  // the next layer gets 3, a number not used before.
  EXPECT_EQ(add("again"), 1u);
  EXPECT_EQ(add("fresh"), 3u);

  // An id that was not given out is no reason to stop: removal returns an error and lookup returns
  // null.
  const auto missing = registry_->remove_layer(7);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(fmt::format("{}", missing.error()), "dynamic layer 7 is not registered");
  EXPECT_EQ(registry_->get_layer(7), nullptr);

  // Filter ids: freed with their layer and handed out again.
  DynamicRegistryLayer registry;
  auto first =
      std::make_unique<Filtered>(std::make_unique<RecordingLayer>("f", log_), [](const Metadata&) { return true; });
  // Taken before the move. Moving a unique_ptr passes on ownership and leaves the object where it
  // is, so the reference holds for as long as the registry keeps the layer.
  const Filtered& first_filter = *first;
  const LayerId first_id = registry.add_layer(std::move(first)).value();
  // Filter ids start at 1, whereas layer ids start at 0.
  EXPECT_EQ(first_filter.id(), 1u);
  auto second =
      std::make_unique<Filtered>(std::make_unique<RecordingLayer>("g", log_), [](const Metadata&) { return true; });
  const Filtered& second_filter = *second;
  registry.add_layer(std::move(second)).value();
  EXPECT_EQ(second_filter.id(), 2u);
  // From here on `first_filter` must not be read, because nothing in this test keeps the removed
  // layer alive.
  ASSERT_TRUE(registry.remove_layer(first_id).has_value());
  auto third =
      std::make_unique<Filtered>(std::make_unique<RecordingLayer>("h", log_), [](const Metadata&) { return true; });
  const Filtered& third_filter = *third;
  registry.add_layer(std::move(third)).value();
  EXPECT_EQ(third_filter.id(), 1u);
}

// More layers or filters than the registry holds are refused with an error; the registry
// goes on working and takes new ones once others are removed.
TEST(Registry, LimitsAreErrors) {
  DynamicRegistryLayer registry;
  auto log = std::make_shared<std::vector<std::string>>();
  const auto accept = [](const Metadata&) { return true; };
  // A Filtered uses up a filter id besides its layer id, so this loop exhausts the filter ids
  // while layer ids remain.
  for (uint64_t i = 0; i < kMaxFilterIds; ++i) {
    ASSERT_TRUE(registry.add_layer(std::make_unique<Filtered>(std::make_unique<RecordingLayer>("f", log), accept)));
  }
  const auto no_filter =
      registry.add_layer(std::make_unique<Filtered>(std::make_unique<RecordingLayer>("f", log), accept));
  ASSERT_FALSE(no_filter.has_value());
  EXPECT_EQ(fmt::format("{}", no_filter.error()), "filter IDs should not be greater than 64");

  // Layers without a filter still fit. The first of them gets the id kMaxFilterIds, which shows
  // that the refused registration above did not use up a layer id.
  for (uint64_t i = kMaxFilterIds; i < kMaxDynamicLayers; ++i) {
    EXPECT_EQ(registry.add_layer(std::make_unique<RecordingLayer>("l", log)).value(), i);
  }
  const auto no_layer = registry.add_layer(std::make_unique<RecordingLayer>("l", log));
  ASSERT_FALSE(no_layer.has_value());
  EXPECT_EQ(fmt::format("{}", no_layer.error()), "dynamic layers should not be more than 128");

  // Layer 5 is one of the filtered layers, so its removal frees a filter id together with the
  // layer id, and a new Filtered can have both.
  ASSERT_TRUE(registry.remove_layer(5).has_value());
  EXPECT_EQ(registry.add_layer(std::make_unique<Filtered>(std::make_unique<RecordingLayer>("f", log), accept)).value(),
            5u);
}

// A layer that blocks inside its event call until released, and counts its calls.
class BlockingLayer final : public DynamicLayer {
 public:
  // The order matters: the call is counted before `entered` opens, so whoever waits on `entered`
  // knows that the call is counted and inside the layer. A latch of one may be counted down only
  // once, so the layer takes a single event.
  void on_event(const base::log::Event&) override {
    calls.fetch_add(1);
    entered.count_down();
    release.wait();
  }
  std::atomic<int> calls = 0;
  std::latch entered{1};
  std::latch release{1};
};

TEST_F(RegistryTest, RemovalLetsACallInProgressFinishAndStopsLaterOnes) {
  auto owned = std::make_unique<BlockingLayer>();
  BlockingLayer& layer = *owned;
  const LayerId id = registry_->add_layer(std::move(owned)).value();
  // Keeps the layer alive past its removal, because both threads go on using `layer` afterwards:
  // one opens the latch, the other reads the counter.
  const std::shared_ptr<DynamicLayer> keep = registry_->get_layer(id);
  // The counter cannot be -1, so the final check also fails if the thread never stored a value.
  std::atomic<int> seen_after = -1;
  std::latch removed(1);
  std::thread emitter([&] {
    VL_INFO("t", "first");
    // Holds the second event back until the removal is complete; otherwise it might be emitted
    // while the layer is still registered.
    removed.wait();
    VL_INFO("t", "second");
    seen_after = layer.calls.load();
  });
  // Returns once the emitter is blocked inside on_event, so the removal below surely meets a call
  // in progress.
  layer.entered.wait();
  // Must return while that call is still blocked. The latch `release` opens only further down, so
  // a removal that waited for running calls would hang here.
  ASSERT_TRUE(registry_->remove_layer(id).has_value());
  removed.count_down();
  layer.release.count_down();
  emitter.join();
  // The first event was counted before the removal, and the second did not reach the layer.
  EXPECT_EQ(seen_after, 1);
}

// Threads emit spans while layers come and go; run under the sanitizers, this shows that no
// call reaches a freed layer.
TEST_F(RegistryTest, LayersComeAndGoWhileThreadsEmit) {
  std::atomic<bool> stop = false;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      while (!stop) {
        auto span = Span(Level::Info, "t", "busy").field("n", 1).enter();
        VL_DEBUG("t", "inside");
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    // The predicate takes spans and refuses events, so the threads meet both verdicts while the
    // layer is coming and going.
    const LayerId id = add_filtered("x", [](const Metadata& m) { return m.is_span; });
    ASSERT_TRUE(registry_->remove_layer(id).has_value());
  }
  stop = true;
  for (std::thread& emitter : emitters) emitter.join();
}

// The same under the text log, where the spans made while no layer is registered are quiet and
// the others announced: threads make spans with children, enter and record them, while layers
// come and go, so that spans turn from quiet to heard of and back in every state.
TEST(RegistryUnderTheTextLog, LayersComeAndGoWhileThreadsEmitQuietAndAnnouncedSpans) {
  // The three emitters may call one layer at the same moment, hence the atomic counter. The total
  // is not compared with anything, as it depends on timing.
  class CountingLayer final : public DynamicLayer {
   public:
    explicit CountingLayer(std::atomic<uint64_t>& calls) : calls_(calls) {}
    void on_new_span(const base::log::SpanData&) override { ++calls_; }
    void on_record(const base::log::SpanData&, const base::log::Fields&) override { ++calls_; }
    void on_enter(const base::log::SpanData&) override { ++calls_; }
    void on_exit(const base::log::SpanData&) override { ++calls_; }
    void on_close(const base::log::SpanData&) override { ++calls_; }

   private:
    // Refers to a local of the test that is declared before the threads start and outlives them
    // and the layers.
    std::atomic<uint64_t>& calls_;
  };
  const TextLogStack text_log;
  const std::shared_ptr<SubscriberStack>& stack = text_log.stack;
  std::atomic<uint64_t> calls = 0;
  std::atomic<bool> stop = false;
  std::vector<std::thread> emitters;
  for (int t = 0; t < 3; ++t) {
    emitters.emplace_back([&] {
      while (!stop) {
        // Each turn makes a parent and a child, so a layer may come or go between any two of their
        // steps: creation, enter, record, exit or close.
        const Span parent(Level::Info, "t", "parent");
        auto entered = parent.enter();
        const Span child = Span(Level::Info, "t", "child").field("n", 1);
        auto child_entered = child.enter();
        VL_DEBUG("t", "inside");
        child.record("m", 2);
      }
    });
  }
  for (int round = 0; round < 200; ++round) {
    const LayerId id = stack->registry()->add_layer(std::make_unique<CountingLayer>(calls)).value();
    ASSERT_TRUE(stack->registry()->remove_layer(id).has_value());
  }
  stop = true;
  for (std::thread& emitter : emitters) emitter.join();
  // With the last layer gone the text log is alone again, and the answer must return to what it is
  // without layers.
  EXPECT_FALSE(base::log::spans_recorded());
}

// Calls on_dynamic_register directly, since add_layer takes ownership and leaves no way to
// register the same object again. A second registration is a broken invariant: it panics and does
// not return an error.
TEST(Registry, FilteredRegisteredTwiceStops) {
  DynamicRegistryLayer registry;
  Filtered filtered(std::make_unique<DynamicLayer>(), [](const Metadata&) { return true; });
  ASSERT_TRUE(filtered.on_dynamic_register(registry, 0).has_value());
  EXPECT_EQ(base::testing::panic_message([&] { (void)filtered.on_dynamic_register(registry, 0); }),
            "`dynamic_registry::Filtered` registered twice");
}

}  // namespace
}  // namespace telemetry
