#include "npu-ir/graph/buffer_attachment.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "file_bytes.h"
#include "npu-ir/loader/envelope.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLikeMap;

using testing::FileBytes;

// Tensor 1 is plain bytes; tensor 2 is quantized per tensor but carries two parameters.
constexpr std::string_view kAttachedTensors = R"({"inner": {
    "1": {"shape": {"UnlabeledShape": {"inner": {"sizes": [2]}}}, "element_type": "RawInt8", "buffer": [],
          "name": "plain", "source": "Unknown", "buffer_type": "Dram"},
    "2": {"shape": {"UnlabeledShape": {"inner": {"sizes": [2]}}},
          "element_type": {"Int8": {"quantization_info": {"quantization_parameters": [{"min": -1.0, "max": 1.0},
                                                                                     {"min": -2.0, "max": 2.0}],
                                                          "axes": []}}},
          "buffer": [], "name": "two", "source": "Unknown", "buffer_type": "Dram"}}})";

// A file whose document is the tensor map above and whose table holds `table`.
struct LoadedFile {
  Envelope envelope;
  TensorLikeMap tensors;
};

LoadedFile load_with_table(const FileBytes& table) {
  FileBytes file;
  file.document(kAttachedTensors);
  file.bytes.insert(file.bytes.end(), table.bytes.begin(), table.bytes.end());
  Envelope envelope = decode_envelope(file.file()).value();
  TensorLikeMap tensors = TensorLikeMap::deserialize(envelope.document.root()).value();
  return {std::move(envelope), std::move(tensors)};
}

std::string attach_outcome(const base::Result<void, base::Report>& result) {
  return result ? std::string("ok") : result.error().message();
}

TEST(BufferAttachment, TheTablesBuffersBecomeTheTensorsWithoutACopy) {
  LoadedFile loaded = load_with_table(FileBytes{}.integer(1).buffer(1, "ab").integer(0));
  const uint8_t* window = loaded.envelope.buffer_map.buffers.at(TensorIndex{1}).as_slice().data();
  ASSERT_EQ(attach_outcome(attach_tensor_buffers(loaded.tensors, std::move(loaded.envelope.buffer_map.buffers))), "ok");
  const IrBuffer& attached = loaded.tensors.index(TensorIndex{1}).buffer;
  EXPECT_EQ(attached.as_slice().data(), window);
  EXPECT_EQ(attached.as_slice().size(), 2U);
  EXPECT_TRUE(loaded.tensors.index(TensorIndex{2}).buffer.is_empty());
}

TEST(BufferAttachment, TablesThatDoNotFitTheTensorsFail) {
  LoadedFile empty_table = load_with_table(FileBytes{}.empty_map());
  EXPECT_EQ(attach_outcome(attach_tensor_buffers(empty_table.tensors, {})), "ok");
  EXPECT_EQ(empty_table.tensors.size(), 2U);
  EXPECT_TRUE(empty_table.tensors.index(TensorIndex{1}).buffer.is_empty());
  TensorLikeMap none;
  EXPECT_EQ(attach_outcome(attach_tensor_buffers(none, {})), "ok");
  EXPECT_TRUE(none.empty());

  LoadedFile unknown = load_with_table(FileBytes{}.integer(1).buffer(9, "x").integer(0));
  EXPECT_EQ(attach_outcome(attach_tensor_buffers(none, std::move(unknown.envelope.buffer_map.buffers))),
            "no tensor exists for 9");
  EXPECT_TRUE(none.empty());

  LoadedFile quantized = load_with_table(FileBytes{}.integer(1).buffer(2, "xy").integer(0));
  EXPECT_EQ(attach_outcome(attach_tensor_buffers(quantized.tensors, std::move(quantized.envelope.buffer_map.buffers))),
            fmt::format("per-tensor quantization({}) should have a single parameter",
                        quantized.tensors.index(TensorIndex{2}).element_type));
}

}  // namespace
}  // namespace npu_ir
