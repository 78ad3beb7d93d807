/*
 * Hands out sprint identifiers from a bitmap and maps them to shared records of names. The
 * allocator and the registry each have their own mutex, and no path holds both at once. An
 * identifier is acquired, may get a record, and on release loses the record before its bit is
 * cleared. The text functions fetch the record through the registry and ask it for a name once the
 * lock is gone.
 */
#include "sprinter/diagnostics/sprint_names.h"

#include <array>
#include <bit>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <utility>

#include "base/debug.h"
#include "base/panic.h"

namespace sprinter {

namespace {

// 65280 / 32 is exactly 2040, so no bit of the map stands for a value in the tag range.
constexpr uint32_t kWords = kSprintIdLimit / 32;

class IdAllocator {
 public:
  SprintId acquire() {
    const std::lock_guard lock(mutex_);
    uint32_t start = static_cast<uint16_t>(last_ + 1);
    if (start >= kSprintIdLimit) start = 0;
    const uint32_t first_word = start / 32;
    // The mask hides the identifiers below start in its word. With last_ at 40, start is 41, so
    // word 1 is searched from bit 9 on.
    std::optional<uint32_t> found = clear_bit(first_word, ~uint32_t{0} << (start % 32));
    for (uint32_t word = first_word + 1; !found && word < kWords; ++word) found = clear_bit(word, ~uint32_t{0});
    // The wrapped pass includes first_word again, this time unmasked, to reach the bits below
    // start that the first look hid.
    for (uint32_t word = 0; !found && word <= first_word; ++word) found = clear_bit(word, ~uint32_t{0});
    if (!found) base::panic(fmt::format("There may not exist more than {:#x} sprints at once!", kSprintIdLimit));
    bits_[*found / 32] |= uint32_t{1} << (*found % 32);
    last_ = static_cast<SprintId>(*found);
    return last_;
  }

  void release(SprintId id) {
    if (id >= kSprintIdLimit) base::panic(fmt::format("sprint identifier {} was never handed out", id));
    const std::lock_guard lock(mutex_);
    bits_[id / 32] &= ~(uint32_t{1} << (id % 32));
  }

 private:
  // The lowest clear bit of a word among those `mask` admits.
  std::optional<uint32_t> clear_bit(uint32_t word, uint32_t mask) const {
    const uint32_t free = ~bits_[word] & mask;
    // countr_zero of 0 would be 32, which is the first identifier of the next word.
    if (free == 0) return std::nullopt;
    return word * 32 + static_cast<uint32_t>(std::countr_zero(free));
  }

  std::mutex mutex_;
  std::array<uint32_t, kWords> bits_{};
  SprintId last_ = 0;
};

IdAllocator& allocator() {
  // Never deleted, so an identity dropped during static destruction still finds the allocator.
  static auto* instance = new IdAllocator;
  return *instance;
}

struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<SprintId, std::shared_ptr<const SprintNames>> names;
};

Registry& registry() {
  static auto* instance = new Registry;
  return *instance;
}

}  // namespace

SprintId acquire_sprint_id() { return allocator().acquire(); }

void release_sprint_id(SprintId id) {
  std::shared_ptr<const SprintNames> removed;
  {
    Registry& names = registry();
    const std::unique_lock lock(names.mutex);
    if (const auto entry = names.names.find(id); entry != names.names.end()) {
      // Moving the pointer out leaves erase an empty one to destroy, so the record cannot die
      // under the lock.
      removed = std::move(entry->second);
      names.names.erase(entry);
    }
  }
  // Whatever the record's release does, it runs without the registry's lock.
  removed.reset();
  // Freed last: were the bit cleared earlier, a new owner could acquire the identifier and
  // register a record that the erase above would then remove.
  allocator().release(id);
}

void register_sprint_names(SprintId id, std::shared_ptr<const SprintNames> names) {
  Registry& registry_ = registry();
  const std::unique_lock lock(registry_.mutex);
  registry_.names.insert_or_assign(id, std::move(names));
}

std::shared_ptr<const SprintNames> sprint_names(SprintId id) {
  Registry& names = registry();
  const std::shared_lock lock(names.mutex);
  const auto entry = names.names.find(id);
  // The copy is made under the lock, so the caller's record outlives a later removal.
  return entry == names.names.end() ? nullptr : entry->second;
}

std::string sprint_id_text(SprintId id) {
  std::string text = fmt::format("S#{}", id);
  if (const std::shared_ptr<const SprintNames> names = sprint_names(id)) {
    if (std::optional<std::string> name = names->sprint_name()) text += base::debug_string(*name);
  }
  return text;
}

fmt::appender format_display(fmt::appender out, const SprintIdentity& identity) {
  return fmt::format_to(out, "{}", sprint_id_text(identity.id()));
}

bool debug_fmt(base::DebugWriter& writer, const SprintIdentity& identity) {
  return writer.write(sprint_id_text(identity.id()));
}

}  // namespace sprinter
