#include "npu-ir-aten/primitive_op.h"

#include <fmt/format.h>

#include <boost/mp11/list.hpp>

#include <cstddef>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

#include "base/debug.h"
#include "base/out_of_line_define.h"
#include "npu-ir-aten/internal/operator_text.h"

namespace npu_ir_aten {

namespace {

// The "{field}" names of a printed form, each a field of Payload, and nothing else in braces.
template <class Payload>
constexpr bool form_names_fields(std::string_view form) {
  for (std::size_t open = form.find_first_of("{}"); open != std::string_view::npos; open = form.find_first_of("{}")) {
    const std::size_t close = form.find_first_of("{}", open + 1);
    if (form[open] != '{' || close == std::string_view::npos || form[close] != '}') return false;
    const std::string_view name = form.substr(open + 1, close - open - 1);
    bool found = false;
    for (const char* field : base::reflect::field_names<Payload>()) found = found || name == field;
    if (!found) return false;
    form.remove_prefix(close + 1);
  }
  return true;
}

static_assert(
    []<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
      std::size_t kind = 0;
      return (form_names_fields<Payloads>(kPrimitiveOperatorKinds[kind++].printed_form) && ...);
    }(std::type_identity<PrimitiveOperator::PayloadList>{}),
    "a printed form names a field its kind does not have");

// A field's display text where its type has one, else its rendering.
template <class Field>
bool write_field_text(base::DebugWriter& writer, const Field& field) {
  if constexpr (base::HasDisplay<Field>) {
    fmt::memory_buffer text;
    format_display(fmt::appender(text), field);
    return writer.write(std::string_view(text.data(), text.size()));
  } else {
    return base::render_debug(writer, field);
  }
}

// The text of the field `name` (one of Fields, checked above).
template <class Payload, class... Fields>
bool write_named_field(base::DebugWriter& writer, [[maybe_unused]] std::string_view name, const Payload& payload,
                       boost::mp11::mp_list<Fields...>) {
  bool ok = true;
  (void)((name == Fields::name ? (ok = write_field_text(writer, payload.*Fields::pointer), true) : false) || ...);
  return ok;
}

template <class Payload>
bool write_printed_form(base::DebugWriter& writer, std::string_view form, const Payload& payload) {
  for (std::size_t open = form.find('{'); open != std::string_view::npos; open = form.find('{')) {
    const std::size_t close = form.find('}', open);
    const std::string_view name = form.substr(open + 1, close - open - 1);
    if (!writer.write(form.substr(0, open)) ||
        !write_named_field(writer, name, payload, base::reflect::Fields<Payload>{})) {
      return false;
    }
    form.remove_prefix(close + 1);
  }
  return writer.write(form);
}

}  // namespace

fmt::appender format_display(fmt::appender out, ReduceOpKind kind) {
  const std::string_view name = base::reflect::enumerator_name(kind);
  return std::copy(name.begin(), name.end(), out);
}

fmt::appender format_display(fmt::appender out, const PadFill& pad) {
  return std::visit(
      [&]<class Alternative>(const Alternative& alternative) {
        if constexpr (std::same_as<Alternative, npu_ir_common::PadCustom>) {
          return fmt::format_to(out, "Custom({:#x})", alternative.bits);
        } else {
          return fmt::format_to(out, "{}", base::reflect::record_name<Alternative>());
        }
      },
      static_cast<const npu_ir_common::PadValue::variant&>(pad));
}

bool debug_fmt(base::DebugWriter& writer, const PadFill& pad) { return write_field_text(writer, pad); }

// The reader is defined in primitive_op_read.cpp.
bool operator==(const PrimitiveOperator& a, const PrimitiveOperator& b) {
  return base::out_of_line_detail::equal_by_rules(a, b);
}

bool debug_fmt(base::DebugWriter& writer, const PrimitiveOperator& op) { return base::render_by_rules(writer, op); }

fmt::appender format_display(fmt::appender out, const PrimitiveOperator& op) {
  const std::string_view form = kPrimitiveOperatorKinds[op.index()].printed_form;
  return internal::write_text(out, [&](base::DebugWriter& writer) {
    return op.visit([&](const auto& payload) { return write_printed_form(writer, form, payload); });
  });
}

}  // namespace npu_ir_aten
