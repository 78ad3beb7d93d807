// One model file through the runtime's model loader, as a user's registration reaches it (the
// bytes without a path, default settings), and, when it loads, one run of the model on the
// host with inputs of the sizes it declares. What the fuzz driver feeds every input to.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace rt_core::fuzz {

enum class FileOutcomeKind : uint8_t {
  Refused,    // the load failed with an error
  Loaded,     // loaded, but its inputs are too large to run here
  Ran,        // loaded and ran
  RunFailed,  // loaded, and the run answered an error
  Stop,       // a base::Panic escaped, or a run failed with a caught one: a finding
  Exception,  // another exception escaped (std::bad_alloc among them): a finding
};

struct FileOutcome {
  FileOutcomeKind kind = FileOutcomeKind::Refused;
  // The error's or the stop's text; for a run, the output sizes.
  std::string text;
};

// The inputs of a run together hold at most this many bytes; a larger model is only loaded.
inline constexpr uint64_t kMaxRunInputBytes = uint64_t{64} << 20;

FileOutcome run_model_file(std::span<const uint8_t> bytes);

bool is_finding(FileOutcomeKind kind);
const char* outcome_name(FileOutcomeKind kind);

}  // namespace rt_core::fuzz
