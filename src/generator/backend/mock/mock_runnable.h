// The mock backend's segment: it runs no program. Its logits are one-hot (1.0 at token 42 on
// each row until the row's sample has had its target number of decode runs, then at the
// end-of-sequence token) or, with a toy model, the toy model's rows. With a model type it paces
// each run to the cost model's estimate for the run's sparse ratios, awaiting the rest of it on
// the task runtime.
#pragma once

#include <boost/unordered/unordered_flat_map.hpp>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "generator/backend/mock/mock_meta.h"
#include "generator/backend/mock/toy_model.h"
#include "generator/backend/segment.h"

namespace generator {

// The target lengths and decode counts of one backend's samples. A sample keeps its entry once it
// has reached its target: every later decode run of it ends it again.
class SampleBook {
 public:
  // Counts one decode run of each sample (under one lock); the positions of those that reached
  // their target with it.
  std::vector<std::uint64_t> count_decode(std::span<const std::uint64_t> sample_ids,
                                          const TokenGeneratingStrategy& strategy);
  std::size_t tracked() const;

 private:
  mutable std::mutex mutex_;
  boost::unordered_flat_map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> samples_;
};

// Run times in microseconds on a 100 x 100 grid of (prompt, decode) sparse ratios.
struct EstimatedTimeMap {
  static constexpr std::uint64_t kGrid = 100;
  std::vector<std::uint64_t> micros = std::vector<std::uint64_t>(kGrid * kGrid);

  // The grid point of the ratios: each rounded to a multiple of 1/99, clamped to [0, 99].
  std::uint64_t at(double prompt_ratio, double decode_ratio) const;
};

// "{(0, 0): 120, (0, 1): 121, ..., (99, 99): 180}", keyed by (prompt, decode) grid index in grid
// order, or "None".
std::string debug_text(const std::optional<EstimatedTimeMap>& map);

// The alias of a segment in its events: None, or Some and the quoted alias.
std::string alias_text(const std::optional<std::string>& alias);

struct MockToy {
  std::shared_ptr<const ToyWeights> weights;
  std::shared_ptr<ToyKvStore> store;
  ToyInputs inputs;
};

class OneHotWrites;

struct MockSegmentSetup {
  std::vector<sprinter::TensorLayout> output_layouts;
  // The pipeline's phase label, "Prefill [1, 2048]".
  std::optional<std::string> alias;
  MockEngineMeta meta;
  std::optional<EstimatedTimeMap> estimates;
  std::shared_ptr<SampleBook> samples;
  std::optional<MockToy> toy;
  // The book of the backend's segments, which write windows of the same storages (a prefill's
  // and a decode's).
  std::shared_ptr<OneHotWrites> one_hot;
};

// The one-hot rows the mock last wrote into host storages, so that the next run into a window
// of one clears only those entries instead of the whole window. Per storage it keeps one span
// of elements that the mock's runs wrote, zeros but at the entries listed: a run inside the span
// clears the entries it finds there, and a run into a window that overlaps or touches the span
// adds the window to it. The record holds while the storage counts no write but the mock's own
// (sprinter::Storage::write_count); any other writer, or a window outside the span, makes the
// next run write every byte.
class OneHotWrites {
 public:
  // The non-zero entries (element indices in the window) the buffer still holds from the
  // mock's last runs; none when its bytes are unknown. `writes` is the storage's count under
  // this run's own write lock.
  std::optional<std::vector<std::uint64_t>> take(const sprinter::Buffer& buffer, std::uint64_t writes);
  // What this run left in the buffer: zeros but at `hot` (increasing element indices in the
  // window).
  void keep(const sprinter::Buffer& buffer, std::uint64_t writes, std::vector<std::uint64_t> hot);

 private:
  struct Written {
    std::weak_ptr<sprinter::Storage> storage;
    // The storage's count under the mock's last run into it.
    std::uint64_t writes = 0;
    // The span [start, end) of the storage's elements and its non-zero entries, increasing.
    std::uint64_t start = 0;
    std::uint64_t end = 0;
    std::vector<std::uint64_t> hot;
  };
  static constexpr std::size_t kKept = 64;

  Written* find(const std::shared_ptr<sprinter::Storage>& storage);

  std::mutex mutex_;
  std::vector<Written> written_;
};

class MockRunnable final : public Runnable {
 public:
  explicit MockRunnable(MockSegmentSetup setup) : setup_(std::move(setup)) {}

  // No temporary memory.
  base::Result<TempBytes, GeneratorError> calculate_temp_bytes(std::vector<sprinter::DeviceRef> inputs,
                                                              std::vector<sprinter::DeviceRef> outputs) override;
  // A missing ForwardTracingMeta is a prefill run (the encoder policies give none).
  base::async::Task<void> run(std::span<const sprinter::Buffer> inputs, std::span<const sprinter::Buffer> outputs,
                              std::span<const sprinter::Buffer> temps, const SegmentTensors& segment,
                              std::optional<ForwardTracingMeta> meta) override;
  // The estimate at the ratios (0.5, 0.5), in microseconds; none without a model type.
  std::optional<std::uint64_t> estimated_cycle() const override;
  std::string debug_text() const override;

 private:
  // The writes of one run, without the pacing.
  void write_outputs(std::span<const sprinter::Buffer> inputs, std::span<const sprinter::Buffer> outputs,
                     const SegmentTensors& segment, const ForwardTracingMeta& meta) const;

  MockSegmentSetup setup_;
};

}  // namespace generator
