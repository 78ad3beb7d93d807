/*
 * Takes the bytes of one model file through loading, input preparation and a run, and reports the
 * stage at which it ended. Errors returned as results are classified on the way, while the public
 * entry point turns escaped exceptions into outcomes. Input sizes are checked against the total
 * limit before their buffers are allocated.
 */
#include "rt-core/fuzz/model_file_run.h"

#include <exception>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "base/panic.h"
#include "rt-core/loader/ir_model_loader.h"

namespace rt_core::fuzz {

namespace {

// The text by which a run's error carries a stop caught below the data-flow sprint.
constexpr std::string_view kCaughtStop = "Supertask panicked";

// Input bytes that are not all zero and vary along the buffer, the same for every run.
RtBuffer patterned_input(uint64_t bytes) {
  std::vector<uint8_t> data(bytes);
  // The factor shares no divisor with the prime 251, so the pattern repeats only after 251 bytes
  // and each value fits a byte: 7, 138, 18 and so on.
  for (uint64_t i = 0; i < bytes; ++i) data[i] = static_cast<uint8_t>((i * 131 + 7) % 251);
  return RtBuffer::from_vec(std::move(data));
}

FileOutcome load_and_run(std::span<const uint8_t> bytes) {
  const IrModelLoader loader;
  const ModelRecord record =
      load_model_record(std::make_shared<const std::vector<uint8_t>>(bytes.begin(), bytes.end()), std::nullopt);
  base::Result<std::shared_ptr<const Model>, RuntimeCoreError> model = loader.load(record, SessionSettings{});
  if (!model) return {FileOutcomeKind::Refused, fmt::format("{}", model.error())};

  uint64_t total = 0;
  std::vector<RtBuffer> inputs;
  for (const rt_common::TensorDesc& desc : (*model)->io().input_descs()) {
    const std::optional<uint64_t> size = desc.byte_size();
    // Subtracting from the limit avoids the overflow that adding a huge size to the total could
    // cause; the total never exceeds the limit, so the difference cannot wrap. With 48 MiB taken,
    // an input of 16 MiB still fits.
    if (!size || *size > kMaxRunInputBytes - total) return {FileOutcomeKind::Loaded, "inputs too large to run"};
    total += *size;
    inputs.push_back(patterned_input(*size));
  }
  base::Result<Outputs, RuntimeError> outputs = (*model)->run(std::move(inputs));
  if (!outputs) {
    std::string text = fmt::format("{}", outputs.error());
    // A caught stop comes back as an ordinary run error, so only its text tells it apart; the
    // constant must match that wording.
    const FileOutcomeKind kind =
        text.find(kCaughtStop) == std::string::npos ? FileOutcomeKind::RunFailed : FileOutcomeKind::Stop;
    return {kind, std::move(text)};
  }
  std::string sizes = "outputs of";
  for (const RtBuffer& output : *outputs) sizes += fmt::format(" {}", output.size());
  return {FileOutcomeKind::Ran, std::move(sizes)};
}

}  // namespace

FileOutcome run_model_file(std::span<const uint8_t> bytes) {
  try {
    return load_and_run(bytes);
  } catch (const base::Panic& stop) {
    // The panic handler stands first so that a panic is reported as a stop, not as a general
    // exception.
    return {FileOutcomeKind::Stop, stop.message()};
  } catch (const std::exception& error) {
    return {FileOutcomeKind::Exception, error.what()};
  }
}

bool is_finding(FileOutcomeKind kind) { return kind == FileOutcomeKind::Stop || kind == FileOutcomeKind::Exception; }

const char* outcome_name(FileOutcomeKind kind) {
  // Indexed by the enumerator's value, so the names must keep the order of FileOutcomeKind.
  constexpr const char* kNames[] = {"refused", "loaded", "ran", "run-failed", "stop", "exception"};
  return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace rt_core::fuzz
