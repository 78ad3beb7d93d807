/*
 * Drives the two output sinks over unbounded channels and reads back what arrives at the other
 * end. A TokenStreamSink sends one item per token and a last item with the finish reason, while a
 * CollectedOutputSink gathers its tokens and sends a single output at its finish. Both are checked
 * with and without logprobs. The edges are a stream whose reader is closed and a collecting sink
 * destroyed unfinished.
 */
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/event.h"
#include "generator/streaming/collected_output_sink.h"
#include "generator/streaming/token_stream_sink.h"
#include "generator/tests/event_recorder.h"

namespace generator {
namespace {

// Stops at the first failed receive, whether the channel is empty or disconnected, so a caller
// that cares must ask again for the error.
std::vector<StreamItem> drained(base::async::Receiver<StreamItem>& receiver) {
  std::vector<StreamItem> items;
  while (auto item = receiver.try_recv()) items.push_back(std::move(*item));
  return items;
}

const PositionLogprobs kList{{5, -0.5F}};

TEST(TokenStreamSink, ItemsInPushOrderThenTheFinalItem) {
  for (const bool logprobs : {false, true}) {
    auto [sender, receiver] = base::async::unbounded_channel<StreamItem>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    TokenStreamSink sink(std::move(sender), flag, logprobs);
    EXPECT_FALSE(sink.is_aborted());
    base::log::set_max_level(base::log::LevelFilter::Debug);
    const test::RecordedEvents events;
    sink.push_token(5, kList);
    sink.push_tokens({}, {});
    // Beam search hands its tokens with no list at all: each still becomes an item.
    sink.push_tokens({5, 7, 9}, {});
    // Back to Info before the finish, so that no debug line of the finish can enter the exact
    // comparison of the three push lines.
    base::log::set_max_level(base::log::LevelFilter::Info);
    flag->store(true);
    EXPECT_TRUE(sink.is_aborted());
    sink.finish(FinishReason::Abort);
    EXPECT_EQ(events.lines(), (std::vector<std::string>{
                                  "DEBUG velmora_generator::scheduler::streaming: pushing token 5 to stream",
                                  "DEBUG velmora_generator::scheduler::streaming: pushing tokens [] to stream",
                                  "DEBUG velmora_generator::scheduler::streaming: pushing tokens [5, 7, 9] to stream"}));
    const std::vector<StreamItem> items = drained(receiver);
    // One item for the single token, none for the empty push, three for the beam push and one for
    // the finish: 1 + 0 + 3 + 1.
    ASSERT_EQ(items.size(), 5U);
    std::vector<std::int32_t> tokens;
    for (std::size_t i = 0; i < 4; ++i) {
      tokens.push_back(*items[i].token);
      // The setting alone decides: when on, tokens pushed without a list still hold an optional
      // with a value; when off, even kList is left out.
      EXPECT_EQ(items[i].logprobs.has_value(), logprobs);
      EXPECT_FALSE(items[i].finish_reason);
    }
    EXPECT_EQ(tokens, (std::vector<std::int32_t>{5, 5, 7, 9}));
    if (logprobs) EXPECT_EQ(*items[0].logprobs, kList);
    EXPECT_EQ(items[4].finish_reason, FinishReason::Abort);
    EXPECT_FALSE(items[4].token);
    // The last sender went with the finish: the stream has ended.
    EXPECT_EQ(receiver.try_recv().error(), base::async::TryRecvError::Disconnected);
  }
}

TEST(TokenStreamSink, AGoneReaderSwallowsItems) {
  auto [sender, receiver] = base::async::unbounded_channel<StreamItem>();
  receiver.close();
  TokenStreamSink sink(std::move(sender), nullptr, false);
  sink.push_token(1, {});
  sink.finish(FinishReason::Stop);
  SUCCEED();
}

TEST(CollectedOutputSink, OneOutputAtTheFinish) {
  auto [sender, receiver] = base::async::unbounded_channel<CollectedOutput>();
  {
    CollectedOutputSink with(sender, 1, true);
    CollectedOutputSink without(sender, 0, false);
    EXPECT_FALSE(with.is_aborted());
    for (OutputSink* sink : {static_cast<OutputSink*>(&with), static_cast<OutputSink*>(&without)}) {
      sink->push_token(4, kList);
      sink->push_tokens({6, 8}, {});
    }
    // Finishing this sink first puts its output ahead in the channel; it is taken off here, so the
    // receive after the block gets index 1.
    without.finish(FinishReason::Length);
    EXPECT_TRUE(receiver.try_recv().has_value());
    with.finish(FinishReason::Stop);
    CollectedOutputSink dropped(sender, 2, false);
    dropped.push_token(3, {});
  }
  const NativeCompletionOutput out = completion_output(*receiver.try_recv());
  EXPECT_EQ(out.index, 1U);
  EXPECT_EQ(out.token_ids, (std::vector<std::int32_t>{4, 6, 8}));
  // The three tokens leave one list: a push without lists adds no empty entries to keep the
  // positions level.
  EXPECT_EQ(out.logprobs, (std::vector<PositionLogprobs>{kList}));
  EXPECT_EQ(out.finish_reason, "stop");
  // The sink dropped unfinished sent nothing.
  EXPECT_FALSE(receiver.try_recv().has_value());
}

}  // namespace
}  // namespace generator
