// The DMA descriptor and the DMA command record read from their stored form, and their texts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

#include "npu-ir/dma/dma_records.h"
#include "read_outcome.h"

namespace npu_ir {
namespace {

using testing::check_reads;
using testing::printed;

// Holds single braces because it goes into the records as a format argument, which fmt does not
// scan for fields. Label h with stride 1 prints as h_1 in the texts below.
constexpr std::string_view kTag = R"({"LabelStride": {"label": {"inner": "h"}, "stride": 1}})";

// The record stores the sparse offset 3 before the batch offset 4, while the text gives "4,3". In
// the second record all six fields are bad, and one message names each of them in field order, so
// a bad field must not end the reading of the rest.
TEST(DmaRecords, DescriptorsPrintTheirOffsetsBatchFirst) {
  check_reads({
      {printed<DmaDescriptor>,
       fmt::format(R"({{"axis": {{"tag": {}, "size": 16}}, "batch_tag": {{"inner": "b"}}, "source_descriptor_index": 1,
                       "destination_descriptor_index": 2, "sparse_axis_offset": 3, "batch_axis_offset": 4}})",
                   kTag),
       "axis=h_1=16 batch=b desc_idx(src,dst)=1,2 offset(batch,sparse)=4,3"},
      {printed<DmaDescriptor>,
       R"({"axis": {"tag": "None"}, "batch_tag": "b", "source_descriptor_index": -1,
           "destination_descriptor_index": 2.5, "sparse_axis_offset": "3"})",
       "error: field errors (axis: field errors (size: missing field), batch_tag: invalid value (object expected), "
       "source_descriptor_index: value is out of bounds, destination_descriptor_index: conversion not supported, "
       "sparse_axis_offset: invalid value (unsigned integer expected), batch_axis_offset: missing field)"},
  });
}

TEST(DmaRecords, CommandsPrintEachBundleFromBothSides) {
  // Position 0 of bases and strides belongs to the source and position 1 to the destination: 64
  // with stride 1 prints as "64:[h_1=4:1]", 128 with stride 2 as "128:[h_1=4:2]".
  const std::string bundle =
      fmt::format(R"({{"bases": [64, 128], "axes": [{{"tag": {}, "size": 4, "strides": [1, 2]}}]}})", kTag);
  // Memory types come both as a bare string and as an object with a null value. The first command
  // holds the same bundle twice, so the type line must appear once while the rule of dashes closes
  // each bundle.
  check_reads({
      {printed<DmaCommand>,
       fmt::format(R"({{"bundles": [{0}, {0}], "input_type": "Spm", "output_type": {{"VAcc": null}}}})", bundle),
       "Type: spm to vacc\n"
       "<src base> spmAddress=64\n64:[h_1=4:1]\n<dst base> vaccAddress=128\n128:[h_1=4:2]\n"
       "----------------------------------------\n"
       "<src base> spmAddress=64\n64:[h_1=4:1]\n<dst base> vaccAddress=128\n128:[h_1=4:2]\n"
       "----------------------------------------\n"},
      {printed<DmaCommand>, fmt::format(R"({{"bundles": [{}], "input_type": "Dram", "output_type": "Sram"}})", bundle),
       "Type: dram to sram\n<src base> dramAddress=chip0, 64\n64:[h_1=4:1]\n"
       "<dst base> sramAddress=chip=0 cluster=0 pe=0 dmn=0 slice=0 inslice=128\n128:[h_1=4:2]\n"
       "----------------------------------------\n"},
      {printed<DmaCommand>, R"({"bundles": {}, "input_type": "Hbm"})",
       "error: field errors (bundles: invalid value (array expected), input_type: unknown enum variant, "
       "output_type: missing field)"},
  });
}

}  // namespace
}  // namespace npu_ir
