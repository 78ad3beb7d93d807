// Beam search against a scripted scheduler that answers each row with logits drawn from a hash
// of the row's tokens (read back through its KV slots), so that the exchanges can be checked.
#include "generator/frontend/v1/beam_search.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

#include "base/async/channel.h"
#include "base/async/runtime.h"
#include "base/testing/panic_message.h"
#include "generator/streaming/token_stream_sink.h"
#include "generator/tests/frontend_runs.h"
#include "generator/tests/scheduler_fixtures.h"

namespace generator {
namespace {

using base::async::Task;
// The width of each logits row the scripted schedulers send; token ids run from 0 to 7.
constexpr std::uint64_t kBeamVocab = 8;

// A pure function of the token sequence and the candidate, so a beam that reads another beam's
// slots gets different logits. The multiplications wrap, which is defined for unsigned types. The
// last step maps the hash to -5.00 up to 4.99: a remainder of 250 becomes -2.5.
float hashed_logit(const std::vector<std::int32_t>& seen, std::uint64_t token) {
  std::uint64_t h = 1469598103934665603ULL;
  for (const std::int32_t t : seen) h = (h ^ static_cast<std::uint64_t>(t + 1)) * 1099511628211ULL;
  h = (h ^ (token + 77)) * 1099511628211ULL;
  return static_cast<float>(h % 1000) / 100.0F - 5.0F;
}

// `values` holds the rows back to back and must have rows * kBeamVocab entries, since the shape
// given below is [rows, 1, kBeamVocab].
LogitsTensor tensor_of(const std::vector<float>& values, std::uint64_t rows) {
  sprinter::Buffer buffer = *sprinter::Buffer::allocate(DType::F32, values.size(), sprinter::Device::host());
  {
    // The inner scope ends the write view before the buffer is wrapped as a tensor.
    auto view = buffer.try_write_host();
    std::memcpy(view->mutable_bytes().data(), values.data(), values.size() * sizeof(float));
  }
  return LogitsTensor::from_host_buffer(UntypedShapedTensor{{rows, 1, kBeamVocab}, 0, {}, buffer});
}

// The scheduler's side of a run. A KV slot is an index into `store`, whose value is the token
// written there, so slots can be turned back into the sequence they stand for. `seen` keeps the
// messages in order of arrival, and `released` the slots that Complete gives back.
struct Scripted {
  std::vector<std::int32_t> store;
  std::vector<RequestMessage> seen;
  std::vector<std::int32_t> released;
};

// Serves until a Complete arrives.
Task<void> serve(base::async::Receiver<RequestMessage>& inbox, Scripted& script) {
  for (;;) {
    auto receiving = inbox.recv();
    std::optional<RequestMessage> message = co_await std::move(receiving);
    // An empty message means the channel has closed, so no Complete can follow.
    if (!message) co_return;
    if (auto* done = std::get_if<Complete>(&*message)) {
      // `done` points into the message, so the indices are copied out before the message is moved
      // into `seen`.
      script.released = done->request_metadata.unused_kv_indices.to_vector();
      script.seen.push_back(std::move(*message));
      co_return;
    }
    std::vector<float> logits;
    I32Matrix slots;
    if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
      const auto prompt = prefill->payload.input_ids.row(0);
      std::vector<std::int32_t> ids;
      for (const std::int32_t t : prompt) {
        // A token's slot is the store's size just before it is appended, so a prompt of three
        // tokens on an empty store gets slots 0, 1 and 2.
        ids.push_back(static_cast<std::int32_t>(script.store.size()));
        script.store.push_back(t);
      }
      const std::vector<std::int32_t> seq(prompt.begin(), prompt.end());
      for (std::uint64_t t = 0; t < kBeamVocab; ++t) logits.push_back(hashed_logit(seq, t));
      slots = I32Matrix(1, ids.size(), ids);
      // The reply sender is taken out first, because the message that `prefill` points into is
      // moved into `seen` before the reply goes out.
      auto output = std::move(prefill->output);
      script.seen.push_back(std::move(*message));
      (void)std::move(output).send(ForwardReply{tensor_of(logits, 1), slots});
      continue;
    }
    auto& decode = std::get<DecodeRequest>(*message);
    const std::uint64_t rows = decode.payload.next_tokens.rows();
    slots = I32Matrix(rows, 1);
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::vector<std::int32_t> seq;
      // Rebuilds the row's history from its slots alone; at() throws for a slot that was never
      // handed out.
      for (const std::int32_t slot : decode.payload.kv_indices.row(r)) seq.push_back(script.store.at(slot));
      seq.push_back(decode.payload.next_tokens.at(r, 0));
      // The new token gets the next free slot and is stored at once, so a later decode can read it
      // back. After a prompt of three, the first decode of two rows hands out slots 3 and 4.
      slots.at(r, 0) = static_cast<std::int32_t>(script.store.size());
      script.store.push_back(seq.back());
      for (std::uint64_t t = 0; t < kBeamVocab; ++t) logits.push_back(hashed_logit(seq, t));
    }
    auto output = std::move(decode.output);
    script.seen.push_back(std::move(*message));
    (void)std::move(output).send(ForwardReply{tensor_of(logits, rows), slots});
  }
}

struct BeamRun {
  Scripted script;
  std::vector<StreamItem> items;
  base::Result<void, GeneratorError> result;
};

// Runs one search against serve() on a single runtime and returns once both have ended. The
// streamed items are drained afterwards, which the unbounded channel allows: nothing has to read
// them during the search.
BeamRun run_beam(SamplingParams params, std::vector<std::int32_t> eos, bool logprobs) {
  base::async::Runtime runtime(1);
  auto [requests, inbox] = base::async::channel<RequestMessage>(4);
  auto [stream, items] = base::async::unbounded_channel<StreamItem>();
  BeamRun run;
  // The closure is a temporary that lives until block_on returns, so its reference captures stay
  // valid across the coroutine's suspensions.
  run.result = base::async::block_on(runtime, [&]() -> Task<base::Result<void, GeneratorError>> {
    StrategyInputs inputs{SampleExchange{SampleMetadata{1, WallTime{}, params}, requests}, params, eos,
                          test::row({3, 4, 5}), std::make_unique<TokenStreamSink>(stream, nullptr, logprobs)};
    // The server has to be running before the search is awaited, since the search waits for its
    // replies.
    auto serving = base::async::spawn(base::async::Runtime::current(), serve(inbox, run.script));
    auto searching = beam_search(std::move(inputs), BeamModel{});
    auto result = co_await std::move(searching);
    // Joining lets the server record Complete, so `released` is filled before the run is
    // inspected.
    auto joining = serving.join();
    (void)co_await std::move(joining);
    co_return result;
  }());
  while (auto item = items.try_recv()) run.items.push_back(std::move(*item));
  return run;
}

// best_of gives two beams. The zero length penalty leaves summed scores unscaled.
SamplingParams beam_params(std::uint64_t max_tokens) {
  SamplingParams params;
  params.use_beam_search = true;
  params.best_of = 2;
  params.temperature = 0.0F;
  params.length_penalty = 0.0F;
  params.early_stopping = EarlyStopping::True;
  params.max_tokens = max_tokens;
  return params;
}

TEST(BeamSearch, OnePrefillThenOneDecodeForAllBeams) {
  // No EOS among the candidates (99 is beyond the vocabulary).
  BeamRun run = run_beam(beam_params(2), {99}, true);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // Prefill, one decode and Complete: the first token comes from the prefill's logits and the
  // second from the decode's, so two tokens need a single decode.
  ASSERT_EQ(run.script.seen.size(), 3U);
  const auto& decode = std::get<DecodeRequest>(run.script.seen[1]);
  EXPECT_EQ(decode.payload.next_tokens.rows(), 2U);
  EXPECT_EQ(decode.payload.next_tokens.cols(), 1U);
  EXPECT_EQ(decode.payload.shared_prompt_length, 3U);
  // Both beams start from the same three prompt slots, which is why nothing can be released yet.
  EXPECT_EQ(decode.payload.kv_indices, I32Matrix(2, 3, {0, 1, 2, 0, 1, 2}));
  EXPECT_TRUE(decode.request_metadata.unused_kv_indices.empty());
  // Streamed with logprobs: every token arrives (with an empty list), then "length".
  ASSERT_EQ(run.items.size(), 3U);
  EXPECT_TRUE(run.items[0].token && run.items[1].token);
  EXPECT_EQ(run.items[0].logprobs, PositionLogprobs{});
  EXPECT_EQ(run.items[2].finish_reason, FinishReason::Length);
  // The prompt's blocks and the two beams' first ones go back.
  std::vector<std::int32_t> released = run.script.released;
  // Sorted because the order in which slots are released is not under test.
  std::ranges::sort(released);
  EXPECT_EQ(released, (std::vector<std::int32_t>{0, 1, 2, 3, 4}));
}

TEST(BeamSearch, TopPZeroStillLeavesATokenPerBeam) {
  SamplingParams params = beam_params(3);
  params.temperature = 1.0F;
  params.top_p = 0.0F;
  BeamRun run = run_beam(params, {99}, false);
  ASSERT_TRUE(run.result.has_value()) << run.result.error().display();
  // Three tokens and the closing item with the finish reason. A beam left without a candidate
  // would have cut this short.
  ASSERT_EQ(run.items.size(), 4U);
  EXPECT_EQ(run.items[3].finish_reason, FinishReason::Length);
}

TEST(BeamSearch, BestCandidatesKeepTheLowerIndexAtTies) {
  const std::vector<float> scores{1.0F, 3.0F, 2.0F, 3.0F, 2.0F};
  // Indices 1 and 3 tie at 3.0 and both fit; indices 2 and 4 tie at 2.0 for the last place, which
  // goes to 2.
  EXPECT_EQ(best_candidates(scores, 3),
            (std::vector<std::pair<float, std::int64_t>>{{3.0F, 1}, {3.0F, 3}, {2.0F, 2}}));
}

// The prefill's blocks as the beams' prompt blocks: a reply of one row, or one column, is
// broadcast to [beams, prompt length]; any other size stops the sample.
TEST(BeamSearch, ThePrefillsBlocksAreBroadcastToTheBeams) {
  // `first_decode` stays empty where a panic is expected, as no decode is reached then.
  struct Case {
    I32Matrix reply;
    const char* panic;
    I32Matrix first_decode;
  };
  // The prompt has three tokens and there are two beams, so the target is [2, 3]. A single 9 fills
  // all six places. The reply of two rows already has that size, yet both beams are expected to
  // carry its first row, 4, 5, 6, in the first decode.
  const std::vector<Case> cases{
      {I32Matrix(1, 3, std::vector<std::int32_t>{4, 5, 6}), "<no panic>",
       I32Matrix(2, 3, std::vector<std::int32_t>{4, 5, 6, 4, 5, 6})},
      {I32Matrix(1, 1, 9), "<no panic>", I32Matrix(2, 3, 9)},
      {I32Matrix(2, 3, std::vector<std::int32_t>{4, 5, 6, 1, 2, 3}), "<no panic>",
       I32Matrix(2, 3, std::vector<std::int32_t>{4, 5, 6, 4, 5, 6})},
      {I32Matrix(1, 4, std::vector<std::int32_t>{4, 5, 6, 7}),
       "the prefill's KV indices [1, 4] cannot be broadcast to the beams' [2, 3]",
       {}},
      {I32Matrix(3, 3, 1), "the prefill's KV indices [3, 3] cannot be broadcast to the beams' [2, 3]", {}},
  };
  for (const Case& c : cases) {
    std::optional<I32Matrix> decoded;
    const auto serve = [&](RequestReceiver& inbox, RequestSender) -> Task<void> {
      for (;;) {
        auto receiving = inbox.recv();
        std::optional<RequestMessage> message = co_await std::move(receiving);
        if (!message) co_return;
        if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
          std::vector<float> logits(kBeamVocab);
          // Rising logits put tokens 7 and 6 on top and the EOS, token 0, last, so no beam
          // finishes before the first decode.
          for (std::uint64_t t = 0; t < kBeamVocab; ++t) logits[t] = static_cast<float>(t);
          (void)std::move(prefill->output).send(test::host_logits_reply(logits, 1, kBeamVocab, c.reply));
        } else if (auto* decode = std::get_if<DecodeRequest>(&*message)) {
          // The first decode's blocks are all this test looks at; the run then ends.
          decoded = decode->payload.kv_indices;
          co_return;
        }
      }
    };
    auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
    // Gives "<no panic>" when the run ends normally, so accepted and refused sizes share one
    // comparison.
    const std::string panic = base::testing::panic_message([&] {
      (void)test::run_against_scheduler(1, serve, [&](RequestSender requests) {
        return beam_search(test::collected_sample(std::move(requests), beam_params(4), {0}, {3, 4, 5}, collected),
                           BeamModel{});
      });
    });
    EXPECT_EQ(panic, c.panic) << c.reply.debug_text();
    if (c.first_decode.rows() != 0) EXPECT_EQ(decoded, std::optional<I32Matrix>(c.first_decode));
  }
}

// The rows of the replies' logits: the prefill's one row (or one a beam) and a decode's one a
// beam; any other count stops the sample.
TEST(BeamSearch, TheRepliesBringOneRowOfLogitsOrOneABeam) {
  struct Case {
    std::uint64_t prefill_rows;
    std::uint64_t decode_rows;
    const char* panic;
  };
  // The third case fails at the prefill. The fourth passes it and fails at the first decode, so
  // the two show that both replies are checked.
  const std::vector<Case> cases{
      {1, 2, "<no panic>"},
      {2, 2, "<no panic>"},
      {3, 2, "the reply's 3 rows of logits cannot be broadcast to the 2 beams"},
      {1, 3, "the reply's 3 rows of logits cannot be broadcast to the 2 beams"},
  };
  for (const Case& c : cases) {
    const auto serve = [&](RequestReceiver& inbox, RequestSender) -> Task<void> {
      for (;;) {
        auto receiving = inbox.recv();
        std::optional<RequestMessage> message = co_await std::move(receiving);
        if (!message) co_return;
        const bool prefilled = std::holds_alternative<PrefillRequest>(*message);
        if (std::holds_alternative<Complete>(*message)) co_return;
        const std::uint64_t rows = prefilled ? c.prefill_rows : c.decode_rows;
        std::vector<float> logits(rows * kBeamVocab);
        // Each row repeats the same ramp from 0 to 7, which keeps the EOS, token 0, the least
        // likely in every row.
        for (std::uint64_t i = 0; i < logits.size(); ++i) logits[i] = static_cast<float>(i % kBeamVocab);
        if (auto* prefill = std::get_if<PrefillRequest>(&*message)) {
          (void)std::move(prefill->output)
              .send(ForwardReply{tensor_of(logits, rows), I32Matrix(1, 3, std::vector<std::int32_t>{0, 1, 2})});
        } else {
          // The slots always have one row per beam, whatever the logits have, so only the logits'
          // row count can cause the panic.
          auto& decode = std::get<DecodeRequest>(*message);
          (void)std::move(decode.output).send(ForwardReply{tensor_of(logits, rows), I32Matrix(2, 1, 3)});
        }
      }
    };
    auto [collected, outputs] = base::async::unbounded_channel<CollectedOutput>();
    const std::string panic = base::testing::panic_message([&] {
      (void)test::run_against_scheduler(1, serve, [&](RequestSender requests) {
        // A limit of three tokens makes sure that a decode follows the prefill.
        return beam_search(test::collected_sample(std::move(requests), beam_params(3), {0}, {3, 4, 5}, collected),
                           BeamModel{});
      });
    });
    EXPECT_EQ(panic, c.panic) << c.prefill_rows << " " << c.decode_rows;
  }
}

}  // namespace
}  // namespace generator
