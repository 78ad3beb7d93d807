/*
 * Checks axis labels from the single label up to the maps and entries built on them: text forms,
 * parsing, label sets, size maps with their named layouts, and the JSON reader. The short printed
 * form and the full name are separate notations: axis_label_from_str takes the short one, the JSON
 * reader the full one. Failures are compared by message or error value, so a change of wording
 * breaks these tests.
 */
#include "npu-ir-common/axis/axis_label.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "base/json_parse.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/axis/axis_class.h"
#include "npu-ir-common/axis/packing_entry.h"
#include "npu-ir-common/axis/strided_axis.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;

// Display gives the short form and debug the full name. A width in the format is accepted but adds
// no padding: "{:>4}" still gives "Wo".
TEST(AxisLabel, Forms) {
  EXPECT_EQ(fmt::format("{}", AxisLabel::Batch), "N");
  EXPECT_EQ(fmt::format("{:?}", AxisLabel::HeightOuter), "HeightOuter");
  EXPECT_EQ(fmt::format("{:>4}", AxisLabel::WidthOuter), "Wo");
}

// The suffixes /i and /o are read for H and C only, so "W/i", "N/o" and "G/i" are errors. Case
// matters, and full names such as "Height" are refused.
TEST(AxisLabel, FromText) {
  const struct {
    std::string_view text;
    AxisLabel label;
  } readable[] = {
      {"W", AxisLabel::Width},       {"H", AxisLabel::Height},         {"C", AxisLabel::Channel},
      {"N", AxisLabel::Batch},       {"G", AxisLabel::GroupOuter},     {"Go", AxisLabel::GroupOuter},
      {"Wo", AxisLabel::WidthOuter}, {"Ho", AxisLabel::HeightOuter},   {"Co", AxisLabel::ChannelOuter},
      {"No", AxisLabel::BatchOuter}, {"H/i", AxisLabel::Height},       {"H/o", AxisLabel::HeightOuter},
      {"C/i", AxisLabel::Channel},   {"C/o", AxisLabel::ChannelOuter},
  };
  for (const auto& c : readable) EXPECT_EQ(axis_label_from_str(c.text).value(), c.label) << c.text;
  // Group prints "G", which reads back as GroupOuter.
  EXPECT_EQ(axis_label_from_str(fmt::format("{}", AxisLabel::Group)).value(), AxisLabel::GroupOuter);
  for (const std::string_view text : {"", "w", "wo", "B", "D", "Height", "W/i", "N/o", "G/i", "H/x"}) {
    const auto label = axis_label_from_str(text);
    ASSERT_FALSE(label.has_value()) << text;
    EXPECT_EQ(label.error().message(), fmt::format("Invalid axis string: {}", text));
  }
}

// A sparse tag answers with its second label, "C" here, not with "K". Broadcast and Dummy give "B"
// and "D", which axis_label_from_str does not read.
TEST(AxisLabel, TagTexts) {
  EXPECT_EQ(label_text(None()), "");
  EXPECT_EQ(label_text(Broadcast()), "B");
  EXPECT_EQ(label_text(Dummy()), "D");
  EXPECT_EQ(label_text(Sparse("K", 1, 2, "C", 4)), "C");
  EXPECT_EQ(label_text(Sym("H", sym_test::C(1))), "H");
}

// "H/i" and "H" with stride 4 both read as Height, so three tags give two labels: the stride plays
// no part and the repeat is dropped.
TEST(AxisLabelSet, FromTagsKeepsFirstPositions) {
  const AxisTag tags[] = {L("N"), L("H/i"), LS("H", 4)};
  const AxisLabelSet set = AxisLabelSet::from_tags(tags);
  EXPECT_EQ(set, (AxisLabelSet{AxisLabel::Batch, AxisLabel::Height}));
  EXPECT_EQ(fmt::format("{}", set), "[N,H]");
  EXPECT_EQ(fmt::format("{:?}", set), "{Batch, Height}");
  EXPECT_EQ(fmt::format("{}", AxisLabelSet{}), "[]");
  // Each of these tags has a text that is no axis label; for None() it is empty, so the expected
  // message ends right after the colon and space.
  for (const AxisTag& bad : {Broadcast(), Dummy(), None(), L("x")}) {
    const AxisTag list[] = {L("N"), bad};
    // A bad tag stops with a panic, caught here as an exception, instead of returning an error.
    // The line after the call is reached only if nothing was thrown.
    try {
      AxisLabelSet::from_tags(list);
      ADD_FAILURE() << fmt::format("{}", bad);
    } catch (const base::Panic& panic) {
      // Only the start of the message is compared, so whatever follows the label text is left
      // open.
      EXPECT_THAT(panic.message(),
                  ::testing::StartsWith(fmt::format(
                      "called `Result::unwrap()` on an `Err` value: Invalid axis string: {}", label_text(bad))));
    }
  }
}

TEST(AxisSizeMap, FormsAndLayouts) {
  const AxisSizeMap nchw{
      {{AxisLabel::Batch, 1}, {AxisLabel::Channel, 3}, {AxisLabel::Height, 224}, {AxisLabel::Width, 224}}};
  EXPECT_EQ(fmt::format("{}", nchw), "[1x3x224x224] NxCxHxW");
  // The space between the sizes and the labels is printed even when both are empty.
  EXPECT_EQ(fmt::format("{}", AxisSizeMap{}), "[] ");
  EXPECT_EQ(fmt::format("{:?}", AxisSizeMap{{{AxisLabel::Width, 3}, {AxisLabel::Height, 4}}}),
            "AxisSizeMap { inner: {Width: 3, Height: 4} }");
  EXPECT_EQ(fmt::format("{:#?}", AxisSizeMap{{{AxisLabel::Width, 3}}}),
            "AxisSizeMap {\n    inner: {\n        Width: 3,\n    },\n}");
  EXPECT_EQ(nchw.inner.find(AxisLabel::Channel), 3u);
  EXPECT_EQ(nchw.inner.find(AxisLabel::Group), std::nullopt);
  // Labels compare in order: the same four labels arranged as NHWC are a different layout.
  EXPECT_EQ(nchw.labels(), layout_nchw());
  EXPECT_NE(nchw.labels(), layout_nhwc());
  const AxisSizeMap nhwc{
      {{AxisLabel::Batch, 1}, {AxisLabel::Height, 2}, {AxisLabel::Width, 2}, {AxisLabel::Channel, 3}}};
  EXPECT_EQ(nhwc.labels(), layout_nhwc());
  // Three labels match none of the layouts, since even the shortest ones have four: a map without
  // a channel axis has no named layout.
  const AxisSizeMap nhw{{{AxisLabel::Batch, 1}, {AxisLabel::Height, 2}, {AxisLabel::Width, 2}}};
  for (const AxisLabelSet* layout :
       {&layout_nchw(), &layout_nhwc(), &layout_nhcw(), &layout_ngchw(), &layout_nhwgc(), &layout_nhgcw()}) {
    EXPECT_NE(nhw.labels(), *layout);
  }
  EXPECT_EQ(fmt::format("{}", layout_nhwc()), "[N,H,W,C]");
  EXPECT_EQ(fmt::format("{}", layout_ngchw()), "[N,G,C,H,W]");
  EXPECT_EQ(fmt::format("{}", layout_nhwgc()), "[N,H,W,G,C]");
  EXPECT_EQ(fmt::format("{}", layout_nhgcw()), "[N,H,G,C,W]");
  EXPECT_EQ(fmt::format("{}", layout_nhcw()), "[N,H,C,W]");
}

// Callers may hold and compare the returned references, so each call has to give the same object,
// also when two threads ask at once. Each thread writes its own slot, and the joins come before
// the slots are read.
TEST(AxisSizeMap, LayoutsAreBuiltOnce) {
  const AxisLabelSet* seen[2] = {};
  std::thread a([&] { seen[0] = &layout_nhcw(); });
  std::thread b([&] { seen[1] = &layout_nhcw(); });
  a.join();
  b.join();
  EXPECT_EQ(seen[0], seen[1]);
  EXPECT_EQ(seen[0], &layout_nhcw());
}

TEST(AxisSizeMap, Reader) {
  using base::json::ReadError;
  using base::json::read_error::FieldError;
  using base::json::read_error::FieldErrors;
  // The document lives only inside this lambda, so the map or error it returns must not point into
  // it.
  const auto read = [](std::string_view text) {
    auto doc = base::json::parse(text);
    EXPECT_TRUE(doc.has_value()) << text;
    return base::json::read<AxisSizeMap>(doc->root());
  };
  // Document order is kept; a repeated label keeps its first position.
  EXPECT_EQ(read(R"({"inner": {"Height": 4, "Width": 3, "Height": 5}})").value(),
            (AxisSizeMap{{{AxisLabel::Height, 5}, {AxisLabel::Width, 3}}}));
  // Every failure comes back wrapped under the field "inner", also when the member is absent. "H"
  // is refused as a key because keys are full names such as "Width".
  const struct {
    std::string_view json;
    ReadError error;
  } cases[] = {
      {R"({"inner": [1]})", FieldErrors{{FieldError{"inner", ReadError::wrong_kind("map")}}}},
      {R"({"inner": {"H": 1}})", FieldErrors{{FieldError{"inner", ReadError::wrong_kind("key")}}}},
      {R"({"inner": {"Width": -1}})", FieldErrors{{FieldError{"inner", base::json::read_error::OutOfRange{}}}}},
      {R"({})", FieldErrors{{FieldError{"inner", base::json::read_error::MissingMember{}}}}},
  };
  for (const auto& c : cases) {
    const auto map = read(c.json);
    // Stops the test on an unexpected success, since error() may only be asked of a failed result.
    ASSERT_FALSE(map.has_value()) << c.json;
    EXPECT_EQ(map.error(), c.error) << c.json << "\n  got: " << base::json::to_string(map.error());
  }
}

// Display and debug both give the full name here, unlike AxisLabel, and again a width adds no
// padding.
TEST(AxisClass, PrintsItsName) {
  EXPECT_EQ(fmt::format("{}", AxisClass::TrfMacRows), "TrfMacRows");
  EXPECT_EQ(fmt::format("{:>8}", AxisClass::Chip), "Chip");
  EXPECT_EQ(fmt::format("{:?}", AxisClass::InSlice), "InSlice");
}

// The braces hold the stride of the tag used as key, and the axis follows with its own numbers. A
// key without a stride, plain or symbolic, prints as _1. For the sparse key the 8 given after "C"
// is printed, not the 2 before it.
TEST(PackingEntry, Text) {
  const StridedAxis axis{L("c"), 4, 1};
  EXPECT_EQ(packing_entry_text(LS("C", 4), axis), "*C{_4} -> c=4:1");
  EXPECT_EQ(packing_entry_text(L("H"), axis), "*H{_1} -> c=4:1");
  EXPECT_EQ(packing_entry_text(Sym("C", sym_test::V("n")), axis), "*C{_1} -> c=4:1");
  EXPECT_EQ(packing_entry_text(Sparse("K", 9, 2, "C", 8), axis), "*C{_8} -> c=4:1");
  // Broadcast has a text in label_text, yet it cannot be the key of an entry: the call panics
  // instead of printing "B".
  EXPECT_EQ(base::testing::panic_message([&] { packing_entry_text(Broadcast(), axis); }),
            "called `Option::unwrap()` on a `None` value");
}

}  // namespace
}  // namespace npu_ir_common
