// The sink, options and builders of diagnostic renderings. A rendering writes a value's
// type or variant name and then its contents, in a one-line or an indented multi-line
// (pretty) layout; the builders here own the separators and the indentation, so that each
// type's rendering only names itself and its parts in declaration order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/function_ref.h"

namespace base {

enum class HexCase : uint8_t { None, Lower, Upper };

// Options of one rendering, passed down unchanged to every nested value. Width, fill,
// alignment, sign and precision reach numbers only.
struct DebugSpec {
  bool pretty = false;
  HexCase hex = HexCase::None;
  char fill[4] = {' ', 0, 0, 0};  // one UTF-8 encoded character
  uint8_t fill_size = 1;
  char align = 0;  // '<', '>', '^', or 0 for the default of the value
  bool plus = false;
  bool zero_pad = false;
  int width = 0;
  int precision = -1;

  std::string_view fill_text() const { return {fill, fill_size}; }
};

// An appendable text output that may refuse a write; a refused write ends the rendering.
class DebugSink {
 public:
  virtual ~DebugSink() = default;
  virtual bool write(std::string_view text) = 0;
};

class StringSink final : public DebugSink {
 public:
  explicit StringSink(std::string& out) : out_(out) {}
  bool write(std::string_view text) override {
    out_.append(text);
    return true;
  }

 private:
  std::string& out_;
};

class RecordBuilder;
class TupleBuilder;
class CollectionBuilder;

class DebugWriter {
 public:
  DebugWriter(DebugSink& sink, const DebugSpec& spec) : sink_(&sink), spec_(&spec) {}

  bool write(std::string_view text) { return sink_->write(text); }
  const DebugSpec& spec() const { return *spec_; }
  bool pretty() const { return spec_->pretty; }
  DebugSink& sink() const { return *sink_; }

  // A number's sign, hexadecimal prefix and digits, padded by the width, fill and alignment.
  bool write_number(std::string_view sign, std::string_view prefix, std::string_view digits);

  RecordBuilder record(std::string_view name);
  TupleBuilder tuple(std::string_view name);
  CollectionBuilder list();
  CollectionBuilder set();
  CollectionBuilder map();

 private:
  DebugSink* sink_;
  const DebugSpec* spec_;
};

using RenderFn = FunctionRef<bool(DebugWriter&)>;

// Name { field: value, .. } or, pretty, one indented line per field.
class RecordBuilder {
 public:
  RecordBuilder(DebugWriter& writer, std::string_view name);
  RecordBuilder& field(std::string_view name, RenderFn render);
  bool finish();
  // Ends with ", .." (the form of a record that shows only some of its fields).
  bool finish_non_exhaustive();

 private:
  DebugWriter& writer_;
  bool ok_;
  bool has_fields_ = false;
};

// Name(value, ..); with an empty name an anonymous tuple, whose single value gets a
// trailing comma in the one-line layout.
class TupleBuilder {
 public:
  TupleBuilder(DebugWriter& writer, std::string_view name);
  TupleBuilder& value(RenderFn render);
  bool finish();

 private:
  DebugWriter& writer_;
  bool ok_;
  bool empty_name_;
  int values_ = 0;
};

// [a, b], {a, b} and {k: v, ..}.
class CollectionBuilder {
 public:
  CollectionBuilder(DebugWriter& writer, std::string_view open, std::string_view close);
  CollectionBuilder& entry(RenderFn render);
  CollectionBuilder& entry(RenderFn key, RenderFn value);
  bool finish();

 private:
  DebugWriter& writer_;
  std::string_view close_;
  bool ok_;
  bool has_entries_ = false;
};

// Text between double quotes with the rendering's escapes; a character between single quotes.
bool write_quoted_text(DebugWriter& writer, std::string_view utf8);
bool write_quoted_char(DebugWriter& writer, char32_t code_point);

}  // namespace base
