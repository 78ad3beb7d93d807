// Stored tensor records and shape kinds at the edges of their value kinds: the bytes of a
// buffer, the memory kinds, the source names and the record object a shape kind must hold.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <string_view>

#include "base/testing/read_json_text.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir-common/tensor/tensor_like.h"

namespace npu_ir_common {
namespace {

// The outcome of reading: the buffer's bytes and memory kind, or the error text.
std::string read_tensor(std::string_view buffer, std::string_view buffer_type = R"("Dram")",
                        std::string_view source = R"("Unknown")") {
  const auto tensor = base::testing::read_json_text<TensorLike>(fmt::format(
      R"({{"shape": {{"UnlabeledShape": {{"inner": {{"sizes": [2]}}}}}}, "element_type": "RawUint8",
          "buffer": {}, "name": "", "source": {}, "buffer_type": {}}})",
      buffer, source, buffer_type));
  if (!tensor) return "error: " + base::json::to_string(tensor.error());
  const auto bytes = tensor->buffer.as_slice();
  return fmt::format("[{}] {:?}", fmt::join(bytes, ", "), tensor->buffer_type);
}

TEST(StoredTensorRecord, ValueKindsOfItsKeys) {
  const struct {
    std::string outcome;
    std::string_view expected;
  } cases[] = {
      {read_tensor("[0, 255]"), "[0, 255] Dram"},
      {read_tensor("[256]"), "error: field errors (buffer: value is out of bounds)"},
      {read_tensor("[1.5]"), "error: field errors (buffer: conversion not supported)"},
      {read_tensor("[-1]"), "error: field errors (buffer: value is out of bounds)"},
      {read_tensor(R"(["1"])"), "error: field errors (buffer: invalid value (unsigned integer expected))"},
      {read_tensor("[]", R"("VAcc")"), "[] VAcc"},
      {read_tensor("[]", R"({"Sram": 1})"), "[] Sram"},
      {read_tensor("[]", R"("Vacc")"), "error: field errors (buffer_type: unknown enum variant)"},
      {read_tensor("[]", R"("Dram")", R"({"Some": {"tensor_uids": [{"Onnx": {"name": 5}}]}})"),
       "error: field errors (source: field errors (tensor_uids: field errors (name: invalid value (string "
       "expected))))"},
      // Every bad key is reported.
      {read_tensor("7", R"("Vacc")", R"("Some")"),
       "error: field errors (buffer: invalid value (array expected), source: missing enum variant content, "
       "buffer_type: unknown enum variant)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.outcome, c.expected);
}

TEST(StoredShapeRecord, KindsHoldTheirRecordObject) {
  const struct {
    std::string_view json;
    std::string_view outcome;
  } cases[] = {
      {R"({"TaggedShape": {"inner": {"inner": []}}})", "TaggedShape { inner: [] }"},
      {R"({"TaggedShape": {"inner": []}})", "error: field errors (inner: invalid value (object expected))"},
      {R"("TaggedShape")", "error: missing enum variant content"},
      {R"({"WrappedScalarShape": null})", "WrappedScalarShape"},
  };
  for (const auto& c : cases) {
    const auto shape = base::testing::read_json_text<Shape>(c.json);
    EXPECT_EQ(shape ? fmt::format("{:?}", *shape) : "error: " + base::json::to_string(shape.error()), c.outcome)
        << c.json;
  }
}

}  // namespace
}  // namespace npu_ir_common
