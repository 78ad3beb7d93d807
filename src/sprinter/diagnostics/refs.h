// References to the tensors and supertasks of a sprint: the sprint's identifier in the upper
// 16 bits, the index within the sprint in the lower 16. A few reserved upper values are tags
// that name well-known things instead of a sprint (an input slot of a supertask, a temporary
// CPU buffer, ...); their texts come from one table.
//
// Texts: the display form is the long text («tensor #5:17 (also known as "logits")», «local
// tensor #4», «sprint input #_:I0»), the debug form the short text («T#5:17"logits"»,
// «T#_:I3», «St#-256:3»). Both look the sprint up in the registry of sprint names.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/debug_fwd.h"

namespace sprinter {

// The reserved upper values; 0 is also an identifier the allocator hands out after wrapping.
namespace tag {
inline constexpr uint16_t kLocal = 0x0000;
inline constexpr uint16_t kSprintInput = 0xFF00;
inline constexpr uint16_t kSprintOutput = 0xFF01;
inline constexpr uint16_t kInput = 0xFF02;
inline constexpr uint16_t kOutput = 0xFF03;
inline constexpr uint16_t kCpuTemp = 0xFF04;
inline constexpr uint16_t kNpuDeviceMemory = 0xFF05;
inline constexpr uint16_t kSplitFrom = 0xFF80;
inline constexpr uint16_t kSplitForNonOutput = 0xFF81;
inline constexpr uint16_t kUnknown = 0xFFFF;
}  // namespace tag

enum class RefKind : uint8_t { Tensor, Supertask };

// Writes a ready text into a rendering (for hooks declared where the writer is incomplete).
bool write_text(base::DebugWriter& writer, const std::string& text);

template <RefKind K>
struct SprintRef {
  uint32_t value = 0;

  static constexpr SprintRef of(uint16_t sprint, uint16_t index) { return SprintRef{(uint32_t{sprint} << 16) | index}; }
  // A tag with a position; positions of 65535 and more are written as 65535.
  static constexpr SprintRef tagged(uint16_t tag, uint64_t position) {
    return of(tag, position >= 0xFFFF ? uint16_t{0xFFFF} : static_cast<uint16_t>(position));
  }

  constexpr uint16_t sprint() const noexcept { return static_cast<uint16_t>(value >> 16); }
  constexpr uint16_t index() const noexcept { return static_cast<uint16_t>(value); }

  // The long text, with its first letter in upper case when `capitalized`.
  std::string long_text(bool capitalized = false) const;
  std::string short_text() const;

  friend bool operator==(const SprintRef&, const SprintRef&) = default;
  friend fmt::appender format_display(fmt::appender out, const SprintRef& ref) {
    return fmt::format_to(out, "{}", ref.long_text());
  }
  friend bool debug_fmt(base::DebugWriter& writer, const SprintRef& ref) {
    return write_text(writer, ref.short_text());
  }
};

using TensorRef = SprintRef<RefKind::Tensor>;
using SupertaskRef = SprintRef<RefKind::Supertask>;

extern template struct SprintRef<RefKind::Tensor>;
extern template struct SprintRef<RefKind::Supertask>;

// The text of a caught panic: the message of a Panic or another exception, or a thrown
// text; nothing for any other payload.
std::optional<std::string> panic_text(const std::exception_ptr& payload);

}  // namespace sprinter
