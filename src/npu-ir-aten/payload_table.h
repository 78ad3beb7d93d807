// The machinery that turns a table of operator kinds into their enumeration and payload
// records, so that each operator set is listed once (aten_op_table.h, primitive_op_table.h).
// A table is a macro TABLE(X) holding one row X(Kind, ...) per kind in kind order; among the
// row's arguments are its fields, (name, Type) pairs in declaration order:
//
//   #define MY_OPS(X) X(Relu) X(Gelu, (approximate, Text)) X(Cat, (tensors, List<Tensor>), (dim, Int))
//
//   NPU_IR_ATEN_KIND_ENUM(MyKind, MY_OPS, 3)                       enum MyKind: Relu, Gelu, Cat
//   MY_OPS(NPU_IR_ATEN_PAYLOAD_RECORD)                             struct Gelu { Text approximate{}; .. };
//                                                                  VL_RECORD(Gelu, "Gelu", approximate)
//
// A kind's payload record is named like the kind and holds its fields; a kind without fields
// has an empty one. NPU_IR_ATEN_DROP_FIRST turns the rows into other comma-separated lists:
// rows that expand to ", item" give "item, item, ..".
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "base/pp_loop.h"
#include "base/reflect.h"

#define NPU_IR_ATEN_DROP_FIRST_(first, ...) __VA_ARGS__
#define NPU_IR_ATEN_DROP_FIRST(...) NPU_IR_ATEN_DROP_FIRST_(__VA_ARGS__)

#define NPU_IR_ATEN_KIND_(Kind, ...) , Kind
#define NPU_IR_ATEN_KINDS(TABLE) NPU_IR_ATEN_DROP_FIRST(TABLE(NPU_IR_ATEN_KIND_))

#define NPU_IR_ATEN_FIELD_DECLARATION_I_(name, ...) __VA_ARGS__ name{};
#define NPU_IR_ATEN_FIELD_DECLARATION_(d, field) NPU_IR_ATEN_FIELD_DECLARATION_I_ field
#define NPU_IR_ATEN_FIELD_NAME_I_(name, ...) name
#define NPU_IR_ATEN_FIELD_NAME_(d, field) NPU_IR_ATEN_FIELD_NAME_I_ field

// The kinds of a table as the enumeration `Enum` (uint8_t, in table order), checked to number
// `count`, so that a row added or lost is noticed where the table is declared.
#define NPU_IR_ATEN_KIND_ENUM(Enum, TABLE, count)        \
  VL_ENUM_CLASS(Enum, uint8_t, NPU_IR_ATEN_KINDS(TABLE)) \
  static_assert(k##Enum##Count == (count));

// For a table whose rows are X(Kind, printed form, fields...): the enumeration as above, and
// `k<Enum>s`, each kind with its printed form ("{field}" standing for the field's text) as an
// `<Enum>Info` record, in kind order.
#define NPU_IR_ATEN_FORM_ROW_(Kind, form, ...) {Kind, form},
#define NPU_IR_ATEN_KIND_ENUM_WITH_FORMS(Enum, TABLE, count)                       \
  NPU_IR_ATEN_KIND_ENUM(Enum, TABLE, count)                                        \
  struct Enum##Info {                                                              \
    Enum kind;                                                                     \
    std::string_view printed_form;                                                 \
  };                                                                               \
  inline constexpr std::array<Enum##Info, k##Enum##Count> k##Enum##s = [] {        \
    using enum Enum;                                                               \
    return std::array<Enum##Info, k##Enum##Count>{{TABLE(NPU_IR_ATEN_FORM_ROW_)}}; \
  }();                                                                             \
  static_assert(base::reflect::in_kind_order<Enum>(k##Enum##s));

// The payload types of a table's rows as a list for base::KindPayload, X(Kind, ...) expanding
// to ", namespace::Kind".
#define NPU_IR_ATEN_PAYLOAD_LIST(TABLE, X) NPU_IR_ATEN_DROP_FIRST(TABLE(X))

// The payload record of a row X(Kind, fields...). Its equality is declared here and defined
// once, in the .cpp of its table, by NPU_IR_ATEN_PAYLOAD_EQUALITY (a row X(Kind, ...) of any
// table): field by field, floats by their bits (base/field_equality.h).
#define NPU_IR_ATEN_PAYLOAD_RECORD(Kind, ...)                     \
  struct Kind {                                                   \
    VL_PP_FOR_EACH(NPU_IR_ATEN_FIELD_DECLARATION_, , __VA_ARGS__) \
    friend bool operator==(const Kind&, const Kind&);             \
  };                                                              \
  VL_RECORD(Kind, #Kind __VA_OPT__(, VL_PP_FOR_EACH_SEP(NPU_IR_ATEN_FIELD_NAME_, VL_PP_COMMA, , __VA_ARGS__)))
#define NPU_IR_ATEN_PAYLOAD_EQUALITY(Kind, ...) VL_FIELDS_EQUALITY(Kind)
