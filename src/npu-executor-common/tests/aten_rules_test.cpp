// Every kind of the rule table, with its fields' default values, on 2 x 2 Float32 tensors: the 15
// without a rule stop; every other kind reaches its libtorch operator by name with every field as
// one of the operator's arguments, so that libtorch computes it or refuses the values.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/debug.h"
#include "base/pp_loop.h"
#include "base/testing/panic_message.h"
#include "executor_test_support.h"
#include "npu-executor-common/aten/aten_calculate.h"
#include "npu-executor-common/aten/internal/aten_rules.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir_aten::AtenOp;

// A field's value in the stored form, by its kind: zeros, empty lists and absent options.
template <class T>
constexpr std::string_view kStoredDefault = "0";
template <>
constexpr std::string_view kStoredDefault<double> = "0.0";
template <>
constexpr std::string_view kStoredDefault<bool> = "false";
template <>
constexpr std::string_view kStoredDefault<std::string> = "\"\"";
template <class T>
constexpr std::string_view kStoredDefault<std::vector<T>> = "[]";
template <class T>
constexpr std::string_view kStoredDefault<std::optional<T>> = "null";
template <>
constexpr std::string_view kStoredDefault<npu_ir_aten::ScalarValue> = R"({"Int": {"value": 0}})";
template <>
constexpr std::string_view kStoredDefault<npu_ir_aten::TensorOptions> = R"({"kind": "Float", "device": "Cpu"})";
template <>
constexpr std::string_view kStoredDefault<npu_ir_common::SymExpr> = R"({"Const": 1})";

// The kind with every field at its default, read from its stored form (one reading for all
// kinds, rather than a constructor per payload).
AtenOp with_defaults(std::string_view kind, const std::vector<std::string>& fields) {
  const std::string json = fmt::format(R"({{"{}": {{{}}}}})", kind, fmt::join(fields, ", "));
  auto read = base::testing::read_json_text<AtenOp>(json);
  if (!read) ADD_FAILURE() << json << ": " << base::json::to_string(read.error());
  return read ? std::move(*read) : AtenOp();
}

namespace stored_kinds {
using namespace npu_ir_aten::arg;
#define VL_AUDIT_FIELD_I_(name, ...) fmt::format(R"("{}": {})", #name, kStoredDefault<__VA_ARGS__>),
#define VL_AUDIT_FIELD_(d, field) VL_AUDIT_FIELD_I_ field
#define VL_AUDIT_KIND_(Kind, ...) with_defaults(#Kind, {VL_PP_FOR_EACH(VL_AUDIT_FIELD_, , __VA_ARGS__)}),
std::vector<AtenOp> every_kind() { return {NPU_IR_ATEN_OPS(VL_AUDIT_KIND_)}; }
#undef VL_AUDIT_KIND_
#undef VL_AUDIT_FIELD_
#undef VL_AUDIT_FIELD_I_
}  // namespace stored_kinds

TEST(AtenRules, EveryKindReachesLibtorchOrStopsAsUnimplemented) {
  const std::vector<AtenOp> ops = stored_kinds::every_kind();
  ASSERT_EQ(ops.size(), npu_ir_aten::kAtenOpKindCount);
  const char* const kBindingFailures[] = {"Could not find schema", "has no argument", "no value for the argument",
                                          "takes fewer tensors", "is not a tensor"};
  size_t unimplemented = 0;
  for (const AtenOp& op : ops) {
    const AtenRule& rule = aten_rule(op.kind());
    TensorLikeMap map;
    std::vector<TensorIndex> inputs;
    std::vector<TensorIndex> outputs;
    for (uint64_t k = 0; k < rule.inputs; ++k) {
      inputs.push_back(TensorIndex{k});
      map.insert(inputs.back(), f32({2, 2}, {1, 2, 3, 4}));
    }
    const uint64_t output_count = rule.outputs == kSomeOutputs ? 1 : rule.outputs;
    for (uint64_t k = 0; k < output_count; ++k) {
      outputs.push_back(TensorIndex{10 + k});
      map.insert(outputs.back(), f32({2, 2}));
    }
    if (rule.rule == AtenRuleKind::Unimplemented) {
      ++unimplemented;
      EXPECT_EQ(base::testing::panic_message([&] { (void)calculate_aten_op(map, inputs, outputs, op); }),
                fmt::format("not implemented: unimplemented {:?}", base::dbg(op)));
      continue;
    }
    const auto computed = calculate_aten_op(map, inputs, outputs, op);
    const std::string outcome = computed ? "ok" : computed.error().message();
    for (const char* failure : kBindingFailures) {
      EXPECT_EQ(outcome.find(failure), std::string::npos) << fmt::format("{:?}: {}", base::dbg(op), outcome);
    }
  }
  EXPECT_EQ(unimplemented, 15U);
}

}  // namespace
}  // namespace npu_executor_common
