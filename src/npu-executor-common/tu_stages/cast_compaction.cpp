/*
 * Narrows 32-bit accumulator words to the stage's output element type and pads each group of them
 * to a fixed output width. calculate_cast_compaction takes the ratio, shape and sizes from the
 * stage record, convert_words picks a conversion by element kind, and compact_flits runs it over
 * the words and writes the zeros. Flit sizes are counted in elements, not bytes, so one walk
 * serves both one-byte and two-byte outputs. The ratio check has to come before the conversion,
 * because the write loop relies on an input flit fitting into an output flit.
 */
#include "npu-executor-common/tu_stages/cast_compaction.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/panic.h"
#include "npu-alu/bf16_rounding.h"
#include "npu-config/global_config.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/stage_records.h"

namespace npu_executor_common {
namespace {

using npu_ir_common::ElementKind;

// The flits of every block of `slice` words, each converted word by word and padded with zero
// elements to `output_flit`. The result is sized once; only the converted positions are written
// after the zero fill.
template <class Out, class Convert>
npu_ir_common::HostVec<Out> compact_flits(std::span<const uint32_t> words, uint64_t slice, uint64_t input_flit,
                                          uint64_t output_flit, Convert convert) {
  if (slice == 0) base::panic("chunk size must be non-zero");
  // Tested between the two size checks: an empty input with a zero flit size returns an empty
  // vector, while a zero slice stops even then.
  if (words.empty()) return {};
  if (input_flit == 0) base::panic("chunk size must be non-zero");
  uint64_t flits = 0;
  for (uint64_t start = 0; start < words.size(); start += slice) {
    const uint64_t block = std::min<uint64_t>(slice, words.size() - start);
    // Rounded up per block, not over the whole input, since a flit never spans two blocks. With 20
    // words, slice 10 and input_flit 4, each block gives 3 flits (4, 4 and 2 words), 6 in all;
    // with output_flit 8 the result has 48 elements.
    flits += (block + input_flit - 1) / input_flit;
  }
  // Every element is written once: the converted words, then the zero padding of the flit.
  npu_ir_common::HostVec<Out> output(flits * output_flit, boost::container::default_init);
  // Runs on across blocks, so a block's short last flit still takes a full output_flit before the
  // next block begins.
  Out* flit_out = output.data();
  for (uint64_t start = 0; start < words.size(); start += slice) {
    const uint64_t block_end = std::min<uint64_t>(start + slice, words.size());
    for (uint64_t flit = start; flit < block_end; flit += input_flit, flit_out += output_flit) {
      const uint64_t count = std::min(input_flit, block_end - flit);
      const uint32_t* in = words.data() + flit;
      // Needs count <= output_flit, which the caller ensures by rejecting a compaction_count above
      // the ratio; otherwise this loop would write into the next flit.
      for (uint64_t w = 0; w < count; ++w) flit_out[w] = convert(in[w]);
      // The storage is default-initialised and holds indeterminate values, so the padding must be
      // written here.
      std::fill(flit_out + count, flit_out + output_flit, Out{});
    }
  }
  return output;
}

// Reinterprets the bits without a numeric conversion: 0x3F800000 becomes 1.0.
float as_float(uint32_t word) { return std::bit_cast<float>(word); }

template <class Out, class Convert>
npu_ir_common::IrBuffer compacted(std::span<const uint32_t> words, uint64_t slice, uint64_t input_flit,
                                  uint64_t output_flit, Convert convert) {
  return npu_ir_common::IrBuffer::from_vec(compact_flits<Out>(words, slice, input_flit, output_flit, convert));
}

npu_ir_common::IrBuffer convert_words(ElementKind kind, std::span<const uint32_t> words, uint64_t slice,
                                      uint64_t input_flit, uint64_t output_flit) {
  switch (kind) {
    case ElementKind::Bfloat16:
      return compacted<uint16_t>(words, slice, input_flit, output_flit,
                                 [](uint32_t w) { return npu_alu::f32_to_bf16_flushing(as_float(w)); });
    case ElementKind::Float16:
      return compacted<uint16_t>(words, slice, input_flit, output_flit,
                                 [](uint32_t w) { return npu_ir_common::f32_to_f16(as_float(w)).bits; });
    case ElementKind::Float8e4m3:
      return compacted<uint8_t>(words, slice, input_flit, output_flit,
                                [](uint32_t w) { return npu_ir_common::f32_to_f8_e4m3(as_float(w)); });
    case ElementKind::Float8e5m2:
      return compacted<uint8_t>(words, slice, input_flit, output_flit,
                                [](uint32_t w) { return npu_ir_common::f32_to_f8_e5m2(as_float(w)); });
    case ElementKind::RawInt16:
      // Keeps the low 16 bits without saturating: 0x00012345 becomes 0x2345.
      return compacted<uint16_t>(words, slice, input_flit, output_flit,
                                 [](uint32_t w) { return static_cast<uint16_t>(w); });
    case ElementKind::RawInt4:
    case ElementKind::Int4:
      // The low four bits sign-extended, one value per byte.
      return compacted<uint8_t>(words, slice, input_flit, output_flit, [](uint32_t w) {
        // The left shift puts the nibble's sign bit at the top of the byte, and the signed right
        // shift copies it down: 0x1D becomes 0xD0, which is -48, then -3, stored as 0xFD.
        return static_cast<uint8_t>(static_cast<int8_t>(static_cast<uint8_t>(w << 4)) >> 4);
      });
    default:  // Bool, RawInt8, Int8: the low byte
      // Wraps instead of saturating: the word 300 is stored as 44.
      return compacted<uint8_t>(words, slice, input_flit, output_flit,
                                [](uint32_t w) { return static_cast<uint8_t>(w); });
  }
}

}  // namespace

base::Result<npu_ir_common::TensorLike, base::Report> calculate_cast_compaction(const npu_ir::CastCompaction& stage,
                                                                                const npu_ir_common::IrBuffer& input) {
  const uint64_t ratio = VL_TRY(stage.compaction_ratio());
  npu_ir_common::MultiShape output_shape = VL_TRY(stage.output_shape());
  if (stage.compaction_count > ratio) {
    return base::unexpected(base::Report(fmt::format("compaction_count {} is above the compaction ratio {} of {}",
                                                     stage.compaction_count, ratio, stage.output_element_type)));
  }
  const std::span<const uint32_t> words = input.as_typed_slice<uint32_t>();
  const uint64_t slice = VL_TRY(stage.input_shape.in_slice_volume());
  const uint64_t access = npu_config::global_config().ve_max_access_width;
  // Both flit sizes grow from the same access width. With a width of 32, a count of 2 and a ratio
  // of 4, 64 words become 64 converted elements followed by 64 zeros.
  npu_ir_common::IrBuffer converted =
      convert_words(stage.output_element_type.kind(), words, slice, access * stage.compaction_count, access * ratio);
  // The buffer holds one value per byte at this point, so the tensor is built with the decoded
  // type; packing into nibbles is left to into_int4 below.
  npu_ir_common::TensorLike tensor = VL_TRY(npu_ir_common::TensorLike::with_buffer(
      std::move(output_shape), stage.output_element_type.to_int4_decoded(), std::move(converted)));
  return std::move(tensor).into_int4();
}

}  // namespace npu_executor_common
