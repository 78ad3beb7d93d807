/*
 * Renders references to tensors and supertasks as short or long text, and draws a message out of a
 * caught exception. Both renderings look up the upper 16 bits in one table of tags and fall back
 * to a plain "sprint:index" form when no row fits the kind or the index. Names come from the
 * record registered for the sprint, so the same reference can print differently before and after
 * that record is registered or removed.
 */
#include "sprinter/diagnostics/refs.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/debug.h"
#include "base/panic.h"
#include "sprinter/diagnostics/sprint_names.h"

namespace sprinter {

namespace {

struct TagInfo {
  uint16_t upper;
  std::string_view short_code;
  std::string_view tensor_text;     // empty: the tag does not name tensors
  std::string_view supertask_text;  // empty: the tag does not name supertasks
  bool no_number;                   // the index is not printed; the tag stands alone at index 0
  bool open_end;                    // index 0xFFFF prints as "+"
};

// Lookup compares the upper value and stops at the first match, so the rows may stand in any order
// but no value may appear twice.
constexpr std::array<TagInfo, 10> kTags{{
    {tag::kLocal, "_:", "local tensor #", "local supertask #", false, false},
    {tag::kSprintInput, "_:I", "sprint input #_:I", "", false, true},
    {tag::kSprintOutput, "_:O", "sprint output #_:O", "", false, true},
    {tag::kInput, "i", "supertask input i", "", false, true},
    {tag::kOutput, "o", "supertask output o", "", false, true},
    {tag::kCpuTemp, "CPU_TEMP", "temporary CPU buffer", "", true, false},
    {tag::kNpuDeviceMemory, "NPU_DEVICE_MEMORY", "NPU device memory", "", true, false},
    {tag::kSplitFrom, "_:d", "", "dupertask for some output from local supertask #", false, false},
    {tag::kSplitForNonOutput, "_:d?", "", "dupertask for some non-output tensor", true, false},
    {tag::kUnknown, "_:_", "some tensor", "some supertask", true, false},
}};

// The tag of an upper value when it names elements of this kind.
const TagInfo* tag_of(uint16_t upper, RefKind kind) {
  const auto* found = std::find_if(kTags.begin(), kTags.end(), [&](const TagInfo& t) { return t.upper == upper; });
  if (found == kTags.end()) return nullptr;
  // A tag that does not name this kind counts as no tag at all: a supertask reference with upper
  // value 0xFF02 and index 3 prints as "St#-254:3".
  const std::string_view text = kind == RefKind::Tensor ? found->tensor_text : found->supertask_text;
  return text.empty() ? nullptr : found;
}

std::string_view text_of(const TagInfo& info, RefKind kind) {
  return kind == RefKind::Tensor ? info.tensor_text : info.supertask_text;
}

// Unsigned below the tags, signed 16-bit from them on (0xFF04 is -252).
std::string sprint_text(uint16_t upper) {
  if (upper < kSprintIdLimit) return fmt::format("{}", upper);
  return fmt::format("{}", static_cast<int16_t>(upper));
}

template <RefKind K>
std::optional<std::string> registered_name(const SprintRef<K>& ref) {
  // Tags have no record to ask. Upper value 0 passes, since it is also a real identifier.
  if (ref.sprint() >= kSprintIdLimit) return std::nullopt;
  // The shared pointer keeps the record alive while it is asked for a name, even if the sprint is
  // released meanwhile; the registry's lock is already let go here.
  const std::shared_ptr<const SprintNames> names = sprint_names(ref.sprint());
  if (!names) return std::nullopt;
  if constexpr (K == RefKind::Tensor) {
    return names->tensor_name(ref);
  } else {
    return names->supertask_name(ref);
  }
}

}  // namespace

bool write_text(base::DebugWriter& writer, const std::string& text) { return writer.write(text); }

template <RefKind K>
std::string SprintRef<K>::short_text() const {
  const std::string_view prefix = K == RefKind::Tensor ? "T#" : "St#";
  if (const TagInfo* info = tag_of(sprint(), K)) {
    // With any other index such a tag falls through to the numeric form, so the index is not lost:
    // index 3 under 0xFF04 gives "T#-252:3".
    if (info->no_number && index() == 0) return fmt::format("{}{}", prefix, info->short_code);
    if (!info->no_number) {
      // The plus marks the value at which tagged() saturates: position 70000 is stored as 65535
      // and prints as "T#_:I65535+".
      return fmt::format("{}{}{}{}", prefix, info->short_code, index(), info->open_end && index() == 0xFFFF ? "+" : "");
    }
  }
  std::string text = fmt::format("{}{}:{}", prefix, sprint_text(sprint()), index());
  if (std::optional<std::string> name = registered_name(*this)) text += base::debug_string(*name);
  return text;
}

template <RefKind K>
std::string SprintRef<K>::long_text(bool capitalized) const {
  const TagInfo* info = tag_of(sprint(), K);
  // Dropping the row here makes every later step treat the reference as untagged, giving "tensor
  // #-252:3".
  if (info && info->no_number && index() != 0) info = nullptr;
  std::string text(info ? text_of(*info, K) : K == RefKind::Tensor ? "tensor #" : "supertask #");
  // The text is never empty here, because tag_of returns only rows with a text for this kind and
  // the fallbacks are literals. A text that starts with a capital, such as "NPU device memory",
  // stays as it is.
  if (capitalized && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
  if (!info) text += sprint_text(sprint()) + ":";
  if (!info || !info->no_number) {
    text += fmt::format("{}", index());
    if (info && info->open_end && index() == 0xFFFF) text += "+";
  }
  if (std::optional<std::string> name = registered_name(*this)) {
    text += fmt::format(" (also known as {})", base::debug_string(*name));
  }
  return text;
}

// The header declares these instantiations extern, so the member bodies above are emitted here for
// both kinds; without these lines other users would fail to link.
template struct SprintRef<RefKind::Tensor>;
template struct SprintRef<RefKind::Supertask>;

std::optional<std::string> panic_text(const std::exception_ptr& payload) {
  try {
    // Rethrowing is the way to learn the payload's type. The pointer must not be null, which
    // rethrow_exception does not allow.
    std::rethrow_exception(payload);
  } catch (const base::Panic& panic) {
    return panic.message();
  } catch (const std::exception& error) {
    return std::string(error.what());
  } catch (const std::string& text) {
    return text;
  } catch (const char* text) {
    return std::string(text);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace sprinter
