/*
 * Shares one open trace guard among callers that ask for the same file. A process-wide map under
 * one mutex keeps weak pointers by normalized path. When the last holder lets go, the guard is
 * destroyed and its entry removed, and a caller arriving in between waits for that.
 */
#include "telemetry/internal/trace_files.h"

#include <condition_variable>
#include <map>
#include <mutex>

namespace telemetry::internal {

namespace {

struct OpenTraces {
  std::mutex mutex;
  std::condition_variable closed;
  std::map<std::filesystem::path, std::weak_ptr<DynamicLayerGuard>> by_file;
};

OpenTraces& open_traces() {
  static OpenTraces traces;
  return traces;
}

std::filesystem::path file_key(const std::filesystem::path& path) {
  std::error_code error;
  std::filesystem::path key = std::filesystem::weakly_canonical(path, error);
  if (error) key = std::filesystem::absolute(path, error).lexically_normal();
  return key;
}

}  // namespace

std::shared_ptr<DynamicLayerGuard> shared_trace(const std::filesystem::path& path,
                                                base::FunctionRef<std::unique_ptr<DynamicLayerGuard>()> open) {
  std::filesystem::path key = file_key(path);
  OpenTraces& traces = open_traces();
  std::unique_lock lock(traces.mutex);
  // The search is repeated after each wait, since the mutex was free meanwhile and the entry may
  // be gone or belong to a newer guard.
  for (auto found = traces.by_file.find(key); found != traces.by_file.end(); found = traces.by_file.find(key)) {
    if (std::shared_ptr<DynamicLayerGuard> shared = found->second.lock()) return shared;
    traces.closed.wait(lock);  // its last holder is completing that file
  }
  std::unique_ptr<DynamicLayerGuard> opened = open();
  if (!opened) return nullptr;
  std::shared_ptr<DynamicLayerGuard> shared(opened.release(), [key](DynamicLayerGuard* last) {
    OpenTraces& all = open_traces();
    const std::lock_guard closing(all.mutex);
    // Destroyed before the entry goes, so no caller here can reopen the file while this guard is
    // still finishing it.
    delete last;
    all.by_file.erase(key);
    all.closed.notify_all();
  });
  traces.by_file.emplace(std::move(key), shared);
  return shared;
}

}  // namespace telemetry::internal
