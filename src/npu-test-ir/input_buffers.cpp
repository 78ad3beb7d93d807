/*
 * Makes the input buffers for an IR's graph. generate_input_buffers walks the inputs and calls
 * generate_input_buffer, which looks up the tensor and dispatches on the spec: ready content is
 * passed on, while generated kinds go through multi_part_shape, generated_values and
 * repeat_along_broadcast_axes. One random generator is shared by the whole walk and reaches the
 * Random inputs in graph order.
 */
#include "npu-test-ir/input_buffers.h"

#include <string>

#include "base/event.h"
#include "base/overloaded.h"
#include "npu-test-ir/broadcast_layout.h"
#include "npu-test-ir/image_input.h"
#include "npu-test-ir/mask_values.h"
#include "npu-test-ir/md5_digest.h"
#include "npu-test-ir/random_buffer.h"

namespace npu_test_ir {

namespace {

using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TensorLike;

// The values of the kinds that fill every logical element of the tensor.
base::Result<IrBuffer, base::Report> generated_values(const InputBufferSpec& spec, const ElementType& type,
                                                      uint64_t count, npu_alu::TestRng& rng) {
  // Only Random is handed `rng`; masks take a generator of their own, and the remaining kinds are
  // passed none.
  if (std::holds_alternative<input_spec::Random>(spec)) return random_buffer(type, count, rng);
  if (std::holds_alternative<input_spec::Sequential>(spec)) return IrBuffer::ramp(type, count);
  if (const auto* mask = std::get_if<input_spec::RandomMask>(&spec)) {
    npu_alu::TestRng mask_rng = VL_TRY(npu_alu::test_rng());
    const std::vector<int32_t> values = VL_TRY(mask_values(count, mask->chunk_size, mask->independent, mask_rng));
    return IrBuffer::from_i32_values(values, type);
  }
  if (const auto* custom = std::get_if<input_spec::Custom>(&spec)) return (*custom->make)(type, count);
  // std::get throws on another alternative. Uniform is the one kind left here: the visitor in
  // generate_input_buffer handles five of the ten itself and the branches above take four. A new
  // generated kind needs its branch before this line.
  const auto& uniform = std::get<input_spec::Uniform>(spec);
  return uniform.inclusive ? IrBuffer::random_uniform_inclusive(type, count, uniform.low, uniform.high)
                           : IrBuffer::random_uniform(type, count, uniform.low, uniform.high);
}

// The tensor's shape in its multi-part form, whose positions the generated kinds fill.
base::Result<npu_ir_common::MultiShape, base::Report> multi_part_shape(const TensorLike& tensor) {
  std::optional<npu_ir_common::MultiShape> multi = tensor.shape.to_any_multi_shape();
  if (!multi) return base::unexpected(base::Report("generated inputs need a shape with a multi-part form"));
  return std::move(*multi);
}

}  // namespace

base::Result<IrBuffer, base::Report> generate_input_buffer(const npu_ir::VelmoraIr& ir, uint64_t position,
                                                           const InputBufferSpec& spec, npu_alu::TestRng& rng) {
  // Looked up before the dispatch, so a failed lookup ends the call even for kinds that do not use
  // the tensor, such as GivenBuffer.
  const TensorLike tensor = VL_TRY(ir.input_tensor(position));
  // The exact overloads win over the generic lambda, which receives Random, Sequential,
  // RandomMask, Custom and Uniform. A kind added to the variant without an overload of its own
  // lands there as well.
  return std::visit(
      base::Overloaded{
          [](const input_spec::RandomWithDummy&) -> base::Result<IrBuffer, base::Report> {
            return base::unexpected(base::Report("RandomWithDummy is deprecated"));
          },
          [](const input_spec::GivenBuffer& given) -> base::Result<IrBuffer, base::Report> { return given.buffer; },
          [&](const input_spec::Image& image) -> base::Result<IrBuffer, base::Report> {
            return image_input(image.encoded, tensor.shape);
          },
          [&](const input_spec::Zeros&) -> base::Result<IrBuffer, base::Report> {
            // The size comes straight from the tensor's shape, so zeros need no multi-part form.
            const uint64_t size = VL_TRY(tensor.shape.size_in_bytes(tensor.element_type));
            return IrBuffer::from_vec(std::vector<uint8_t>(size));
          },
          [](const input_spec::Readable& readable) { return readable.readable.load(); },
          [&](const auto&) -> base::Result<IrBuffer, base::Report> {
            const npu_ir_common::MultiShape shape = VL_TRY(multi_part_shape(tensor));
            // Counts the positions along broadcast axes too: the generator fills the full size,
            // and the repetition then overwrites the surplus values.
            const uint64_t count = VL_TRY(shape.volume());
            IrBuffer values = VL_TRY(generated_values(spec, tensor.element_type, count, rng));
            return repeat_along_broadcast_axes(std::move(values), shape, tensor.element_type);
          },
      },
      spec);
}

void report_generated_buffer(uint64_t position, const IrBuffer& buffer) {
  const std::string digest = md5_hex(buffer.as_slice());
  VL_DEBUG("npu_test_ir::generate_input_buffers", "Generated buffer {}: md5 {}", position, digest);
}

// Must not be empty, because generate_input_buffers takes the first element as its fallback.
std::vector<InputBufferSpec> default_buffer_sources() { return {input_spec::Random{}}; }

base::Result<std::vector<IrBuffer>, base::Report> generate_input_buffers(const npu_ir::VelmoraIr& ir,
                                                                         std::span<const InputBufferSpec> specs) {
  npu_alu::TestRng rng = npu_alu::TestRng::thread_local_source();
  const uint64_t inputs = ir.inputs().size();
  std::vector<IrBuffer> buffers;
  buffers.reserve(inputs);
  // Inputs past the given sources take the default one.
  const InputBufferSpec fallback = default_buffer_sources().front();
  for (uint64_t position = 0; position < inputs; ++position) {
    // With 3 inputs and 1 spec, positions 1 and 2 use the fallback; an empty span gives it to
    // every input.
    const InputBufferSpec& spec = position < specs.size() ? specs[position] : fallback;
    IrBuffer buffer = VL_TRY(generate_input_buffer(ir, position, spec, rng));
    // Reported before the move below, while `buffer` still holds the content to hash.
    report_generated_buffer(position, buffer);
    buffers.push_back(std::move(buffer));
  }
  return buffers;
}

}  // namespace npu_test_ir
