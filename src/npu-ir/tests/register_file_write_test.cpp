// A register-file write: the bytes it stores, the limits of its register file in their order,
// its construction and the shape of the written data.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fetch_test_support.h"
#include "npu-config/scoped_config_override.h"
#include "npu-ir-common/shape/placement/broadcast_kind.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir/tu_commands/fetch_network_checks.h"
#include "npu-ir/tu_commands/fetch_network_derivation.h"
#include "npu-ir/tu_commands/register_file_write.h"

namespace npu_ir {
namespace {

using npu_config::testing::ScopedConfigOverride;
using npu_ir_common::AxisClass;
using npu_ir_common::MultiShape;
using npu_ir_common::MultiShapeAxis;

// One slice with 32-byte flits and MAC rows and a tensor register file of 256 bytes.
npu_config::Config small_register_files() {
  // The sizes are small so that the limits are met with short writes: 256 bytes hold eight flits
  // of 32.
  npu_config::Config config = testing::one_slice();
  config.mac_width = 32;
  config.register_file_size = 256;
  config.ve_max_access_width = 8;
  config.ve_register_file_size = 1024;
  config.fetch_network_width = 32;
  config.sram_access_width = 32;
  return config;
}

// `elements` RawInt8 elements in one slice, the tail aligned to `alignment`.
MultiShape in_slice(uint64_t elements, uint64_t alignment = 32) {
  // The data is one in-slice axis, so with RawInt8 the number of elements is also the number of
  // bytes.
  MultiShape shape = MultiShape::from_class_axes(
      {{AxisClass::InSlice, {MultiShapeAxis::from_tagged_axis({testing::labelled("d"), elements})}}});
  // Set after the shape is built. The default of 32 equals the flit_size in write_of; verify
  // refuses a write where the two differ.
  shape.tail_alignment = alignment;
  return shape;
}

// The source holds exactly rf_size elements, so a write made here neither starts late nor drops
// data. Tests that need either one replace source_shape or data_offset afterwards.
WriteToRegisterFile write_of(uint64_t rf_offset, uint64_t rf_size, uint64_t flits, uint64_t valid_flits,
                             RegisterFileType type = RegisterFileType::TensorRegisterFile) {
  WriteToRegisterFile write;
  write.register_file_type = type;
  write.source_shape = in_slice(rf_size);
  write.element_type = npu_ir_common::ElementKind::RawInt8;
  write.rf_offset = rf_offset;
  write.rf_size = rf_size;
  write.write_flits_per_period = flits;
  write.write_valid_flits_per_period = valid_flits;
  write.flit_size = 32;
  return write;
}

std::string verified(const WriteToRegisterFile& write) {
  const auto checked = verify(write);
  return checked ? "ok" : checked.error().message();
}

// The size is cut into whole flits, and of each period of write_flits_per_period flits the first
// write_valid_flits_per_period are stored. For 200 bytes that is 6 flits: one period of 4 stores
// 3, the 2 left over are stored too, and 5 * 32 = 160. For 224 bytes the 7 flits store 3 + 3,
// which gives 192.
TEST(RegisterFileWrite, WrittenBytes) {
  struct Case {
    uint64_t rf_size, flit_size, flits, valid_flits;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {256, 32, 4, 4, "256"},
      {256, 32, 4, 3, "192"},
      {224, 32, 4, 3, "192"},
      {200, 32, 4, 3, "160"},
      {256, 0, 4, 3, "the flit_size of a register-file write is 0"},
      {256, 32, 0, 3, "the write_flits_per_period of a register-file write is 0"},
      {UINT64_MAX, 1, 1, UINT64_MAX, "the written bytes of a register-file write pass 64 bits"},
  };
  for (const Case& c : cases) {
    // flit_size is set separately because write_of fixes it at 32. The zero cases must be refused
    // before the division, and the last case multiplies UINT64_MAX periods by UINT64_MAX valid
    // flits.
    WriteToRegisterFile write = write_of(0, c.rf_size, c.flits, c.valid_flits);
    write.flit_size = c.flit_size;
    const auto bytes = written_bytes(write);
    EXPECT_EQ(bytes ? std::to_string(*bytes) : bytes.error().message(), c.expected) << c.rf_size;
  }
}

// The first limit broken is the one reported, so the order of the checks is part of the result.
// The limits also depend on the type: the vector register file accepts 5 valid flits in a period
// of 4, and the mock tensor register file accepts 4096 bytes although register_file_size is 256.
TEST(RegisterFileWrite, LimitsInTheirOrder) {
  const ScopedConfigOverride configured(small_register_files());
  using enum RegisterFileType;
  struct Case {
    WriteToRegisterFile write;
    std::string expected;
  };
  // Breaks just the tail rule: offset, size and flit counts are those of the first case, which
  // passes.
  WriteToRegisterFile misaligned_tail = write_of(0, 256, 4, 4);
  misaligned_tail.source_shape = in_slice(256, 16);
  // The required size in a message is offset plus size: 32 + 256 = 288 and 4064 + 64 = 4128. A
  // write that starts at 0 with 256 bytes fills the tensor register file exactly and passes.
  const std::vector<Case> cases = {
      {write_of(0, 256, 4, 4), "ok"},
      // Misaligned and too large: only the alignment is reported.
      {write_of(16, 256, 4, 4), "rf_offset 16 % mac_width 32 == 0"},
      {write_of(32, 256, 4, 4), "insufficient register file: required 288"},
      {write_of(0, 128, 4, 5), "write_valid_flits_per_period 5 <= write_flits_per_period 4"},
      {write_of(0, 128, 4, 5, VectorRegisterFile), "ok"},
      {write_of(16, 128, 4, 4, VectorRegisterFile), "rf_offset 16 % ve_processing_width 32 == 0"},
      {write_of(4064, 64, 4, 4, VectorRegisterFile), "insufficient register file: required 4128"},
      {write_of(0, 128, 4, 5, MockTensorRegisterFile), "write_valid_flits_per_period 5 <= write_flits_per_period 4"},
      {write_of(0, 4096, 4, 4, MockTensorRegisterFile), "ok"},
      {write_of(0, 200, 4, 4), "rf_size 200 % fetch_network_width 32 == 0"},
      {misaligned_tail,
       "invalid tail shape alignment: input_shape.tail_shape_alignment() (16) != "
       "self.element_type.codegen_length_from_bytes(self.flit_size) (32)"},
  };
  for (const Case& c : cases) EXPECT_EQ(verified(c.write), c.expected) << c.write.rf_offset;
}

TEST(RegisterFileWrite, MadeWithOneOrTwoFlitWidths) {
  npu_config::Config config = small_register_files();
  config.register_file_size = 1024;
  const ScopedConfigOverride configured(config);
  WriteToRegisterFile fields = write_of(0, 256, 2, 2);
  // A tail aligned to 64 agrees with two flits of 32 and not with one, so the same fields succeed
  // or fail by the last argument alone.
  fields.source_shape = in_slice(256, 64);
  const auto doubled = make_register_file_write(fields, {}, true);
  ASSERT_TRUE(doubled) << doubled.error().long_form();
  EXPECT_EQ(doubled->flit_size, 64u);

  // With no value given the flit stays one fetch-network width, 32, and the tail check fails.
  const auto single = make_register_file_write(fields, {}, std::nullopt);
  ASSERT_FALSE(single);
  // The message is the write itself, printed over several lines, and the broken limit is kept as
  // the single cause. Code that looks for the reason has to read causes().
  EXPECT_EQ(single.error().message().rfind("WriteToRegisterFile {\n", 0), 0u) << single.error().message();
  ASSERT_EQ(single.error().causes().size(), 1u);
  EXPECT_EQ(single.error().causes()[0],
            "invalid tail shape alignment: input_shape.tail_shape_alignment() (64) != "
            "self.element_type.codegen_length_from_bytes(self.flit_size) (32)");
}

TEST(RegisterFileWrite, PrintedWithTheWrittenShape) {
  const ScopedConfigOverride configured(small_register_files());
  const std::string printed = fmt::format("{:?}", write_of(0, 256, 4, 3));
  // The source shape is printed under the name input_shape, followed by the derived output_shape;
  // flit_size is left out of the text.
  EXPECT_EQ(printed.rfind("WriteToRegisterFile { register_file_type: TensorRegisterFile, input_shape: ", 0), 0u)
      << printed;
  EXPECT_NE(printed.find(", output_shape: "), std::string::npos) << printed;
  EXPECT_NE(printed.find("rf_size: 256, write_flits_per_period: 4, write_valid_flits_per_period: 3, "
                         "interleaving_flit_count: 0 }"),
            std::string::npos)
      << printed;
  EXPECT_EQ(printed.find("flit_size"), std::string::npos);
}

TEST(RegisterFileWrite, OutputShapeOfPlainAndPackedWrites) {
  const ScopedConfigOverride configured(small_register_files());
  const WriteToRegisterFile plain = write_of(0, 256, 4, 4);
  // The write stores as many bytes as its source holds, so the source's own shape is kept, axes
  // and labels included.
  EXPECT_EQ(*output_shape(plain), *MultiShape(plain.source_shape).to_buffer_shape());

  WriteToRegisterFile short_of_data = write_of(0, 256, 4, 4);
  // The source now holds 288 bytes and the write stores 256. Its axes no longer describe what is
  // stored, so the shape becomes one tail axis of the written bytes with nothing in the slice.
  short_of_data.source_shape = in_slice(288);
  const auto packed = output_shape(short_of_data);
  ASSERT_TRUE(packed) << packed.error().long_form();
  ASSERT_EQ(packed->tail_shape.inner.size(), 1u);
  EXPECT_EQ(packed->tail_shape.inner[0].size, 256u);
  EXPECT_TRUE(packed->in_slice_shape.inner.empty());
  EXPECT_EQ(packed->tail_shape_alignment, 32u);

  // Packed, the data lies over the configured chips, not the source's chip axes.
  npu_config::Config two_chips = small_register_files();
  two_chips.num_chips = 2;
  const ScopedConfigOverride chips(two_chips);
  short_of_data.source_shape = MultiShape::from_class_axes(
      {{AxisClass::Chip, {MultiShapeAxis::from_tagged_axis({testing::labelled("c"), 2})}},
       {AxisClass::InSlice, {MultiShapeAxis::from_tagged_axis({testing::labelled("d"), 288})}}});
  // The alignment has to be set again because the assignment above replaced the whole shape.
  short_of_data.source_shape.tail_alignment = 32;
  const auto over_chips = output_shape(short_of_data);
  ASSERT_TRUE(over_chips) << over_chips.error().long_form();
  // The configured chip count and the source's chip axis are both 2, so the Dummy tag is what
  // shows where the axis came from.
  EXPECT_EQ(over_chips->chip_shape.inner,
            (std::vector<npu_ir_common::TaggedAxis>{{npu_ir_common::AxisTag(npu_ir_common::DummyTag{}), 2}}));
}

// A load keeps the fetch network's output, with the tail of the sequencer's source, unless its
// write starts past the stream's head or stores less than its source: then the write's packed
// shape. Unequal flit counts alone do not pack the load.
TEST(RegisterFileWrite, OutputShapeOfALoad) {
  const ScopedConfigOverride configured(small_register_files());
  npu_ir_common::BufferShape fetched;
  fetched.tail_shape.inner = {{testing::labelled("w"), 32}};
  fetched.tail_shape_alignment = 32;
  auto network = make_fetch_network(fetched, npu_ir_common::ElementKind::RawInt8, npu_ir_common::DirectBroadcast{}, 1,
                                    false, nullptr);
  ASSERT_TRUE(network) << network.error().long_form();
  LoadRegisterFile load;
  load.fetch_network = std::move(*network);
  // The two tails have the same size and differ by label, "w" from the network and "s" from the
  // sequencer's source, so the comparison shows which one the load uses.
  load.fetch_sequencer.sequencer.source_shape.tail_shape.inner = {{testing::labelled("s"), 32}};
  load.write_to_rf = write_of(0, 256, 4, 3);
  // The network carries RawInt8, so a Bfloat16 result can come from the write alone.
  load.write_to_rf.element_type = npu_ir_common::ElementKind::Bfloat16;

  npu_ir_common::BufferShape expected = *output_buffer_shape(load.fetch_network);
  expected.tail_shape = load.fetch_sequencer.sequencer.source_shape.tail_shape;
  EXPECT_EQ(*output_shape(load), expected);
  // The write on its own gives another shape than the load, which shows that the load does not
  // simply hand on the write's shape here.
  EXPECT_NE(*output_shape(load.write_to_rf), expected);
  EXPECT_EQ(output_element_type(load), npu_ir_common::ElementType(npu_ir_common::ElementKind::Bfloat16));

  // The first write has a data_offset of 32 and the second a source of 288 bytes for an rf_size of
  // 256; either reason is enough to pack. The first also needs 288 bytes of a 256-byte register
  // file, a limit that verify checks and output_shape does not.
  for (WriteToRegisterFile packing : {write_of(32, 256, 4, 3), write_of(0, 256, 4, 3)}) {
    if (packing.rf_offset == 0) packing.source_shape = in_slice(288);
    packing.data_offset = packing.rf_offset;
    load.write_to_rf = packing;
    EXPECT_EQ(*output_shape(load), *output_shape(packing)) << packing.rf_offset;
  }

  // A record read without its checks: the write's error, not a stop.
  load.write_to_rf.flit_size = 0;
  // This relies on the loop's last write, whose larger source still packs the load. The packed
  // shape needs the written bytes, and that is where the zero flit_size is refused.
  EXPECT_EQ(output_shape(load).error().message(), "the flit_size of a register-file write is 0");
}

}  // namespace
}  // namespace npu_ir
