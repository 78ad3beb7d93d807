#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cstddef>
#include <string>
#include <vector>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "npu-config/isa_records.h"
#include "npu-config/locations.h"
#include "npu-config/slice_bitmap.h"

namespace npu_config {
namespace {

using base::json::ReadError;
namespace read_error = base::json::read_error;

template <class T>
base::Result<T, ReadError> read_text(std::string_view json) {
  const auto document = base::json::parse(json);
  if (!document) throw std::runtime_error("bad JSON in test: " + std::string(json));
  return base::json::read<T>(document->root());
}

ReadError field_errors(std::vector<read_error::FieldError> entries) {
  return read_error::FieldErrors{std::move(entries)};
}

const ReadError kOutOfRange = read_error::OutOfRange{};
const ReadError kMissing = read_error::MissingMember{};

std::string repeat(std::string_view element, size_t count) {
  std::string out;
  for (size_t i = 0; i < count; ++i) out += fmt::format("{}{}", i == 0 ? "" : ",", element);
  return "[" + out + "]";
}

// A descriptor object with every field; `overrides` are appended and, being later, win.
std::string descriptor_json(std::string_view overrides = "", std::string_view omit = "") {
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"metadata", "5"},
      {"indirect_access", "10"},
      {"_reserved", "0"},
      {"indirect_descriptor_access_count", "1"},
      {"source_base", "4096"},
      {"destination_base", "8192"},
      {"source_limits", "[4,2,1,1,1,1,1,1]"},
      {"source_strides", "[1,64,0,0,0,0,0,0]"},
      {"destination_limits", "[8,1,1,1,1,1,1,1]"},
      {"destination_strides", "[2,0,0,0,0,0,0,0]"},
      {"indirect_indices", repeat("0", 32)},
  };
  std::string out = "{";
  for (const auto& [name, value] : fields) {
    if (name == omit) continue;
    out += fmt::format("{}\"{}\":{}", out.size() > 1 ? "," : "", name, value);
  }
  if (!overrides.empty()) out += fmt::format("{}{}", out.size() > 1 ? "," : "", overrides);
  return out + "}";
}

TEST(IsaRecords, PeLocation) {
  EXPECT_EQ(read_text<PeLocation>(R"({"chip":0,"cluster":1,"pe":3,"other":[1]})").value(), (PeLocation{0, 1, 3}));
  EXPECT_EQ(read_text<PeLocation>(R"({"chip":0,"cluster":0,"pe":-1})").error(), field_errors({{"pe", kOutOfRange}}));
  EXPECT_EQ(read_text<PeLocation>(R"({"chip":0,"cluster":0,"pe":3.0})").error(),
            field_errors({{"pe", read_error::NoConversion{}}}));
  EXPECT_EQ(read_text<PeLocation>(R"({"chip":"0","pe":1})").error(),
            field_errors({{"chip", ReadError::wrong_kind("unsigned integer")}, {"cluster", kMissing}}));
  EXPECT_EQ(read_text<PeLocation>("[0,0,0]").error(), ReadError::wrong_kind("object"));
}

TEST(IsaRecords, SequencerIndirectReads) {
  const SequencerIndirect descriptor = read_text<SequencerIndirect>(descriptor_json()).value();
  EXPECT_EQ(descriptor.metadata, 5u);
  EXPECT_EQ(descriptor.source_limits[1], 2u);
  EXPECT_EQ(descriptor.destination_strides[0], 2);

  // clang-format off
  const struct {
    const char* name;
    std::string json;
    base::Result<SequencerIndirect, ReadError> expected;
  } cases[] = {
      {"largest u16", descriptor_json(R"("indirect_access":65535)"),
       [&] { auto d = descriptor; d.indirect_access = 65535; return d; }()},
      {"above u16", descriptor_json(R"("indirect_access":65536)"),
       base::unexpected(field_errors({{"indirect_access", kOutOfRange}}))},
      {"no _reserved", descriptor_json("", "_reserved"), base::unexpected(field_errors({{"_reserved", kMissing}}))},
      {"nine limits", descriptor_json(R"("source_limits":[4,2,1,1,1,1,1,1,70000])"), descriptor},
      {"seven limits", descriptor_json(R"("source_limits":[4,2,1,1,1,1,1])"),
       base::unexpected(field_errors({{"source_limits", ReadError::wrong_kind("an array of length 8")}}))},
      {"limits not an array", descriptor_json(R"("destination_limits":8)"),
       base::unexpected(field_errors({{"destination_limits", ReadError::wrong_kind("an array of length 8")}}))},
      {"smallest stride", descriptor_json(R"("source_strides":[-2147483648,64,0,0,0,0,0,0])"),
       [&] { auto d = descriptor; d.source_strides[0] = INT32_MIN; return d; }()},
      {"stride above i32", descriptor_json(R"("source_strides":[2147483648,64,0,0,0,0,0,0])"),
       base::unexpected(field_errors({{"source_strides", kOutOfRange}}))},
      {"stride of text", descriptor_json(R"("source_strides":["1",64,0,0,0,0,0,0])"),
       base::unexpected(field_errors({{"source_strides", ReadError::wrong_kind("integer")}}))},
      {"largest indices", descriptor_json(R"("indirect_indices":)" + repeat("4294967295", 32)),
       [&] { auto d = descriptor; d.indirect_indices.fill(UINT32_MAX); return d; }()},
      {"31 indices", descriptor_json(R"("indirect_indices":)" + repeat("0", 31)),
       base::unexpected(field_errors({{"indirect_indices", ReadError::wrong_kind("an array of length 32")}}))},
      {"two failures in field order",
       descriptor_json(R"("source_limits":[1,2,3])", "source_base"),
       base::unexpected(field_errors({{"source_base", kMissing},
                                      {"source_limits", ReadError::wrong_kind("an array of length 8")}}))},
      {"nothing", "{}",
       base::unexpected(field_errors({{"metadata", kMissing},
                                      {"indirect_access", kMissing},
                                      {"_reserved", kMissing},
                                      {"indirect_descriptor_access_count", kMissing},
                                      {"source_base", kMissing},
                                      {"destination_base", kMissing},
                                      {"source_limits", kMissing},
                                      {"source_strides", kMissing},
                                      {"destination_limits", kMissing},
                                      {"destination_strides", kMissing},
                                      {"indirect_indices", kMissing}}))},
  };
  // clang-format on
  for (const auto& c : cases) EXPECT_EQ(read_text<SequencerIndirect>(c.json), c.expected) << c.name;
}

TEST(IsaRecords, SequencerIndirectLayout) {
  EXPECT_EQ(offsetof(SequencerIndirect, indirect_access), 8u);
  EXPECT_EQ(offsetof(SequencerIndirect, _reserved), 10u);
  EXPECT_EQ(offsetof(SequencerIndirect, indirect_descriptor_access_count), 12u);
  EXPECT_EQ(offsetof(SequencerIndirect, source_base), 16u);
  EXPECT_EQ(offsetof(SequencerIndirect, destination_base), 24u);
  EXPECT_EQ(offsetof(SequencerIndirect, source_limits), 32u);
  EXPECT_EQ(offsetof(SequencerIndirect, source_strides), 48u);
  EXPECT_EQ(offsetof(SequencerIndirect, destination_limits), 80u);
  EXPECT_EQ(offsetof(SequencerIndirect, destination_strides), 96u);
  EXPECT_EQ(offsetof(SequencerIndirect, indirect_indices), 128u);
}

TEST(IsaRecords, SequencerIndirectText) {
  SequencerIndirect descriptor = read_text<SequencerIndirect>(descriptor_json()).value();
  EXPECT_EQ(fmt::format("{}", descriptor),
            "indirect_index,metadata = 2,5\n"
            "src = 4096:[4:1, 2:64, 1:0, 1:0, 1:0, 1:0, 1:0, 1:0]\n"
            "dst = 8192:[8:2, 1:0, 1:0, 1:0, 1:0, 1:0, 1:0, 1:0]");
  descriptor.indirect_access = 0xFFFF;
  descriptor.source_strides[7] = -3;
  const std::string text = fmt::format("{}", descriptor);
  EXPECT_TRUE(text.starts_with("indirect_index,metadata = 7,5\n")) << text;
  EXPECT_NE(text.find(", 1:-3]\n"), std::string::npos) << text;
}

TEST(IsaRecords, UnitEnumerations) {
  EXPECT_EQ(read_text<TrfRegion>(R"("Full")").value(), TrfRegion::Full);
  EXPECT_EQ(read_text<TrfRegion>(R"({"SecondHalf":1,"FirstHalf":2})").value(), TrfRegion::FirstHalf);
  EXPECT_EQ(read_text<TrfRegion>(R"("Half")").error(), ReadError(read_error::UnknownVariant{}));
  EXPECT_EQ(read_text<TrfRegion>(R"({"Half":1})").error(), ReadError(read_error::UnknownVariant{}));
  EXPECT_EQ(read_text<TrfRegion>("1").error(), ReadError::wrong_kind("enum variant"));
  EXPECT_EQ(read_text<ExecutedContext>(R"({"Sub":null})").value(), ExecutedContext::Sub);
  EXPECT_EQ(read_text<ExecutedContext>(R"("Main")").value(), ExecutedContext::Main);
  EXPECT_EQ(fmt::format("{:?}", TrfRegion::SecondHalf), "SecondHalf");
}

TEST(IsaRecords, SliceBitmap) {
  const SliceBitmap empty = read_text<SliceBitmap>(R"({"bitmap":[0,0,0,0,0,0,0,0]})").value();
  for (uint64_t slice = 0; slice < MAX_NUM_OF_SLICES; ++slice) ASSERT_FALSE(empty.contains(slice));
  EXPECT_EQ(read_text<SliceBitmap>(R"({"bitmap":[4294967296,0,0,0,0,0,0,0]})").error(),
            field_errors({{"bitmap", kOutOfRange}}));
  EXPECT_EQ(read_text<SliceBitmap>(R"({"bitmap":[1,0,0,0,0,0,0,4294967295]})")->bitmap[7], UINT32_MAX);
}

}  // namespace
}  // namespace npu_config
