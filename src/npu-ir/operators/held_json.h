// A stored value whose record type is not built yet (the stage chain of a tensor-unit
// operator, the axes of a sparsity pattern), held as an owned copy of its JSON form. The
// reader checks the outer form (an object for a record) and keeps the value; a later reader of
// the real type reads it from `value()`.
//
// Copies share the immutable document. Equality compares the compact JSON text, which is also
// the rendering and the printed form.
#pragma once

#include <fmt/core.h>

#include <memory>
#include <string>
#include <utility>

#include "base/debug_fwd.h"
#include "base/json_read_error.h"
#include "base/json_read_fwd.h"
#include "base/result.h"

namespace base::json {
class Document;
class Value;
}  // namespace base::json

namespace npu_ir {

// The outer form a held value must have.
enum class HeldForm : unsigned char { Record, Any };

class HeldJsonValue {
 public:
  HeldJsonValue();

  // A copy of `value` (only read).
  static HeldJsonValue copy_of(const base::json::Value& value);

  // The value, parsed from the text on first use.
  const base::json::Value& value() const;
  // The compact JSON text: members in document order, no white space.
  const std::string& text() const noexcept;

  friend bool operator==(const HeldJsonValue& a, const HeldJsonValue& b) { return a.text() == b.text(); }

 private:
  struct Held;
  explicit HeldJsonValue(std::shared_ptr<const Held> held) : held_(std::move(held)) {}

  std::shared_ptr<const Held> held_;
};

bool write_held_json(base::DebugWriter& writer, const HeldJsonValue& held);
fmt::appender append_held_json(fmt::appender out, const HeldJsonValue& held);

base::Result<HeldJsonValue, base::json::ReadError> read_held_json(const base::json::Value& value, HeldForm form);

template <HeldForm kForm>
struct HeldJson : HeldJsonValue {
  HeldJson() = default;
  explicit HeldJson(HeldJsonValue held) : HeldJsonValue(std::move(held)) {}

  friend base::Result<HeldJson, base::json::ReadError> read_json(const base::json::Value& value,
                                                                 base::json::Tag<HeldJson>) {
    auto held = read_held_json(value, kForm);
    if (!held) return base::unexpected(std::move(held).error());
    return HeldJson(std::move(*held));
  }
  friend bool debug_fmt(base::DebugWriter& writer, const HeldJson& held) { return write_held_json(writer, held); }
  friend fmt::appender format_display(fmt::appender out, const HeldJson& held) { return append_held_json(out, held); }
};

// A record of a later subsystem, e.g. a tensor-unit stage chain {"fetch_sequencer", ..}.
using HeldRecord = HeldJson<HeldForm::Record>;
// A value of a type not built yet whose form is not known either, e.g. the axis of a pattern.
using HeldAny = HeldJson<HeldForm::Any>;

}  // namespace npu_ir
