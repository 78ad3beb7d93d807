// Sprint identifiers and the process-wide registry of sprint names. Every live sprint (and
// every builder that will become one) holds a 16-bit identifier from one process-wide
// allocator; references to its tensors and supertasks carry it (refs.h), and messages find
// their names through the registry.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/debug_fwd.h"
#include "sprinter/diagnostics/refs.h"

namespace sprinter {

using SprintId = uint16_t;

// Identifiers range over 0 to 0xFEFF; the values from 0xFF00 on are tags (refs.h).
inline constexpr uint32_t kSprintIdLimit = 0xFF00;

// The next free identifier after the one handed out last (next fit, wrapping to 0), so
// that a released identifier comes back only after the others. The first of a process is 1.
// A Panic "There may not exist more than 0xff00 sprints at once!" when all are in use.
SprintId acquire_sprint_id();
// Removes the identifier's registry entry (dropped after the registry's lock is let go) and
// frees it. Called once per identifier, by its owner.
void release_sprint_id(SprintId id);

// A sprint's diagnostic record: its own name and the names of its elements.
class SprintNames {
 public:
  virtual ~SprintNames() = default;
  virtual std::optional<std::string> sprint_name() const = 0;
  virtual std::optional<std::string> supertask_name(SupertaskRef supertask) const = 0;
  virtual std::optional<std::string> tensor_name(TensorRef tensor) const = 0;
};

// Inserts or replaces the record of a sprint.
void register_sprint_names(SprintId id, std::shared_ptr<const SprintNames> names);
// The registered record, looked up under the registry's read lock; null when none.
std::shared_ptr<const SprintNames> sprint_names(SprintId id);

// The owner of one sprint identifier: acquires it, and releases it when dropped.
class SprintIdentity {
 public:
  SprintIdentity() : id_(acquire_sprint_id()) {}
  SprintIdentity(const SprintIdentity&) = delete;
  SprintIdentity& operator=(const SprintIdentity&) = delete;
  ~SprintIdentity() { release_sprint_id(id_); }

  SprintId id() const noexcept { return id_; }

  // "S#3", followed at once by the sprint's name as quoted, escaped text when it has one.
  friend fmt::appender format_display(fmt::appender out, const SprintIdentity& identity);
  friend bool debug_fmt(base::DebugWriter& writer, const SprintIdentity& identity);

 private:
  SprintId id_;
};

// The text of a sprint identifier as SprintIdentity prints it.
std::string sprint_id_text(SprintId id);

}  // namespace sprinter
