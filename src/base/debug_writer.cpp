/*
 * Writes diagnostic text piece by piece into a sink, in a one-line or an indented layout, and pads
 * numbers. A builder writes its name or opening bracket when constructed, a separator before each
 * part, and the closing text only in its finish call. The first refused write is remembered in the
 * builder, which then writes nothing more and reports the failure from finish. Nested pretty
 * values each add an indenting sink around the one they write to, so indentation grows with depth.
 */
#include "base/debug_writer.h"

#include <fmt/format.h>

namespace base {

namespace {

// Indents every line that a nested rendering writes by four blanks: the indentation goes
// before the first character after each line break, never after a final line break.
class IndentingSink final : public DebugSink {
 public:
  explicit IndentingSink(DebugSink& inner) : inner_(inner) {}

  bool write(std::string_view text) override {
    while (!text.empty()) {
      // The blanks wait until there is text for the line, because a line break may be the last
      // thing written; a closing bracket written later through the outer sink then stays at the
      // outer indentation.
      if (at_line_start_ && !inner_.write("    ")) return false;
      size_t end = text.find('\n');
      end = end == std::string_view::npos ? text.size() : end + 1;
      at_line_start_ = text[end - 1] == '\n';
      if (!inner_.write(text.substr(0, end))) return false;
      text.remove_prefix(end);
    }
    return true;
  }

 private:
  DebugSink& inner_;
  bool at_line_start_ = true;
};

bool write_fill(DebugWriter& writer, int count) {
  for (int i = 0; i < count; ++i) {
    if (!writer.write(writer.spec().fill_text())) return false;
  }
  return true;
}

// Renders one part on its own indented line, ending with ",".
bool write_pretty_line(DebugWriter& writer, FunctionRef<bool(DebugWriter&)> body) {
  // A fresh sink per part starts at a line start, so the part's first character is indented too.
  IndentingSink indented(writer.sink());
  DebugWriter nested(indented, writer.spec());
  return body(nested) && nested.write(",\n");
}

}  // namespace

// The width counts the sign, prefix and digits together; a number that already fills it is written
// whole, never cut.
bool DebugWriter::write_number(std::string_view sign, std::string_view prefix, std::string_view digits) {
  const DebugSpec& s = *spec_;
  const int length = static_cast<int>(sign.size() + prefix.size() + digits.size());
  if (s.width <= length) return write(sign) && write(prefix) && write(digits);
  const int padding = s.width - length;
  // Zeros go between prefix and digits, and fill and alignment are ignored: width 8 with "-", "0x"
  // and "1f" leaves a padding of 3 and gives "-0x0001f".
  if (s.zero_pad) {
    if (!write(sign) || !write(prefix)) return false;
    for (int i = 0; i < padding; ++i) {
      if (!write("0")) return false;
    }
    return write(digits);
  }
  const char align = s.align == 0 ? '>' : s.align;
  // Centring puts the odd fill character after the number: a padding of 5 becomes 2 before and 3
  // behind.
  const int before = align == '<' ? 0 : align == '^' ? padding / 2 : padding;
  return write_fill(*this, before) && write(sign) && write(prefix) && write(digits) &&
         write_fill(*this, padding - before);
}

RecordBuilder DebugWriter::record(std::string_view name) { return RecordBuilder(*this, name); }
TupleBuilder DebugWriter::tuple(std::string_view name) { return TupleBuilder(*this, name); }
CollectionBuilder DebugWriter::list() { return CollectionBuilder(*this, "[", "]"); }
CollectionBuilder DebugWriter::set() { return CollectionBuilder(*this, "{", "}"); }
CollectionBuilder DebugWriter::map() { return CollectionBuilder(*this, "{", "}"); }

RecordBuilder::RecordBuilder(DebugWriter& writer, std::string_view name) : writer_(writer), ok_(writer.write(name)) {}

RecordBuilder& RecordBuilder::field(std::string_view name, RenderFn render) {
  if (!ok_) return *this;
  if (writer_.pretty()) {
    ok_ = (has_fields_ || writer_.write(" {\n")) && write_pretty_line(writer_, [&](DebugWriter& nested) {
            return nested.write(name) && nested.write(": ") && render(nested);
          });
  } else {
    ok_ = writer_.write(has_fields_ ? ", " : " { ") && writer_.write(name) && writer_.write(": ") && render(writer_);
  }
  has_fields_ = true;
  return *this;
}

bool RecordBuilder::finish() {
  // A record without fields is its bare name, with no braces.
  if (!ok_ || !has_fields_) return ok_;
  return writer_.write(writer_.pretty() ? "}" : " }");
}

bool RecordBuilder::finish_non_exhaustive() {
  if (!ok_) return false;
  if (!has_fields_) return writer_.write(" { .. }");
  if (writer_.pretty()) {
    // The dots take no comma, so they bypass write_pretty_line and need an indenting sink of their
    // own.
    IndentingSink indented(writer_.sink());
    return indented.write("..\n") && writer_.write("}");
  }
  return writer_.write(", .. }");
}

TupleBuilder::TupleBuilder(DebugWriter& writer, std::string_view name)
    : writer_(writer), ok_(writer.write(name)), empty_name_(name.empty()) {}

TupleBuilder& TupleBuilder::value(RenderFn render) {
  if (!ok_) return *this;
  if (writer_.pretty()) {
    ok_ = (values_ > 0 || writer_.write("(\n")) && write_pretty_line(writer_, render);
  } else {
    ok_ = writer_.write(values_ > 0 ? ", " : "(") && render(writer_);
  }
  ++values_;
  return *this;
}

bool TupleBuilder::finish() {
  if (!ok_) return false;
  if (values_ == 0) return empty_name_ ? writer_.write("()") : true;
  // The comma tells a one-value tuple, "(1,)", from a parenthesised value; the pretty layout has
  // already ended the value with one.
  if (values_ == 1 && empty_name_ && !writer_.pretty() && !writer_.write(",")) return false;
  return writer_.write(")");
}

CollectionBuilder::CollectionBuilder(DebugWriter& writer, std::string_view open, std::string_view close)
    : writer_(writer), close_(close), ok_(writer.write(open)) {}

CollectionBuilder& CollectionBuilder::entry(RenderFn render) {
  if (!ok_) return *this;
  if (writer_.pretty()) {
    // The line break comes with the first entry, so an empty collection stays "[]" or "{}" in both
    // layouts.
    ok_ = (has_entries_ || writer_.write("\n")) && write_pretty_line(writer_, render);
  } else {
    ok_ = (!has_entries_ || writer_.write(", ")) && render(writer_);
  }
  has_entries_ = true;
  return *this;
}

CollectionBuilder& CollectionBuilder::entry(RenderFn key, RenderFn value) {
  // Key and value are rendered as a single entry, which keeps them on one indented line with one
  // separator.
  return entry([&](DebugWriter& w) { return key(w) && w.write(": ") && value(w); });
}

bool CollectionBuilder::finish() { return ok_ && writer_.write(close_); }

}  // namespace base
