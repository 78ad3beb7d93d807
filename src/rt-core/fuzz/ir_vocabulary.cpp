/*
 * Builds the tables of replacement values that a mutation draws from. The names of element kinds
 * and primitive operators come from the IR's own enumerator and operator tables, so a kind added
 * there appears here too. A macro expansion turns each operator row into text, from which one
 * stored JSON form is made. Learning then adds the strings of whole documents to the word list.
 */
#include "rt-core/fuzz/ir_vocabulary.h"

#include <boost/json/object.hpp>

#include <algorithm>
#include <string_view>

#include "base/pp_loop.h"
#include "npu-ir-aten/primitive_op_table.h"
#include "npu-ir-common/element/element_kind.h"

namespace rt_core::fuzz {

namespace {

// Both views point at string literals made by the macros below, so they stay valid after the rows
// are destroyed.
struct StoredField {
  std::string_view name;
  std::string_view type;
};

struct StoredPrimitive {
  std::string_view kind;
  std::vector<StoredField> fields;
};

// Each field arrives as a parenthesised pair, which becomes the argument list of this macro once
// its name is put before it. The variadic tail keeps a type that contains commas in one string.
#define VL_FUZZ_FIELD_I_(name, ...) StoredField{#name, #__VA_ARGS__},
#define VL_FUZZ_FIELD_(d, field) VL_FUZZ_FIELD_I_ field
#define VL_FUZZ_PRIMITIVE_(Kind, form, ...) StoredPrimitive{#Kind, {VL_PP_FOR_EACH(VL_FUZZ_FIELD_, , __VA_ARGS__)}},

// The primitive operators' rows: kind names with their fields' names and types.
std::vector<StoredPrimitive> stored_primitives() { return {NPU_IR_ATEN_PRIMITIVE_OPS(VL_FUZZ_PRIMITIVE_)}; }

#undef VL_FUZZ_PRIMITIVE_
#undef VL_FUZZ_FIELD_
#undef VL_FUZZ_FIELD_I_

// A plain value of a field's type: indices and integers 0, lists of one, options absent, the
// first reduction; the other types (symbolic sizes, pad values, sparsity) 0, which a reader
// may refuse.
boost::json::value plain_field(std::string_view type) {
  // The type is matched as the text written in the table, so an alias of an optional or a list
  // falls through to 0.
  if (type.starts_with("Opt<")) return nullptr;
  if (type.starts_with("List<")) return boost::json::array{0};
  if (type == "ReduceOpKind") return "Add";
  return 0;
}

// An operator K without fields gives the string "K"; one with a single List<...> field f gives
// {"K": {"f": [0]}}.
boost::json::value stored_form(const StoredPrimitive& primitive) {
  if (primitive.fields.empty()) return boost::json::string(primitive.kind);
  boost::json::object fields;
  for (const StoredField& field : primitive.fields) fields[field.name] = plain_field(field.type);
  boost::json::object kind;
  kind[primitive.kind] = std::move(fields);
  return kind;
}

void add_word(std::vector<std::string>& words, std::string_view word) {
  if (std::find(words.begin(), words.end(), word) == words.end()) words.emplace_back(word);
}

}  // namespace

IrVocabulary IrVocabulary::of_the_ir() {
  IrVocabulary vocabulary;
  for (const auto& kind : base::reflect::kEnumerators<npu_ir_common::ElementKind>) {
    vocabulary.element_kinds.emplace_back(kind.name);
  }
  // Both vectors grow together, so the same index names an operator and holds its stored form.
  for (const StoredPrimitive& primitive : stored_primitives()) {
    vocabulary.primitive_kinds.emplace_back(primitive.kind);
    vocabulary.primitive_operators.push_back(stored_form(primitive));
  }
  return vocabulary;
}

void IrVocabulary::learn(const boost::json::value& document) {
  // An explicit stack replaces recursion, so a deeply nested document cannot exhaust the call
  // stack. The last element is visited first: {"a": ["x", "y"]} adds a, y, x. Numbers, booleans
  // and nulls add nothing.
  std::vector<const boost::json::value*> pending{&document};
  while (!pending.empty()) {
    const boost::json::value* value = pending.back();
    pending.pop_back();
    if (const boost::json::string* text = value->if_string()) {
      add_word(words, *text);
    } else if (const boost::json::array* array = value->if_array()) {
      for (const boost::json::value& element : *array) pending.push_back(&element);
    } else if (const boost::json::object* object = value->if_object()) {
      for (const boost::json::key_value_pair& member : *object) {
        add_word(words, member.key());
        pending.push_back(&member.value());
      }
    }
  }
}

}  // namespace rt_core::fuzz
