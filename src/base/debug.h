// Diagnostic renderings, derived from each type's declaration: described records render
// their name and fields, enumerations their active variant (or their kind's payload), and the
// standard containers, optionals, texts and numbers their usual forms. A type with a
// hand-written rendering defines, in its namespace,
//   bool debug_fmt(base::DebugWriter& writer, const T& value);
// Renderings compose with fmt: "{:?}" renders, "{:#?}" renders in the pretty layout,
// "{:x?}" / "{:X?}" render integers in hexadecimal, and width, fill, sign and precision
// reach numbers. Described types take these specs directly; any other value goes through
// base::dbg(value). An empty spec ("{}") asks for a described type's display text, which
// the type defines as
//   fmt::appender format_display(fmt::appender out, const T& value);
// and fails for a described type without one: at compile time where fmt checks empty specs
// (fmt 10 on), else with a Panic.
#pragma once

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <concepts>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/debug_writer.h"
#include "base/displayable.h"
#include "base/float_text.h"
#include "base/kind_payload.h"
#include "base/panic.h"
#include "base/range.h"
#include "base/reflect.h"
#include "base/type_traits.h"

namespace base {

template <class T>
bool render_debug(DebugWriter& writer, const T& value);

// The rendering the generic rules give T, ignoring a hook of its own (for hooks that are
// declared in a header and defined once in a .cpp, see base/out_of_line.h).
template <class T>
bool render_by_rules(DebugWriter& writer, const T& value);

namespace debug_detail {

template <class T>
inline constexpr bool is_std_array = false;
template <class T, std::size_t N>
inline constexpr bool is_std_array<std::array<T, N>> = true;

template <class T>
concept TextLike = std::convertible_to<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>;

template <class T>
concept TupleLike = requires { std::tuple_size<T>::value; } && !is_std_array<T>;

template <class T>
concept MapLike = std::ranges::input_range<T> && requires {
  typename T::key_type;
  typename T::mapped_type;
};

template <class T>
concept SetLike = std::ranges::input_range<T> && requires { typename T::key_type; } && !MapLike<T>;

template <class T>
concept PointerLike = is_specialization<T, std::unique_ptr> || is_specialization<T, std::shared_ptr>;

// An integer's sign and digits, and its bits in hexadecimal (debug.cpp): plain code, so that
// rendering an integer instantiates no formatting engine in every translation unit.
bool render_decimal(DebugWriter& writer, bool negative, std::uint64_t magnitude);
bool render_hex(DebugWriter& writer, std::uint64_t bits);

template <NumericInteger T>
bool render_integer(DebugWriter& writer, T value) {
  using Unsigned = std::make_unsigned_t<T>;
  // Hexadecimal shows the two's-complement bits of the value at its own width.
  if (writer.spec().hex != HexCase::None) return render_hex(writer, static_cast<Unsigned>(value));
  const bool negative = value < 0;
  const Unsigned magnitude =
      negative ? static_cast<Unsigned>(Unsigned{0} - static_cast<Unsigned>(value)) : static_cast<Unsigned>(value);
  return render_decimal(writer, negative, magnitude);
}

bool render_float_text(DebugWriter& writer, std::string_view text);

template <TextFloat F>
bool render_float(DebugWriter& writer, F value) {
  std::string text;
  if (writer.spec().precision >= 0) {
    append_float_fixed(text, value, static_cast<std::size_t>(writer.spec().precision));
  } else {
    append_float_debug(text, value);
  }
  return render_float_text(writer, text);
}

// One field of a record; compiled once per field type, not once per field.
template <class F>
void render_field(RecordBuilder& builder, std::string_view name, const F& field) {
  builder.field(name, [&](DebugWriter& w) { return render_debug(w, field); });
}

template <class F>
void render_field(TupleBuilder& builder, std::string_view, const F& field) {
  builder.value([&](DebugWriter& w) { return render_debug(w, field); });
}

template <class Builder, class T, class... Fields>
bool render_fields(Builder builder, const T& value, boost::mp11::mp_list<Fields...>) {
  (render_field(builder, Fields::name, value.*Fields::pointer), ...);
  return builder.finish();
}

template <class T>
bool render_record(DebugWriter& writer, const T& value) {
  if constexpr (reflect::record_form<T>() == reflect::RecordForm::Named) {
    return render_fields(writer.record(reflect::record_name<T>()), value, reflect::Fields<T>{});
  } else {
    return render_fields(writer.tuple(reflect::record_name<T>()), value, reflect::Fields<T>{});
  }
}

template <class T>
bool render_tuple(DebugWriter& writer, const T& value) {
  TupleBuilder builder = writer.tuple("");
  std::apply(
      [&](const auto&... parts) { (builder.value([&](DebugWriter& w) { return render_debug(w, parts); }), ...); },
      value);
  return builder.finish();
}

}  // namespace debug_detail

template <class T>
bool render_debug(DebugWriter& writer, const T& value) {
  if constexpr (debug_detail::HasDebugHook<T>) {
    return debug_fmt(writer, debug_detail::Exactly<T>{value});
  } else {
    return render_by_rules(writer, value);
  }
}

template <class T>
bool render_by_rules(DebugWriter& writer, const T& value) {
  using namespace debug_detail;
  if constexpr (std::same_as<T, bool>) {
    return writer.write(value ? "true" : "false");
  } else if constexpr (CharLike<T>) {
    return write_quoted_char(writer, static_cast<char32_t>(value));
  } else if constexpr (NumericInteger<T>) {
    return render_integer(writer, value);
  } else if constexpr (TextFloat<T>) {
    return render_float(writer, value);
  } else if constexpr (TextLike<T>) {
    return write_quoted_text(writer, std::string_view(value));
  } else if constexpr (std::same_as<T, std::monostate>) {
    return writer.write("()");
  } else if constexpr (is_specialization<T, std::optional>) {
    if (!value) return writer.write("None");
    return writer.tuple("Some").value([&](DebugWriter& w) { return render_debug(w, *value); }).finish();
  } else if constexpr (PointerLike<T>) {
    return value ? render_debug(writer, *value) : writer.write("null");
  } else if constexpr (is_specialization<T, std::reference_wrapper>) {
    return render_debug(writer, value.get());
  } else if constexpr (is_specialization<T, Range>) {
    return render_debug(writer, value.start) && writer.write("..") && render_debug(writer, value.end);
  } else if constexpr (reflect::Record<T>) {
    return render_record(writer, value);
  } else if constexpr (reflect::Enum<T>) {
    const std::string_view name = reflect::enumerator_name(value);
    if (!name.empty()) return writer.write(name);
    return render_integer(writer, static_cast<std::underlying_type_t<T>>(value));
  } else if constexpr (reflect::VariantLike<T>) {
    return std::visit([&](const auto& alternative) { return render_debug(writer, alternative); },
                      reflect::as_variant(value));
  } else if constexpr (KindPayloadLike<T>) {
    return value.visit([&](const auto& payload) { return render_debug(writer, payload); });
  } else if constexpr (MapLike<T>) {
    CollectionBuilder builder = writer.map();
    for (const auto& [key, mapped] : value) {
      builder.entry([&](DebugWriter& w) { return render_debug(w, key); },
                    [&](DebugWriter& w) { return render_debug(w, mapped); });
    }
    return builder.finish();
  } else if constexpr (SetLike<T> || std::ranges::input_range<T>) {
    CollectionBuilder builder = SetLike<T> ? writer.set() : writer.list();
    for (const auto& element : value) {
      builder.entry([&](DebugWriter& w) { return render_debug(w, element); });
    }
    return builder.finish();
  } else if constexpr (TupleLike<T>) {
    return render_tuple(writer, value);
  } else {
    static_assert(sizeof(T) == 0, "no diagnostic rendering for this type");
  }
}

// The rendering of a value as a text.
template <class T>
std::string debug_string(const T& value, const DebugSpec& spec = {}) {
  std::string out;
  StringSink sink(out);
  DebugWriter writer(sink, spec);
  render_debug(writer, value);
  return out;
}

template <class T>
std::string pretty_debug_string(const T& value) {
  DebugSpec spec;
  spec.pretty = true;
  return debug_string(value, spec);
}

// Wraps any value for rendering through fmt: fmt::format("{:?}", base::dbg(list)).
template <class T>
struct DebugView {
  const T& value;
};

template <class T>
DebugView<T> dbg(const T& value) {
  return DebugView<T>{value};
}

namespace debug_detail {

// "this type has no display text; render it with {:?}", as a Panic.
[[noreturn]] void panic_no_display_text();

// Reads "[[fill]align][+][#][0][width][.precision][x|X]?", or an empty spec for the display
// text where the type has one. An empty spec on a type without a display text stops: where fmt
// parses the specs of a literal format string at compile time (fmt 10 on, also empty ones)
// the compilation, else the formatting with a Panic.
template <bool kHasDisplay>
struct SpecParser {
  DebugSpec spec;
  bool debug = false;

  template <class ParseContext>
  constexpr auto parse(ParseContext& ctx) {
    auto it = ctx.begin();
    const auto end = ctx.end();
    const auto is_align = [](char c) { return c == '<' || c == '>' || c == '^'; };
    if (it != end && *it != '}') {
      const auto lead = static_cast<unsigned char>(*it);
      const int fill_size = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
      if (end - it > fill_size && is_align(it[fill_size])) {
        for (int i = 0; i < fill_size; ++i) spec.fill[i] = it[i];
        spec.fill_size = static_cast<uint8_t>(fill_size);
        it += fill_size;
        spec.align = *it++;
      } else if (is_align(*it)) {
        spec.align = *it++;
      }
    }
    if (it != end && *it == '+') spec.plus = (++it, true);
    if (it != end && *it == '#') spec.pretty = (++it, true);
    if (it != end && *it == '0') spec.zero_pad = (++it, true);
    while (it != end && *it >= '0' && *it <= '9') spec.width = spec.width * 10 + (*it++ - '0');
    if (it != end && *it == '.') {
      ++it;
      spec.precision = 0;
      while (it != end && *it >= '0' && *it <= '9') spec.precision = spec.precision * 10 + (*it++ - '0');
    }
    if (it != end && (*it == 'x' || *it == 'X')) spec.hex = *it++ == 'x' ? HexCase::Lower : HexCase::Upper;
    if (it != end && *it == '?') debug = (++it, true);
    if (it != end && *it != '}') throw fmt::format_error("invalid format spec for a rendering");
    if (!debug && !kHasDisplay) panic_no_display_text();
    return it;
  }
};

// Renders into fmt's output; fmt's buffers never refuse a write.
class AppenderSink final : public DebugSink {
 public:
  explicit AppenderSink(fmt::appender out) : out_(out) {}
  bool write(std::string_view text) override {
    out_ = std::copy(text.begin(), text.end(), out_);
    return true;
  }
  fmt::appender out() const { return out_; }

 private:
  fmt::appender out_;
};

template <class T>
fmt::appender format_rendering(fmt::appender out, const T& value, const DebugSpec& spec) {
  AppenderSink sink(out);
  DebugWriter writer(sink, spec);
  render_debug(writer, value);
  return sink.out();
}

}  // namespace debug_detail

}  // namespace base

// A described type that is also a range (a list of device commands, say) is formatted by its
// rendering, never by fmt's range formatter: where fmt/ranges.h is seen too, both would match.
template <base::Reflected T, class Char>
struct fmt::is_range<T, Char> : std::false_type {};

template <base::Reflected T>
struct fmt::formatter<T> : base::debug_detail::SpecParser<base::HasDisplay<T>> {
  auto format(const T& value, format_context& ctx) const {
    if constexpr (base::HasDisplay<T>) {
      if (!this->debug) return format_display(ctx.out(), value);
    }
    return base::debug_detail::format_rendering(ctx.out(), value, this->spec);
  }
};

template <class T>
struct fmt::formatter<base::DebugView<T>> : base::debug_detail::SpecParser<true> {
  auto format(const base::DebugView<T>& view, format_context& ctx) const {
    return base::debug_detail::format_rendering(ctx.out(), view.value, spec);
  }
};

namespace base {

// The unwrap stop that base/result.h declares.
template <class E>
[[noreturn]] void panic_unwrap_err_of(const E& error) {
  panic_unwrap_err(debug_string(error));
}

}  // namespace base
