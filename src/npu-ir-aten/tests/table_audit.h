// The audit of an operator table: for every kind, a stored form built from its fields (a
// sample value per field kind), read back, and its rendering and printed form compared with
// the texts the samples give. The expectations are built per field type, so that the audit
// compiles in proportion to the number of kinds.
#pragma once

#include <gtest/gtest.h>

#include <boost/mp11/list.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/reflect.h"
#include "base/type_traits.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-aten/scalar_value.h"
#include "npu-ir-common/sym/sym_expr.h"
#include "npu-ir-common/tensor/tensor_index.h"
#include "read_cases.h"

namespace npu_ir_aten::testing {

// A value of a field kind: its stored form, its rendering and its display text.
struct Sample {
  std::string json;
  std::string rendering;
  std::string display;
};

template <class T>
Sample sample() {
  if constexpr (std::same_as<T, int64_t>) {
    return {"-3", "-3", "-3"};
  } else if constexpr (std::same_as<T, uint64_t>) {
    return {"3", "3", "3"};
  } else if constexpr (std::same_as<T, double>) {
    return {"0.25", "0.25", "0.25"};
  } else if constexpr (std::same_as<T, bool>) {
    return {"true", "true", "true"};
  } else if constexpr (std::same_as<T, std::string>) {
    return {R"("a\"b")", R"("a\"b")", R"("a\"b")"};
  } else if constexpr (std::same_as<T, npu_ir_common::TensorIndex>) {
    return {"7", "TensorIndex(7)", "TensorIndex(7)"};
  } else if constexpr (std::same_as<T, ScalarValue>) {
    return {R"({"Float": {"value": 2}})", "Float(2)", "Float(2)"};
  } else if constexpr (std::same_as<T, ScalarKind>) {
    return {R"("BFloat16")", "BFloat16", "BFloat16"};
  } else if constexpr (std::same_as<T, TensorOptions>) {
    const std::string text = "TensorOptions { kind: Half, device: Cuda(1) }";
    return {R"({"kind": "Half", "device": {"Cuda": 1}})", text, text};
  } else if constexpr (std::same_as<T, npu_ir_common::SymExpr>) {
    return {R"({"Var": "n"})", R"(Var("n"))", "n"};
  } else if constexpr (std::same_as<T, PadFill>) {
    return {R"({"Custom": 255})", "Custom(0xff)", "Custom(0xff)"};
  } else if constexpr (std::same_as<T, ReduceOpKind>) {
    return {R"("Max")", "Max", "Max"};
  } else if constexpr (std::same_as<T, npu_ir_common::sparse_axis::Sparsity>) {
    const std::string text =
        "Sparsity { dummy_index: -1, sparse_axis: 1, batch_axis: 0, total_batches: 4, "
        "sparse_ratio: SparseRatio { mean: 0.5, sigma: 0.0, sorted: true } }";
    return {R"({"dummy_index": -1, "sparse_axis": 1, "batch_axis": 0, "total_batches": 4,
                "sparse_ratio": {"mean": 0.5, "sigma": 0, "sorted": true}})",
            text, text};
  } else if constexpr (base::is_specialization<T, std::vector>) {
    const Sample item = sample<typename T::value_type>();
    const std::string text = "[" + item.rendering + ", " + item.rendering + "]";
    return {"[" + item.json + ", " + item.json + "]", text, text};
  } else if constexpr (base::is_specialization<T, std::optional>) {
    const Sample item = sample<typename T::value_type>();
    return {item.json, "Some(" + item.rendering + ")", "Some(" + item.rendering + ")"};
  } else {
    static_assert(sizeof(T) == 0, "a field kind without a sample");
  }
}

// A kind of the table with a sample of each of its fields, in declaration order.
struct KindSample {
  std::string name;
  std::vector<std::pair<std::string, Sample>> fields;
};

template <class Payload, class... Fields>
KindSample kind_sample(boost::mp11::mp_list<Fields...>) {
  return {std::string(base::reflect::record_name<Payload>()),
          {{Fields::name, sample<std::remove_cvref_t<decltype(std::declval<Payload&>().*Fields::pointer)>>()}...}};
}

// The kinds of an operator enumeration (a base::KindPayload) in kind order.
template <class Op>
std::vector<KindSample> kind_samples() {
  return []<class... Payloads>(std::type_identity<std::tuple<Payloads...>>) {
    return std::vector<KindSample>{kind_sample<Payloads>(base::reflect::Fields<Payloads>{})...};
  }(std::type_identity<typename Op::PayloadList>{});
}

// {"Name": {"field": sample, ..}}.
inline std::string stored_form(const KindSample& kind) {
  std::string json = "{\"" + kind.name + "\": {";
  std::string_view separator;
  for (const auto& [field, value] : kind.fields) {
    json.append(separator).append("\"" + field + "\": ").append(value.json);
    separator = ", ";
  }
  return json + "}}";
}

// Name { field: value, .. }, or the name alone.
inline std::string rendering(const KindSample& kind) {
  if (kind.fields.empty()) return kind.name;
  std::string text = kind.name + " { ";
  std::string_view separator;
  for (const auto& [field, value] : kind.fields) {
    text.append(separator).append(field + ": ").append(value.rendering);
    separator = ", ";
  }
  return text + " }";
}

// Reads every kind of Op in its stored forms (and the failures of a kind with fields: named by
// a text, its fields missing, its content no object), and compares its kind, its rendering,
// its copy and, through `check_printed`, its printed form.
template <class Op>
void audit_kinds(const std::function<void(const KindSample&, const std::string& printed)>& check_printed) {
  const std::vector<KindSample> kinds = kind_samples<Op>();
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    const KindSample& kind = kinds[i];
    SCOPED_TRACE(kind.name);
    EXPECT_EQ(base::reflect::kEnumerators<typename Op::Kind>[i].name, kind.name);
    const std::string quoted = "\"" + kind.name + "\"";
    const auto read = read_text<Op>(kind.fields.empty() ? quoted : stored_form(kind));
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(read->index(), i);
    EXPECT_EQ(fmt::format("{:?}", *read), rendering(kind));
    check_printed(kind, fmt::format("{}", *read));
    const Op copy = *read;
    EXPECT_EQ(copy, *read);
    if (kind.fields.empty()) {
      EXPECT_EQ(read_text<Op>("{" + quoted + ": [1]}").value(), *read);
      continue;
    }
    std::vector<re::FieldError> missing;
    for (const auto& field : kind.fields) missing.push_back({field.first, re::MissingMember{}});
    EXPECT_EQ(read_error<Op>("{" + quoted + ": {}}"), fields(std::move(missing)));
    EXPECT_EQ(read_error<Op>("{" + quoted + ": [1]}"), wrong_kind("object"));
    EXPECT_EQ(read_error<Op>(quoted), ReadError(re::MissingVariantContent{}));
  }
}

}  // namespace npu_ir_aten::testing
