/*
 * Shares one logger state among the copies of a graph and runs the release step when a handle is
 * dropped or replaced. Handles and the state's destructor both go through release_step, which
 * calls the process-wide writer and turns errors and exceptions into warnings. A handle holds the
 * state's lock for this; the destructor runs when no owner is left and takes none.
 */
#include "npu-ir/graph/graph_logger.h"

#include <atomic>
#include <exception>
#include <string_view>

#include "base/debug.h"
#include "base/event.h"
#include "npu-ir/graph/graph_logger_dot.h"

namespace npu_ir {

namespace {

constexpr std::string_view kTarget = "npu_ir::graph::logger";

// Constant initialisation puts the writer in place before any dynamic initialiser runs, so a
// logger released that early still finds one.
constinit std::atomic<GraphLoggerWriter> g_writer{&write_dot};

// Writes the file through the writer in place; a failure of any kind is logged, never
// thrown. Returns false when the writer threw.
bool release_step(const GraphLoggerInner& inner) noexcept {
  try {
    const base::Result<void, base::IoError> written = g_writer.load(std::memory_order_acquire)(inner);
    if (!written) {
      VL_WARN(kTarget, "failed to write the DOT file \"{}\": {}", inner.filepath, written.error());
    }
    // A write that returned an error also ends here: only an exception makes the caller mark the
    // lock poisoned.
    return true;
  } catch (const std::exception& failure) {
    VL_WARN(kTarget, "failed to write the DOT file \"{}\": {}", inner.filepath, failure.what());
  } catch (...) {
    VL_WARN(kTarget, "failed to write the DOT file \"{}\"", inner.filepath);
  }
  return false;
}

}  // namespace

GraphLoggerWriter replace_graph_logger_writer(GraphLoggerWriter writer) noexcept {
  return g_writer.exchange(writer, std::memory_order_acq_rel);
}

bool debug_fmt(base::DebugWriter& writer, const GraphLoggerInner& inner) {
  return writer.record("GraphLoggerInner")
      .field("filepath", [&](base::DebugWriter& w) { return base::write_quoted_text(w, inner.filepath); })
      .field("text",
             [&](base::DebugWriter& w) {
               base::CollectionBuilder bytes = w.list();
               for (const char c : inner.text) {
                 // Plain char may be signed; the cast makes a byte such as 0xFF render as 255 and
                 // not as -1.
                 const auto byte = static_cast<uint8_t>(c);
                 bytes.entry([byte](base::DebugWriter& b) { return base::render_debug(b, byte); });
               }
               return bytes.finish();
             })
      .field("graph_index", [&](base::DebugWriter& w) { return base::render_debug(w, inner.graph_index); })
      .field("enabled", [&](base::DebugWriter& w) { return base::render_debug(w, inner.enabled); })
      .finish();
}

bool debug_fmt(base::DebugWriter& writer, const GraphLoggerState& state) {
  // Const only in name: trying the lock changes no state that the rendering shows.
  std::mutex& lock = const_cast<std::mutex&>(state.lock);
  // The guard lives until the function returns, so the data is rendered under the lock once it is
  // won.
  std::unique_lock held(lock, std::try_to_lock);
  base::RecordBuilder record = writer.record("Mutex");
  if (held.owns_lock()) {
    record.field("data", [&](base::DebugWriter& w) { return base::render_debug(w, state.data); });
  } else {
    record.field("data", [](base::DebugWriter& w) { return w.write("<locked>"); });
  }
  // Atomic, so it can be read and shown even when the lock was not won.
  const bool poisoned = state.poisoned.load(std::memory_order_relaxed);
  record.field("poisoned", [&](base::DebugWriter& w) { return base::render_debug(w, poisoned); });
  return record.finish_non_exhaustive();
}

GraphLoggerState::~GraphLoggerState() { release_step(data); }

GraphLogger::GraphLogger() : inner(std::make_shared<GraphLoggerState>()) {}

GraphLogger::GraphLogger(GraphLoggerInner inner_state)
    : inner(std::make_shared<GraphLoggerState>(std::move(inner_state))) {}

GraphLogger& GraphLogger::operator=(const GraphLogger& other) {
  // Handles on the same state are left alone, which covers self-assignment and causes no extra
  // write.
  if (inner != other.inner) {
    release();
    inner = other.inner;
  }
  return *this;
}

GraphLogger& GraphLogger::operator=(GraphLogger&& other) noexcept {
  // Compares handles, not states: moving between two handles of one state releases this one, while
  // the other's reference keeps the state alive and passes over.
  if (this != &other) {
    release();
    inner = std::move(other.inner);
  }
  return *this;
}

GraphLogger::~GraphLogger() { release(); }

void GraphLogger::release() noexcept {
  // A moved-from handle has nothing to release.
  if (!inner) return;
  {
    // A poisoned lock is used all the same.
    const std::lock_guard held(inner->lock);
    if (!release_step(inner->data)) inner->poisoned.store(true, std::memory_order_relaxed);
  }
  // Must stay outside the lock's scope: dropping the last reference destroys the mutex, which must
  // not be held then.
  inner.reset();
}

}  // namespace npu_ir
