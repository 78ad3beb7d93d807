// The generation calls of `NativeLLMEngine`: `generate`, which blocks with the interpreter lock
// released until every row's sample has answered, and `stream_generate`, whose
// `PyAsyncResultGenerator` yields one output per decided token under asyncio.
//
// A row's prompt is its tokens where the mask is true, paired position by position up to the
// shorter of the two rows. Fewer mask rows than prompt rows, a mask row that keeps no token and
// a row the engine refuses are refused before any sample runs (the samples of the rows without
// a mask would never answer, the others' work would be for nobody).
#include <fmt/format.h>
#include <nanobind/stl/optional.h>
#include <nanobind/stl/string.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/async/channel.h"
#include "base/async/mutex.h"
#include "base/async/notify.h"
#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "generator/streaming/collected_output_sink.h"
#include "generator/streaming/token_stream_sink.h"
#include "rt-python/awaitable.h"
#include "rt-python/blocking.h"
#include "rt-python/data_type.h"
#include "rt-python/llm_engine.h"
#include "rt-python/llm_errors.h"
#include "rt-python/llm_outputs.h"
#include "rt-python/llm_prompts.h"
#include "rt-python/llm_values.h"
#include "rt-python/py_support.h"

namespace rt_python {

namespace {

using base::async::Task;
using generator::GeneratorError;

constexpr std::string_view kTelemetryTarget = "telemetry_uncategorized";

GeneratorError unsupported(std::string text) { return generator::generator_error::UnsupportedInput{std::move(text)}; }

using SampleOutcome = std::function<void(const base::Result<void, GeneratorError>&)>;

// The sample task running the front end into `sink`, and `done` with its outcome after it.
generator::SampleTask frontend_task(std::shared_ptr<const generator::FrontendModel> model,
                                    std::unique_ptr<generator::OutputSink> sink, SampleOutcome done = nullptr) {
  auto holder = std::make_shared<std::unique_ptr<generator::OutputSink>>(std::move(sink));
  return [holder, model = std::move(model),
          done = std::move(done)](generator::SampleContext context) -> Task<base::Result<void, GeneratorError>> {
    auto running = generator::generate_sample(std::move(context), model, std::move(*holder));
    base::Result<void, GeneratorError> result = co_await std::move(running);
    if (done) done(result);
    co_return result;
  };
}

// The prompts of the first `rows` rows, checked as a sample's submission checks them: the
// sampling parameters first, then every row's prompt, then every row's sample; the first
// refusal comes before any sample starts.
base::Result<std::vector<generator::I32Matrix>, GeneratorError> checked_prompts(
    const generator::HFCompatGenerator& engine, const generator::I32Matrix& ids,
    const std::vector<std::vector<bool>>& mask, std::uint64_t rows, const generator::SamplingParams& params) {
  VL_TRY(generator::check_sampling_params(params, engine.limits().sample));
  std::vector<generator::I32Matrix> prompts;
  for (std::uint64_t i = 0; i < rows && i < mask.size(); ++i) {
    prompts.push_back(VL_TRY(generator::masked_prompt(ids, i, mask[i])));
  }
  for (const generator::I32Matrix& prompt : prompts) VL_TRY(engine.check_sample(prompt, params));
  return prompts;
}

// The first failure among a request's samples. A failed sample answers nothing, so the request
// sees its channel close: the failure is then what it reports, rather than "engine terminated"
// of an engine that may well serve on.
class SampleFailures {
 public:
  void note(const GeneratorError& error) {
    const std::lock_guard lock(mutex_);
    if (!first_) first_ = error;
  }
  GeneratorError reported() {
    const std::lock_guard lock(mutex_);
    return first_ ? *first_ : GeneratorError(generator::generator_error::EngineTerminated{});
  }

 private:
  std::mutex mutex_;
  std::optional<GeneratorError> first_;
};

// Notes a failed sample's error, holding a sender of the request's channel until then: the
// channel closes only after every failure is noted.
SampleOutcome noting_failures(std::shared_ptr<SampleFailures> failures, const generator::CollectedSender& sender) {
  return [failures = std::move(failures), held = std::make_shared<std::optional<generator::CollectedSender>>(sender)](
             const base::Result<void, GeneratorError>& result) {
    if (!result) failures->note(result.error());
    held->reset();
  };
}

}  // namespace

Task<base::Result<std::vector<generator::NativeRequestOutput>, GeneratorError>> generate_rows(
    const NativeLLMEnginePy& engine, generator::SamplingParams params, generator::I32Matrix ids,
    std::vector<std::vector<bool>> mask) {
  base::log::Span span(base::log::Level::Info, kTelemetryTarget, "hf_compat_generate");
  span.field("sampling_params", fmt::format("{:?}", base::dbg(params)))
      .field("name", "HFCompatGenerator::generate")
      .field("cat", "Generator");
  const auto entered = span.enter();
  const std::uint64_t n = ids.rows();
  VL_INFO("velmora_generator::scheduler::hf_compat", "num samples received: {}", n);
  auto [sender, receiver] = base::async::unbounded_channel<generator::CollectedOutput>();
  const std::uint64_t bound = engine.generator->limits().max_prompt_length;
  if (ids.cols() > bound) {
    co_return base::unexpected(
        unsupported(prompt_too_long_text(bound, ids.cols())));
  }
  // A row refused here leaves no sample running.
  std::vector<generator::I32Matrix> prompts = VL_CO_TRY(checked_prompts(*engine.generator, ids, mask, n, params));
  const auto failures = std::make_shared<SampleFailures>();
  for (std::uint64_t i = 0; i < prompts.size(); ++i) {
    auto sink = std::make_unique<generator::CollectedOutputSink>(sender, i, params.logprobs.has_value());
    auto submitted = engine.generator->run_sample(
        std::move(prompts[i]), params, frontend_task(engine.model, std::move(sink), noting_failures(failures, sender)));
    if (!submitted) co_return base::unexpected(std::move(submitted).error());
  }
  {
    const auto dropped = std::move(sender);
  }
  std::vector<generator::NativeRequestOutput> outputs(n);
  for (std::uint64_t k = 0; k < n; ++k) {
    auto receiving = receiver.recv();
    std::optional<generator::CollectedOutput> result = co_await std::move(receiving);
    if (!result) co_return base::unexpected(failures->reported());
    const std::uint64_t index = result->index;
    generator::NativeCompletionOutput completion = generator::completion_output(std::move(*result));
    completion.index = 0;
    if (index < n) outputs[index].outputs = {std::move(completion)};
  }
  co_return outputs;
}

namespace {

nb::object generate(nb::handle self, nb::handle inputs, nb::handle sampling_params) {
  const NativeLLMEnginePy& engine = native_engine(self);
  generator::SamplingParams params =
      converted_argument("sampling_params", [&] { return sampling_params_from_python(sampling_params); });
  base::log::Span span(base::log::Level::Info, kTelemetryTarget, "generate");
  span.field("name", "NativeLLMEnginePy::generate").field("cat", "velmora-rt-python");
  const auto entered = span.enter();
  TokenBatch batch = extract_token_batch(inputs, "input_ids", engine.generator->limits().max_prompt_length);
  std::vector<std::vector<bool>> mask = extract_attention_mask(inputs);
  check_row_count("attention_mask", mask.size(), batch.ids.rows());
  auto outputs = block_on_released(*engine.runtime,
                                   generate_rows(engine, std::move(params), std::move(batch.ids), std::move(mask)));
  if (!outputs) raise_generator_error(outputs.error());
  return request_outputs_into_py(std::move(*outputs), batch.batched);
}

// The turns of a stream's steps at its lock, one ticket per step in the order the steps were
// asked for. A step that ends before its turn (its awaitable was cancelled) gives its ticket
// up, and the turn passes over it when it comes.
class StepTurns {
 public:
  // Taken with the interpreter lock held, as the step is asked for.
  std::uint64_t take_ticket() {
    const std::lock_guard lock(mutex_);
    return issued_++;
  }

  base::async::Task<void> wait_for_turn(std::uint64_t ticket) const {
    for (;;) {
      const std::uint64_t since = advanced_.generation();
      {
        const std::lock_guard lock(mutex_);
        if (serving_ == ticket) co_return;
      }
      auto waiting = advanced_.wait_since(since);
      co_await std::move(waiting);
    }
  }

  // The step of `ticket` holds the stream's lock, or ended without reaching it.
  void end_turn(std::uint64_t ticket) {
    {
      const std::lock_guard lock(mutex_);
      if (ticket != serving_) {
        given_up_.insert(ticket);
        return;
      }
      ++serving_;
      while (given_up_.erase(serving_) != 0) ++serving_;
    }
    advanced_.notify_waiters();
  }

 private:
  mutable std::mutex mutex_;
  std::uint64_t issued_ = 0;
  std::uint64_t serving_ = 0;
  std::set<std::uint64_t> given_up_;
  base::async::Notify advanced_;
};

// The request's token stream; one reader at a time, in the order the steps were asked for.
struct TokenStream {
  explicit TokenStream(base::async::Receiver<generator::StreamItem> items) : reader(std::move(items)) {}
  base::async::Mutex<base::async::Receiver<generator::StreamItem>> reader;
  // The item of a step whose awaitable was cancelled before it got it, for the next step.
  std::optional<generator::StreamItem> given_back;
  StepTurns turns;
};
using SharedStream = std::shared_ptr<TokenStream>;

// A step's turn, ended when the step holds the stream or goes away before (its task dropped,
// started or not).
class TurnHeld {
 public:
  explicit TurnHeld(SharedStream stream) : stream_(std::move(stream)), ticket_(stream_->turns.take_ticket()) {}
  TurnHeld(const TurnHeld&) = delete;
  TurnHeld& operator=(const TurnHeld&) = delete;
  ~TurnHeld() { end(); }

  std::uint64_t ticket() const { return ticket_; }

  void end() {
    if (std::exchange(ended_, true)) return;
    stream_->turns.end_turn(ticket_);
  }

 private:
  SharedStream stream_;
  std::uint64_t ticket_;
  bool ended_ = false;
};

// A step's item on its way to its awaitable. The step holds the stream until then, so that an
// item it gives back (its awaitable was cancelled first) is the next step's, in order.
struct StreamStep {
  StreamStep(base::async::MutexGuard<base::async::Receiver<generator::StreamItem>> reading, SharedStream from,
             generator::StreamItem taken)
      : held(std::move(reading)), stream(std::move(from)), item(std::move(taken)) {}
  StreamStep(const StreamStep&) = delete;
  StreamStep& operator=(const StreamStep&) = delete;
  ~StreamStep() {
    if (item) stream->given_back = std::move(item);
  }

  base::async::MutexGuard<base::async::Receiver<generator::StreamItem>> held;
  SharedStream stream;
  std::optional<generator::StreamItem> item;
};

// Runs `on_drop` when the last holder goes.
class AbortEntry {
 public:
  explicit AbortEntry(std::function<void()> on_drop) : on_drop_(std::move(on_drop)) {}
  AbortEntry(const AbortEntry&) = delete;
  AbortEntry& operator=(const AbortEntry&) = delete;
  ~AbortEntry() { on_drop_(); }

 private:
  std::function<void()> on_drop_;
};

struct PyAsyncResultGenerator {
  SharedStream stream;
  // The stream's request id leaves the abort table when the stream is dropped, as it does when
  // its sample ends.
  std::shared_ptr<AbortEntry> abort_entry;
};

nb::object streamed_output(generator::StreamItem item) {
  generator::NativeCompletionOutput completion;
  if (item.token) completion.token_ids.push_back(*item.token);
  if (item.logprobs) completion.logprobs.emplace().push_back(std::move(*item.logprobs));
  if (item.finish_reason) completion.finish_reason = std::string(generator::text(*item.finish_reason));
  generator::NativeRequestOutput output;
  output.outputs.push_back(std::move(completion));
  return native_request_output_into_py(std::move(output), OutputPair::Registered);
}

// Steps spawned at once would reach the stream's lock in whatever order the workers run them:
// each waits for its turn, so that pending awaitables get consecutive outputs in the order
// they were made.
Task<PyOutcome> next_item(SharedStream stream, std::unique_ptr<TurnHeld> turn) {
  auto waiting = stream->turns.wait_for_turn(turn->ticket());
  co_await std::move(waiting);
  auto locking = stream->reader.lock();
  auto held = co_await std::move(locking);
  turn->end();
  std::optional<generator::StreamItem> item = std::exchange(stream->given_back, std::nullopt);
  if (!item) {
    auto receiving = held->recv();
    item = co_await std::move(receiving);
  }
  if (!item) {
    co_return PyOutcome([]() -> nb::object {
      PyErr_SetNone(PyExc_StopAsyncIteration);
      throw nb::python_error();
    });
  }
  auto step = std::make_shared<StreamStep>(std::move(held), stream, std::move(*item));
  co_return PyOutcome([step] { return streamed_output(*std::exchange(step->item, std::nullopt)); });
}

nb::handle async_result_generator_class() {
  static const nb::handle cls = [] {
    nb::class_<PyAsyncResultGenerator> made(class_scope(), "PyAsyncResultGenerator", nb::is_final());
    refuse_construction(made, "PyAsyncResultGenerator");
    made.def("__aiter__", [](nb::handle self) { return nb::borrow(self); });
    made.def("__anext__", [](const PyAsyncResultGenerator& self) {
      return future_into_awaitable(next_item(self.stream, std::make_unique<TurnHeld>(self.stream)));
    });
    set_class_traits(made);
    return made.release();
  }();
  return cls;
}

nb::object stream_generate(nb::handle self, nb::handle inputs, nb::handle sampling_params, nb::handle request_id) {
  const NativeLLMEnginePy& engine = native_engine(self);
  generator::SamplingParams params =
      converted_argument("sampling_params", [&] { return sampling_params_from_python(sampling_params); });
  const std::optional<std::string> id =
      request_id.is_none() ? std::nullopt : std::optional<std::string>(text_argument("request_id", request_id));
  base::log::Span span(base::log::Level::Info, kTelemetryTarget, "stream_generate");
  span.field("request_id", id ? *id : std::string("none"))
      .field("name", "NativeLLMEnginePy::stream_generate")
      .field("cat", "velmora-rt-python");
  const auto entered = span.enter();
  TokenBatch batch = extract_token_batch(inputs, "input_ids", engine.generator->limits().max_prompt_length);
  std::vector<std::vector<bool>> mask = extract_attention_mask(inputs);
  if (batch.ids.rows() != 1) raise(PyExc_ValueError, "only single batch is supported for stream_generate");
  check_row_count("attention_mask", mask.size(), batch.ids.rows());
  // Refused before its request id takes an abort-table entry.
  auto checked = checked_prompts(*engine.generator, batch.ids, mask, 1, params);
  if (!checked) raise_generator_error(checked.error());
  generator::I32Matrix prompt = std::move(checked->front());
  auto [sender, receiver] = base::async::unbounded_channel<generator::StreamItem>();
  const std::shared_ptr<generator::HFCompatGenerator>& engine_generator = engine.generator;
  std::shared_ptr<std::atomic<bool>> flag =
      id ? engine_generator->register_stream(*id) : std::make_shared<std::atomic<bool>>(false);
  SampleOutcome done;
  std::shared_ptr<AbortEntry> abort_entry;
  if (id) {
    std::function<void()> end = [weak = std::weak_ptr<generator::HFCompatGenerator>(engine_generator), id = *id,
                                 flag] {
      if (const auto alive = weak.lock()) alive->end_stream(id, flag);
    };
    done = [end](const base::Result<void, GeneratorError>&) { end(); };
    abort_entry = std::make_shared<AbortEntry>(std::move(end));
  }
  auto sink = std::make_unique<generator::TokenStreamSink>(std::move(sender), flag, params.logprobs.has_value());
  const auto submit = [&]() -> Task<base::Result<generator::SampleId, GeneratorError>> {
    co_return engine_generator->run_sample(std::move(prompt), params,
                                           frontend_task(engine.model, std::move(sink), std::move(done)), flag);
  };
  refuse_wait_here();
  const auto submitted = base::async::block_on(*engine.runtime, submit());
  if (!submitted) raise_generator_error(submitted.error());
  (void)async_result_generator_class();
  return nb::cast(PyAsyncResultGenerator{std::make_shared<TokenStream>(std::move(receiver)), std::move(abort_entry)});
}

}  // namespace

void bind_generation_methods(nb::handle cls) {
  nb::setattr(cls, "generate",
              nb::cpp_function(&generate, nb::is_method(), nb::scope(cls), nb::name("generate"),
                               nb::arg("inputs").none(), nb::arg("sampling_params").none()));
  nb::setattr(cls, "stream_generate",
              nb::cpp_function(&stream_generate, nb::is_method(), nb::scope(cls), nb::name("stream_generate"),
                               nb::arg("inputs").none(), nb::arg("sampling_params").none(),
                               nb::arg("request_id").none() = nb::none()));
  set_method_signature(cls, "generate", "($self, inputs, sampling_params)", "Run a text generation task");
  set_method_signature(cls, "stream_generate", "($self, inputs, sampling_params, request_id=None)",
                       "Run a text generation task in streaming mode");
}

}  // namespace rt_python
