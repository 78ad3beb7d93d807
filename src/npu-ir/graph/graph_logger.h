// A graph's logger: the DOT text that a graph and the executor collect while they build or run
// it, shared by every copy of the graph, and written to its file when holders go away.
//
// Release: every handle that goes away (a graph released or overwritten) runs the release
// step under the lock, and the last one runs it once more on the shared state without the
// lock, so the file holds the text as it stood at the last release and is written twice then.
// The step never throws: a failed write is logged and the program goes on. A logger whose
// graph_index is 0 (every logger a read graph gets) writes nothing.
//
// Rendering: GraphLogger { inner: Mutex { data: GraphLoggerInner { filepath: "", text: [],
// graph_index: 0, enabled: false }, poisoned: false, .. } }, "data: <locked>" while another
// holder has the lock; rendering never waits for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/debug_fwd.h"
#include "base/io_error.h"
#include "base/reflect.h"
#include "base/result.h"

namespace npu_ir {

// The collected DOT body and where it goes.
struct GraphLoggerInner {
  std::string filepath;
  // Bytes, written unchanged; rendered as their values.
  std::string text;
  uint64_t graph_index = 0;
  bool enabled = false;
  friend bool operator==(const GraphLoggerInner&, const GraphLoggerInner&) = default;
  friend bool debug_fmt(base::DebugWriter& writer, const GraphLoggerInner& inner);
};

// The state every handle of one logger shares: the inner record under its lock. `poisoned`
// marks a release step that failed by an exception while it held the lock.
struct GraphLoggerState {
  std::mutex lock;
  std::atomic<bool> poisoned{false};
  GraphLoggerInner data;

  GraphLoggerState() = default;
  explicit GraphLoggerState(GraphLoggerInner inner) : data(std::move(inner)) {}
  GraphLoggerState(const GraphLoggerState&) = delete;
  GraphLoggerState& operator=(const GraphLoggerState&) = delete;
  // The last holder's release step, without the lock.
  ~GraphLoggerState();
  // Mutex { data: .., poisoned: .., .. }; tries the lock without waiting.
  friend bool debug_fmt(base::DebugWriter& writer, const GraphLoggerState& state);
};

// A handle on a logger; copies share its state. Loggers take no part in comparing graphs.
class GraphLogger {
 public:
  // A fresh state that never writes: empty path and text, graph_index 0, not enabled.
  GraphLogger();
  explicit GraphLogger(GraphLoggerInner inner);
  GraphLogger(const GraphLogger&) = default;
  GraphLogger(GraphLogger&&) noexcept = default;
  // The handle given up runs its release step first.
  GraphLogger& operator=(const GraphLogger& other);
  GraphLogger& operator=(GraphLogger&& other) noexcept;
  ~GraphLogger();

  friend bool operator==(const GraphLogger&, const GraphLogger&) { return true; }

  // Null only in a moved-from handle.
  std::shared_ptr<GraphLoggerState> inner;

 private:
  void release() noexcept;
};
VL_RECORD(GraphLogger, "GraphLogger", inner)

// What a release step does with the state: write_dot (graph_logger_dot.h) unless a test put
// another writer in place.
using GraphLoggerWriter = base::Result<void, base::IoError> (*)(const GraphLoggerInner& inner);

// Puts `writer` in place for the whole process and returns the one it replaces (tests).
GraphLoggerWriter replace_graph_logger_writer(GraphLoggerWriter writer) noexcept;

}  // namespace npu_ir
