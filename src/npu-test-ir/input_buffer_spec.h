// How one benchmark input buffer is made: ten kinds, Random by default.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <variant>

#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir/loader/readable_buffer.h"

namespace npu_test_ir::input_spec {

// Random values by element type (random_buffer.h).
struct Random {};
// Refused: the kind is deprecated.
struct RandomWithDummy {};
// The element type's fixed counting pattern.
struct Sequential {};
// That buffer, shared and unchanged.
struct GivenBuffer {
  npu_ir_common::IrBuffer buffer;
};
// An encoded image, decoded, resized to the tensor's width and height and made 8-bit RGB.
struct Image {
  npu_ir_common::IrBuffer encoded;
};
// Zero bytes of the tensor's size.
struct Zeros {};
// Random 0/1 values (mask_values.h).
struct RandomMask {
  std::optional<uint64_t> chunk_size;
  bool independent = false;
};
// What the callable returns for the element type and count.
struct Custom {
  using Make = std::function<npu_ir_common::IrBuffer(const npu_ir_common::ElementType&, uint64_t)>;
  std::shared_ptr<const Make> make;
};
// Uniform values from [low, high), or [low, high] when inclusive.
struct Uniform {
  double low = 0;
  double high = 1;
  bool inclusive = false;
};
// The readable buffer's content.
struct Readable {
  npu_ir::ReadableBuffer readable;
};

}  // namespace npu_test_ir::input_spec

namespace npu_test_ir {

using InputBufferSpec =
    std::variant<input_spec::Random, input_spec::RandomWithDummy, input_spec::Sequential, input_spec::GivenBuffer,
                 input_spec::Image, input_spec::Zeros, input_spec::RandomMask, input_spec::Custom, input_spec::Uniform,
                 input_spec::Readable>;

}  // namespace npu_test_ir
