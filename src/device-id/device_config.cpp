/*
 * Parses comma-separated device configuration texts into device specs and renders the related
 * errors as text. Each item is tried against three forms, each with its own cursor, and the first
 * form that reads the whole item wins. If none does, the failure that got furthest into the item
 * becomes the reported error. Optional parts rewind the cursor when they do not match, so leftover
 * characters surface later as a failure at the point where reading stopped.
 */
#include "device-id/device_config.h"

#include <array>
#include <optional>

#include "base/debug.h"
#include "base/overloaded.h"

namespace device_id {

fmt::appender format_display(fmt::appender out, const HwmonCause& cause) {
  // Each overload returns the appender that format_to hands back, so that later output continues
  // after this text.
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const hwmon_cause::IoError& e) const {
      return fmt::format_to(out, "IoError: {}", e.cause);
    }
    fmt::appender operator()(const hwmon_cause::UnsupportedType& e) const {
      return fmt::format_to(out, "Unsupported type: {}", e.name);
    }
    fmt::appender operator()(const hwmon_cause::InvalidFileName& e) const {
      return fmt::format_to(out, "Invalid file name: {}", e.name);
    }
    fmt::appender operator()(const hwmon_cause::ItemNameNotFound& e) const {
      return fmt::format_to(out, "Item Not found: {} {}", e.sensor_name, e.item_name);
    }
    fmt::appender operator()(const hwmon_cause::UnexpectedValueFormat& e) const {
      return fmt::format_to(out, "Unexpected value format: {} {}", e.sensor_name, e.value);
    }
  };
  return base::visit_text(cause, Text{out});
}

fmt::appender format_display(fmt::appender out, const PerfCounterCause& cause) {
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const perf_counter_cause::DeviceNotInUse&) const {
      return fmt::format_to(out, "This device is not in use");
    }
    fmt::appender operator()(const perf_counter_cause::NotFoundPerformanceCounterFile&) const {
      return fmt::format_to(out, "Not found PerformanceCounter file.");
    }
    fmt::appender operator()(const perf_counter_cause::UnexpectedFileFormat&) const {
      return fmt::format_to(out, "Unexpected PerformanceCounter format.");
    }
    fmt::appender operator()(const perf_counter_cause::IoError& e) const {
      return fmt::format_to(out, "IoError: {}", e.cause);
    }
  };
  return base::visit_text(cause, Text{out});
}

fmt::appender format_display(fmt::appender out, const DeviceConfigError& error) {
  namespace e = device_config_error;
  struct Text {
    fmt::appender out;
    fmt::appender operator()(const e::DeviceNotFound& v) const {
      return fmt::format_to(out, "Device {} not found", v.name);
    }
    fmt::appender operator()(const e::DeviceBusy& v) const {
      return fmt::format_to(out, "Device {} found but still in use", v.name);
    }
    fmt::appender operator()(const e::IoError& v) const { return fmt::format_to(out, "IoError: {}", v.cause); }
    fmt::appender operator()(const e::PermissionDenied& v) const {
      return fmt::format_to(out, "PermissionDenied: {}", v.cause);
    }
    fmt::appender operator()(const e::UnknownArch& v) const {
      return fmt::format_to(out, "Unknown architecture, arch: {}, rev: {}", v.arch, v.rev);
    }
    fmt::appender operator()(const e::IncompatibleDriver& v) const {
      return fmt::format_to(out, "Incompatible device driver: {}", v.cause);
    }
    fmt::appender operator()(const e::HwmonError& v) const {
      return fmt::format_to(out, "HwmonError: [npu{}] {}", v.device_index, v.cause);
    }
    fmt::appender operator()(const e::PerformanceCounterError& v) const {
      return fmt::format_to(out, "PerformanceCounterError: {}", v.cause);
    }
    fmt::appender operator()(const e::UnexpectedValue& v) const {
      return fmt::format_to(out, "Unexpected value: {}", v.message);
    }
    fmt::appender operator()(const e::ParseError& v) const {
      return fmt::format_to(out, "Failed to parse given message {}: {}", v.message, v.cause);
    }
  };
  return base::visit_text(error, Text{out});
}

namespace {

// Where a form stopped matching, and why.
struct Failure {
  // Byte offset into the item, never past its end; parse_item compares these offsets across forms
  // and cuts the unread rest from there.
  size_t at = 0;
  ParseErrorCode code = ParseErrorCode::Tag;
};

template <class T>
using Step = base::Result<T, Failure>;

// A position in one item; a failed step leaves the position where it was.
class Cursor {
 public:
  explicit Cursor(std::string_view item) : item_(item) {}

  size_t position() const { return at_; }
  // Takes only a value obtained earlier from this cursor. That keeps at_ within the item, which
  // the substr call in tag needs in order not to throw.
  void rewind(size_t position) { at_ = position; }

  // The literal, read.
  Step<std::string_view> tag(std::string_view literal) {
    if (!item_.substr(at_).starts_with(literal)) return fail(ParseErrorCode::Tag);
    at_ += literal.size();
    return literal;
  }

  // One or more decimal digits, read greedily, whose value fits in 8 bits.
  Step<uint8_t> number() {
    size_t end = at_;
    unsigned value = 0;
    while (end < item_.size() && item_[end] >= '0' && item_[end] <= '9') {
      // Capping at 256 keeps a long run of digits from overflowing, and a capped value can never
      // drop back into range. "300" goes 3, 30, 256 and is then refused.
      value = std::min(value * 10 + static_cast<unsigned>(item_[end] - '0'), 256u);
      ++end;
    }
    if (end == at_) return fail(ParseErrorCode::Digit);
    // at_ has not moved yet, so the failure points at the first digit: "npu300" fails at offset 3.
    if (value > 255) return fail(ParseErrorCode::MapRes);
    at_ = end;
    return static_cast<uint8_t>(value);
  }

  // "a-b" with a < b, else the single number a (leaving any "-b" unread).
  Step<PeSelection> pe_range() {
    // The first number is mandatory; what follows is optional and is undone if it does not form a
    // rising range.
    const uint8_t first = VL_TRY(number());
    const size_t after_first = at_;
    if (tag("-").has_value()) {
      if (const Step<uint8_t> last = number(); last.has_value() && first < *last) {
        return PeSelection(pe_selection::Range{first, *last});
      }
    }
    // Drops a "-" and second number that were read but not accepted. For "3-1" the result is 3 to
    // 3 with "-1" left unread, which makes the form fail at its end check.
    rewind(after_first);
    return PeSelection(pe_selection::Range{first, first});
  }

  // `prefix` then a PE range, or nothing read and the whole chip.
  PeSelection optional_pes(std::string_view prefix) {
    const size_t start = at_;
    if (tag(prefix).has_value()) {
      if (Step<PeSelection> pes = pe_range(); pes.has_value()) return *pes;
    }
    // A prefix without a number after it is given back too. "npu0pe" therefore yields the whole
    // chip here, and then fails in end() at offset 4 with "pe" unread.
    rewind(start);
    return pe_selection::All{};
  }

  // The item's length, when all of it is read.
  Step<size_t> end() {
    if (at_ != item_.size()) return fail(ParseErrorCode::Eof);
    return at_;
  }

 private:
  // Reports the current position, so a step must call this before it advances at_.
  base::Unexpected<Failure> fail(ParseErrorCode code) const { return base::unexpected(Failure{at_, code}); }

  std::string_view item_;
  size_t at_ = 0;
};

// Serves both spellings: "npu0pe0-3" selects chip 0 with PEs 0 to 3, and "npu:1:2" selects chip 1
// with PE 2. Without the PE part, the selection is the whole chip.
Step<DeviceSpec> named_form(std::string_view item, std::string_view npu, std::string_view pe) {
  Cursor cursor(item);
  VL_TRY(cursor.tag(npu));
  const uint8_t chip_id = VL_TRY(cursor.number());
  PeSelection pes = cursor.optional_pes(pe);
  VL_TRY(cursor.end());
  return DeviceSpec(device_spec::Named{chip_id, pes});
}

// Reads "tolvek*4" or "tolvek(2)*4". The second gives a PE count of 2 and a device count of 4;
// without parentheses the PE count is 1.
Step<DeviceSpec> kind_form(std::string_view item) {
  Cursor cursor(item);
  // tag matches case-sensitively and returns the literal itself, so the word looked up is
  // "tolvek", which the table maps to the B0 kind.
  const std::optional<ChipKind> kind = chip_kind_from_word(VL_TRY(cursor.tag("tolvek")));
  if (!kind) return base::unexpected(Failure{0, ParseErrorCode::MapRes});
  uint8_t pe_count = 1;
  const size_t after_word = cursor.position();
  if (cursor.tag("(").has_value()) {
    const Step<uint8_t> number = cursor.number();
    if (number.has_value() && cursor.tag(")").has_value()) {
      pe_count = *number;
    } else {
      // An incomplete group is given back whole. "tolvek(2*4" then fails at the "*" step with
      // offset 6, so the error shows "(2*4".
      cursor.rewind(after_word);
    }
  }
  VL_TRY(cursor.tag("*"));
  const uint8_t count = VL_TRY(cursor.number());
  VL_TRY(cursor.end());
  // The flag follows the value, not the spelling: "tolvek(1)*4" gives the same spec as "tolvek*4".
  return DeviceSpec(device_spec::ByKind{*kind, pe_count, pe_count != 1, count});
}

base::Result<DeviceSpec, DeviceConfigError> parse_item(std::string_view item) {
  // All three forms run before any result is looked at; they share no cursor, so none can disturb
  // another.
  const std::array<Step<DeviceSpec>, 3> forms = {
      named_form(item, "npu", "pe"),
      named_form(item, "npu:", ":"),
      kind_form(item),
  };
  const Failure* furthest = nullptr;
  for (const Step<DeviceSpec>& form : forms) {
    if (form.has_value()) return *form;
    // On a tie the later form wins. For "npu:x" the forms stop at offsets 3, 4 and 0, so the
    // second is reported, with "x" as the rest. An item that matches nothing, such as "abc", ties
    // at 0 and reports the last form's failure.
    if (furthest == nullptr || form.error().at >= furthest->at) furthest = &form.error();
  }
  const ParseFailure failure{std::string(item.substr(furthest->at)), furthest->code};
  // The error carries the full item as its message, while the cause holds only the unread rest and
  // the code.
  return base::unexpected(
      device_config_error::ParseError{std::string(item), fmt::format("Parsing Error: {:?}", failure)});
}

}  // namespace

// Specs keep the order of the text, and duplicates are kept. Spaces are not trimmed, so the second
// item of "npu0, npu1" is refused.
base::Result<std::vector<DeviceSpec>, DeviceConfigError> parse_device_config(std::string_view text) {
  std::vector<DeviceSpec> specs;
  size_t start = 0;
  while (true) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(start, comma == std::string_view::npos ? text.npos : comma - start);
    // The first bad item ends the parse and discards the specs read so far. An empty text or a
    // trailing comma yields an empty item, which no form accepts.
    specs.push_back(VL_TRY(parse_item(item)));
    if (comma == std::string_view::npos) return specs;
    start = comma + 1;
  }
}

}  // namespace device_id
