/*
 * Reads scalar arguments from their stored JSON and writes them as text such as Int(3). Reading
 * picks one of four stored kinds by key, then calls the reader at the same position in a parallel
 * table; the two float kinds both end as ScalarFloat. Display and debug output share one text
 * builder, so they cannot drift apart.
 */
#include "npu-ir-aten/scalar_value.h"

#include <array>
#include <bit>
#include <string>

#include "base/debug.h"
#include "base/field_equality.h"
#include "base/float_text.h"
#include "base/json_read.h"
#include "npu-ir-aten/serializable_float.h"

namespace npu_ir_aten {

VL_FIELDS_EQUALITY(ScalarFloat)

namespace {

// The content of every stored scalar: a record whose one key "value" holds the number.
template <class T>
struct ValueContent {
  T value{};
  VL_RECORD_IN_CLASS(ValueContent, "ValueContent", value)
};

// The 64-bit float of a "SerializableFloat" scalar, read from its text.
struct SerializableFloat {
  double value = 0.0;
};

base::Result<SerializableFloat, base::json::ReadError> read_json(const base::json::Value& value,
                                                                 base::json::Tag<SerializableFloat>) {
  // The parsed integer is a bit pattern, not a number to convert: 0x3FF0000000000000 becomes 1.0
  // through bit_cast, where a numeric conversion would give about 4.6e18.
  return SerializableFloat{std::bit_cast<double>(VL_TRY(read_serializable_float(value, FloatWidth::F64)))};
}

template <class Content>
base::Result<ScalarValue, base::json::ReadError> read_content(const base::json::Value& content) {
  // Reading through the record puts a failure under the key "value" instead of on the scalar as a
  // whole.
  auto read = base::json::read<ValueContent<Content>>(content);
  if (!read) return base::unexpected(std::move(read).error());
  if constexpr (std::same_as<Content, int64_t>) {
    return ScalarValue(ScalarInt{read->value});
  } else if constexpr (std::same_as<Content, bool>) {
    return ScalarValue(ScalarBool{read->value});
  } else if constexpr (std::same_as<Content, SerializableFloat>) {
    // The first value is the record's field, the second the double inside the SerializableFloat.
    return ScalarValue(ScalarFloat{read->value.value});
  } else {
    return ScalarValue(ScalarFloat{read->value});
  }
}

std::string scalar_text(const ScalarValue& scalar) {
  return std::visit(
      [](const auto& alternative) {
        using A = std::remove_cvref_t<decltype(alternative)>;
        std::string text(base::reflect::record_name<A>());
        text += '(';
        if constexpr (std::same_as<A, ScalarFloat>) {
          base::append_float_display(text, alternative.value);
        } else if constexpr (std::same_as<A, ScalarBool>) {
          text += alternative.value ? "true" : "false";
        } else {
          text += std::to_string(alternative.value);
        }
        text += ')';
        return text;
      },
      static_cast<const ScalarValue::variant&>(scalar));
}

}  // namespace

base::Result<ScalarValue, base::json::ReadError> read_json(const base::json::Value& value,
                                                           base::json::Tag<ScalarValue>) {
  static constexpr std::array<base::json::VariantName, 4> kStoredKinds{{
      {"Int", true},
      {"Float", true},
      {"Bool", true},
      {"SerializableFloat", true},
  }};
  // Entries must stay in the order of kStoredKinds, since choice.index selects from both: index 3
  // is "SerializableFloat" in each.
  static constexpr std::array kReaders{&read_content<int64_t>, &read_content<double>, &read_content<bool>,
                                       &read_content<SerializableFloat>};
  const base::json::VariantChoice choice = VL_TRY(base::json::choose_variant(value, kStoredKinds));
  return kReaders[choice.index](*choice.content);
}

fmt::appender format_display(fmt::appender out, const ScalarValue& scalar) {
  const std::string text = scalar_text(scalar);
  return std::copy(text.begin(), text.end(), out);
}

bool ScalarValue::write_debug(base::DebugWriter& writer) const {
  const ScalarValue& scalar = *this;
  // The scalar goes out as one finished text, so a multi-line rendering keeps Int(0) on a single
  // line.
  return writer.write(scalar_text(scalar));
}

}  // namespace npu_ir_aten
