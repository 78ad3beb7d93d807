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
#include "npu-ir-aten/printed_form.h"

namespace npu_ir_aten {

namespace {

static_assert(printed_form::forms_name_fields<PrimitiveOperator::PayloadList>(kPrimitiveOperatorKinds),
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

}  // namespace

fmt::appender format_display(fmt::appender out, ReduceOpKind kind) {
  const std::string_view name = base::reflect::enumerator_name(kind);
  return std::copy(name.begin(), name.end(), out);
}

fmt::appender format_display(fmt::appender out, const PadFill& pad) {
  return format_display(out, static_cast<const npu_ir_common::PadValue&>(pad));
}

bool debug_fmt(base::DebugWriter& writer, const PadFill& pad) { return write_field_text(writer, pad); }

namespace primitive {
NPU_IR_ATEN_PRIMITIVE_OPS(NPU_IR_ATEN_PAYLOAD_EQUALITY)
}  // namespace primitive

// The reader is defined in primitive_op_read.cpp.
bool operator==(const PrimitiveOperator& a, const PrimitiveOperator& b) {
  return base::out_of_line_detail::equal_by_rules(a, b);
}

bool debug_fmt(base::DebugWriter& writer, const PrimitiveOperator& op) { return base::render_by_rules(writer, op); }

fmt::appender format_display(fmt::appender out, const PrimitiveOperator& op) {
  const std::string_view form = kPrimitiveOperatorKinds[op.index()].printed_form;
  return internal::write_text(out, [&](base::DebugWriter& writer) {
    return op.visit([&](const auto& payload) {
      return printed_form::write(
          writer, form, payload,
          [](base::DebugWriter& w, const auto& field, printed_form::FieldText) { return write_field_text(w, field); });
    });
  });
}

}  // namespace npu_ir_aten
