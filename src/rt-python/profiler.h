// The `profiler` submodule: the context `profile`, which records the runtime's telemetry spans
// of some categories while it is entered, as a Chrome trace or as CSV records read back into a
// table; the data frames, printed reports and Chrome export made from that table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "rt-python/py_support.h"
#include "telemetry/frame/frame.h"
#include "telemetry/profiler.h"

namespace rt_python {

enum class RecordFormat : uint8_t { ChromeTrace, PandasDataFrame };

struct Profile {
  std::unique_ptr<telemetry::DynamicLayer> inner;       // until entered
  std::unique_ptr<telemetry::DynamicLayerGuard> guard;  // while entered
  std::optional<telemetry::frame::Frame> df;            // after a PandasDataFrame context has ended
  int fd = -1;                                          // the record descriptor
  bool owns_fd = false;                                 // a temporary file of the profile's own, closed with it
  RecordFormat format = RecordFormat::ChromeTrace;
  BorrowFlag borrow;

  Profile() = default;
  Profile(const Profile&) = delete;
  Profile& operator=(const Profile&) = delete;
  ~Profile();
};

// The methods over the recorded table: the data-frame getters, the reports and the Chrome
// export.
void bind_profile_frames(nb::class_<Profile>& cls);

// The record file's text from its first byte up to its end, read at explicit offsets so that
// the position the exporters write at is left alone.
std::string read_record_file(int fd);

// Raises "runtime.ProfilerError" with the message.
[[noreturn]] void raise_profiler_error(std::string_view message);

}  // namespace rt_python
