/*
 * Carries out a segment's run on the host: it fills the outputs, then sleeps for what is left of
 * the estimated time. Outputs come from the toy model if there is one, else they are one-hot rows
 * whose token depends on how many decode runs SampleBook has counted for the sample. OneHotWrites
 * remembers where the ones were left, so the next run into the same memory can clear those entries
 * instead of the whole buffer. For that, each output is locked for writing, then asked about with
 * take, written, and recorded with keep under the same write count. Both books guard their state
 * with a mutex.
 */
#include "generator/backend/mock/mock_runnable.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>

#include "base/async/task.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/float_text.h"
#include "base/panic.h"

namespace generator {

namespace {

constexpr std::string_view kMockRunTarget = "velmora_generator::backend::mock";

// Lengths are in elements, not bytes. A mismatch panics, as run has no error to return.
void check_binding(const sprinter::Buffer& buffer, const TensorBinding& binding) {
  if (buffer.ty() != binding.dtype) base::panic(fmt::format("{} type mismatched", binding.tensor_id));
  if (buffer.len() != binding.layout.min_len()) {
    base::panic_assert_eq_failed(fmt::format("{}", buffer.len()), fmt::format("{}", binding.layout.min_len()),
                                 fmt::format("the buffer of {} is not as long as its layout", binding.tensor_id));
  }
}

}  // namespace

std::string alias_text(const std::optional<std::string>& alias) {
  return alias ? fmt::format("Some({:?})", base::dbg(*alias)) : std::string("None");
}

// Returns positions within sample_ids, not the ids, in increasing order, which the binary search
// in write_outputs needs. An id given twice counts twice: with Fixed 2, a first call with {7, 7}
// returns {1}. A finished sample is reported again on every later call, as its count only grows.
std::vector<std::uint64_t> SampleBook::count_decode(std::span<const std::uint64_t> sample_ids,
                                                    const TokenGeneratingStrategy& strategy) {
  std::vector<std::uint64_t> finished;
  // An endless strategy ends no sample: nothing to count, and no entry kept for one.
  if (std::holds_alternative<token_strategy::Infinite>(strategy)) return finished;
  const std::lock_guard lock(mutex_);
  for (std::size_t position = 0; position < sample_ids.size(); ++position) {
    // The entry is the pair of target and count. An existing one is left as it is, so the target
    // is drawn once; drawing again on each run would keep moving a Uniform or Gaussian end.
    auto [entry, added] = samples_.try_emplace(sample_ids[position], 0, 0);
    if (added) entry->second.first = target_length(strategy, sample_ids[position]);
    // The count is raised before comparing, so a target of 0 ends the sample on its first decode
    // run, just as 1 does.
    if (++entry->second.second >= entry->second.first) finished.push_back(position);
  }
  return finished;
}

std::size_t SampleBook::tracked() const {
  const std::lock_guard lock(mutex_);
  return samples_.size();
}

// Compares ownership instead of addresses, so a new storage placed where a dead one was never
// matches the old entry. Callers hold mutex_, and the pointer is good only until written_ changes.
OneHotWrites::Written* OneHotWrites::find(const std::shared_ptr<sprinter::Storage>& storage) {
  const auto found = std::find_if(written_.begin(), written_.end(), [&](const Written& written) {
    return !written.storage.owner_before(storage) && !storage.owner_before(written.storage);
  });
  return found == written_.end() ? nullptr : &*found;
}

// Gives the ones' offsets from the buffer's start, or nothing when the whole buffer must be
// cleared. The entry's count stays as it was: if a run stops before keep, the next take sees a gap
// of two and falls back to a full clear.
std::optional<std::vector<std::uint64_t>> OneHotWrites::take(const sprinter::Buffer& buffer, std::uint64_t writes) {
  const std::lock_guard lock(mutex_);
  Written* written = find(buffer.storage());
  // The known span holds what the mock left there while the storage counted this run's lock
  // alone since the mock's last run into it.
  if (written == nullptr || written->writes + 1 != writes) return std::nullopt;
  const std::uint64_t start = buffer.start();
  const std::uint64_t end = start + buffer.len();
  // Outside the known span the contents are unknown, so even a partly covered window is refused.
  if (start < written->start || end > written->end) return std::nullopt;
  // The entries are increasing: the window's lie together.
  const auto first = std::lower_bound(written->hot.begin(), written->hot.end(), start);
  const auto last = std::lower_bound(first, written->hot.end(), end);
  std::vector<std::uint64_t> hot(first, last);
  // Entries are stored relative to the storage: with 42 and 142 kept, a window starting at 100
  // gets {42}.
  for (std::uint64_t& at : hot) at -= start;
  return hot;
}

// Expects offsets from the buffer's start in increasing order, and the write count that take was
// given.
void OneHotWrites::keep(const sprinter::Buffer& buffer, std::uint64_t writes, std::vector<std::uint64_t> hot) {
  const std::lock_guard lock(mutex_);
  const std::uint64_t start = buffer.start();
  const std::uint64_t end = start + buffer.len();
  for (std::uint64_t& at : hot) at += start;
  Written* written = find(buffer.storage());
  if (written == nullptr) {
    // Dead storages go first, then the entry added earliest. Losing an entry costs no more than a
    // full clear on that storage's next run.
    if (written_.size() >= kKept) {
      std::erase_if(written_, [](const Written& w) { return w.storage.expired(); });
      if (written_.size() >= kKept) written_.erase(written_.begin());
    }
    written_.push_back({buffer.storage(), writes, start, end, std::move(hot)});
    return;
  }
  // Touching is enough to join: a span [0, 100) and a window [100, 200) become [0, 200). A window
  // [150, 200) leaves a gap of unknown contents, so the span starts over with the window alone, as
  // it does when another write came in between.
  const bool joined = written->writes + 1 == writes && start <= written->end && written->start <= end;
  written->writes = writes;
  // A window that covers the span (a run into its window again) replaces it whole.
  if (!joined || (start <= written->start && written->end <= end)) {
    written->start = start;
    written->end = end;
    written->hot = std::move(hot);
    return;
  }
  // The window's entries, which lie together in the increasing list, replaced by this run's
  // (all inside the window); the span grown by the window.
  const auto first = std::lower_bound(written->hot.begin(), written->hot.end(), start);
  const auto last = std::lower_bound(first, written->hot.end(), end);
  // With equally many entries they are overwritten in place, which spares moving the tail of the
  // list.
  if (static_cast<std::size_t>(last - first) == hot.size()) {
    std::copy(hot.begin(), hot.end(), first);
  } else {
    // erase returns the place of the removed entries, so inserting there keeps the list
    // increasing.
    written->hot.insert(written->hot.erase(first, last), hot.begin(), hot.end());
  }
  written->start = std::min(written->start, start);
  written->end = std::max(written->end, end);
}

std::uint64_t EstimatedTimeMap::at(double prompt_ratio, double decode_ratio) const {
  const auto index = [](double ratio) {
    // Clamped before the cast: a ratio far outside [0, 1] has no integer, and NaN takes index 0.
    const double scaled = std::round(ratio * 99.0);
    if (!(scaled > 0)) return std::uint64_t{0};
    return scaled >= 99 ? std::uint64_t{99} : static_cast<std::uint64_t>(scaled);
  };
  // Rows are prompt ratios, columns decode ratios. A ratio of 0.5 scales to 49.5 and rounds to 50,
  // so (0.5, 0.5) reads entry 50 * kGrid + 50.
  return micros[index(prompt_ratio) * kGrid + index(decode_ratio)];
}

std::string debug_text(const std::optional<EstimatedTimeMap>& map) {
  if (!map) return "None";
  std::string text = "{";
  // Undoes the index made in at; the printed pairs are grid indices, not ratios.
  for (std::uint64_t k = 0; k < map->micros.size(); ++k) {
    fmt::format_to(std::back_inserter(text), "{}({}, {}): {}", k == 0 ? "" : ", ", k / EstimatedTimeMap::kGrid,
                   k % EstimatedTimeMap::kGrid, map->micros[k]);
  }
  return text + "}";
}

// Empty whatever the devices, as a run here works with its inputs and outputs alone.
base::Result<TempBytes, GeneratorError> MockRunnable::calculate_temp_bytes(std::vector<sprinter::DeviceRef>,
                                                                          std::vector<sprinter::DeviceRef>) {
  return TempBytes{};
}

// One figure for the whole segment, read at the middle of the grid. It is an entry of micros, the
// same microseconds run waits by.
std::optional<std::uint64_t> MockRunnable::estimated_cycle() const {
  if (!setup_.estimates) return std::nullopt;
  return setup_.estimates->at(0.5, 0.5);
}

std::string MockRunnable::debug_text() const {
  // The qualified call is needed: inside the class, the member debug_text hides the namespace's
  // function.
  return fmt::format("MockRunnable {{\n    alias: {},\n    outputs: {},\n    meta: {},\n    toy_model: {},\n}}",
                     alias_text(setup_.alias), setup_.output_layouts.size(), generator::debug_text(setup_.meta),
                     setup_.toy ? "Some(..)" : "None");
}

void MockRunnable::write_outputs(std::span<const sprinter::Buffer> inputs, std::span<const sprinter::Buffer> outputs,
                                 const SegmentTensors& segment, const ForwardTracingMeta& meta) const {
  // Asked once, ahead of the output loop, because each call advances the samples' counts; asking
  // for each output would end samples early. Prefill runs and toy models count nothing.
  const std::vector<std::uint64_t> finished =
      meta.is_prefill || setup_.toy
          ? std::vector<std::uint64_t>{}
          : setup_.samples->count_decode(meta.sample_ids, setup_.meta.token_generating_strategy);
  // Done before the toy model branches off, so both ways of writing start from checked buffers.
  for (std::size_t i = 0; i < segment.inputs.size() && i < inputs.size(); ++i) check_binding(inputs[i], segment.inputs[i]);
  for (std::size_t i = 0; i < segment.outputs.size() && i < outputs.size(); ++i) check_binding(outputs[i], segment.outputs[i]);
  if (setup_.toy) {
    run_toy_model(*setup_.toy->weights, *setup_.toy->store, setup_.toy->inputs, inputs, segment, outputs);
    return;
  }
  const std::size_t count = std::min({segment.outputs.size(), outputs.size(), setup_.output_layouts.size()});
  for (std::size_t o = 0; o < count; ++o) {
    const std::vector<std::uint64_t>& shape = setup_.output_layouts[o].shape();
    // The vocabulary size divides below, so it must not be 0.
    if (shape.empty() || shape.back() == 0) base::panic("a mock output without a vocabulary axis");
    const std::uint64_t vocab = shape.back();
    const sprinter::Buffer& buffer = outputs[o];
    if (buffer.len() % vocab != 0) base::panic("Buffer length is not a multiple of vocab_len");
    // The lock comes before the write count is read, because take expects that count to include
    // it. The pointers below lead into the view, which therefore has to live to the end of the
    // loop body.
    auto view = buffer.try_write_host();
    if (!view) base::panic(fmt::format("the mock cannot write its output: {}", view.error()));
    std::span<std::byte> bytes = view->mutable_bytes();
    // A device writes the whole output; of a window that holds the last run's one-hot rows
    // unchanged, only those entries need clearing to give the same bytes.
    const std::uint64_t writes = buffer.storage()->write_count();
    // Other types and buffers shorter than a row are zeroed in full and never recorded.
    const bool one_hot = buffer.len() >= vocab && buffer.ty() == DType::F32;
    std::optional<std::vector<std::uint64_t>> hot = one_hot ? setup_.one_hot->take(buffer, writes) : std::nullopt;
    if (hot) {
      auto* logits = reinterpret_cast<float*>(bytes.data());
      for (const std::uint64_t index : *hot) logits[index] = 0.0F;
      hot->clear();
    } else {
      std::memset(bytes.data(), 0, bytes.size());
      // An empty list, so the rows below are gathered the same way after either kind of clearing.
      hot.emplace();
    }
    // As the length is a multiple of vocab, only an empty buffer stops here, and it does so before
    // its type is looked at.
    if (buffer.len() < vocab) continue;
    if (buffer.ty() != DType::F32) base::panic("a mock output is no f32 host buffer");
    auto* logits = reinterpret_cast<float*>(bytes.data());
    const std::uint64_t rows = buffer.len() / vocab;
    hot->reserve(rows);
    for (std::uint64_t r = 0; r < rows; ++r) {
      // A sample's beams lie in consecutive rows: at beam width 4, rows 0 to 3 belong to position
      // 0 and rows 4 to 7 to position 1.
      const std::uint64_t position = r / setup_.meta.beam_width;
      const bool done = std::binary_search(finished.begin(), finished.end(), position);
      // With a vocabulary of 100, row 2 gets its one at 242 for the filler token. Tokens must be
      // below the vocabulary size, or the one would land in a later row and the list might not be
      // increasing, which OneHotWrites relies on.
      hot->push_back(r * vocab + (done ? setup_.meta.eos_token_id : kMockFillerToken));
      logits[hot->back()] = 1.0F;
    }
    setup_.one_hot->keep(buffer, writes, std::move(*hot));
  }
}

base::async::Task<void> MockRunnable::run(std::span<const sprinter::Buffer> inputs,
                                          std::span<const sprinter::Buffer> outputs, std::span<const sprinter::Buffer>,
                                          const SegmentTensors& segment, std::optional<ForwardTracingMeta> meta) {
  // Taken before the outputs are written, so that work counts toward the estimate.
  const auto start = std::chrono::steady_clock::now();
  // A run without meta is treated as prefill: no sample is counted and both ratios stay 0.
  const ForwardTracingMeta run_meta = meta.value_or(ForwardTracingMeta{.is_prefill = true});
  write_outputs(inputs, outputs, segment, run_meta);
  if (!setup_.estimates) co_return;
  const auto elapsed = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count());
  double prompt_ratio = 0;
  double decode_ratio = 0;
  // Prefill, like a decode run that gives no ratios, is paced by the grid's (0, 0) entry.
  if (!run_meta.is_prefill) {
    prompt_ratio = run_meta.sparse_select_ratio_prompt.value_or(0.0F);
    decode_ratio = run_meta.sparse_select_ratio_decode.value_or(0.0F);
  }
  const std::uint64_t estimate = setup_.estimates->at(prompt_ratio, decode_ratio);
  // After 300 us of work on an estimate of 1000 the run sleeps 700 more. The values are unsigned,
  // so the subtraction is right only under this condition.
  if (elapsed <= estimate) {
    VL_TRACE(kMockRunTarget, "MockRunnable::run({}) took {} us < estimated {} us (sparse ratio common: {}, unique: {})",
             alias_text(setup_.alias), elapsed, estimate, base::float_debug_text(prompt_ratio),
             base::float_debug_text(decode_ratio));
    co_await base::async::sleep_for(std::chrono::microseconds(estimate - elapsed));
  } else {
    // Time already overrun cannot be made up, so the run just ends with a warning.
    VL_WARN(kMockRunTarget, "MockRunnable::run({}) took {} us > estimated {} us", alias_text(setup_.alias), elapsed, estimate);
  }
}

}  // namespace generator
