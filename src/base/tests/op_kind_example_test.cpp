/*
 * Runs the operator model through its payload type: reading from JSON, rendering, comparing,
 * dispatching by kind and copying. The later tests treat payloads as values, checking both that
 * copies share storage and that no write through one is seen in another.
 */
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "base/testing/read_json_text.h"
#include "op_kind_example.h"

namespace base::op_example {
namespace {

Result<OpPayload, json::ReadError> read_text(std::string_view text) { return testing::read_json_text<OpPayload>(text); }

TEST(OpKindExample, PayloadsReadRenderAndCompareThroughTheOneDefinition) {
  const struct {
    std::string_view json;
    OpPayload payload;
    std::string_view rendering;
  } cases[] = {
      {R"({"Add": {"alpha": 0.5}})", AddOp{0.5}, "Add { alpha: 0.5 }"},
      {R"({"Conv": {"kernel": 3, "dilations": [1, 2]}})", ConvOp{3, {1, 2}}, "Conv { kernel: 3, dilations: [1, 2] }"},
      {R"({"Reshape": {"shape": []}})", ReshapeOp{}, "Reshape { shape: [] }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const Result<OpPayload, json::ReadError> read = read_text(c.json);
    ASSERT_TRUE(read.has_value()) << to_string(read.error());
    EXPECT_EQ(*read, c.payload);
    EXPECT_EQ(fmt::format("{:?}", *read), c.rendering);
    EXPECT_EQ(debug_string(*read), c.rendering);
  }
  EXPECT_NE(OpPayload(ConvOp{3, {1}}), OpPayload(ConvOp{3, {2}}));
  EXPECT_NE(OpPayload(AddOp{}), OpPayload(ReshapeOp{}));
  // A field absent from the JSON is an error, even though a ConvOp built in code starts with empty
  // dilations.
  EXPECT_EQ(to_string(read_text(R"({"Conv": {"kernel": 3}})").error()), "field errors (dilations: missing field)");
  EXPECT_EQ(to_string(read_text(R"({"Pool": {}})").error()), "unknown enum variant");
}

TEST(OpKindExample, KindsIndexTheirTableAndTheDispatch) {
  const struct {
    OpPayload payload;
    OpKind kind;
    std::string_view printed_name;
    uint64_t output_elements;
  } cases[] = {
      {AddOp{}, OpKind::Add, "add", 10},
      {ConvOp{3, {}}, OpKind::Conv, "conv2d", 8},
      {ConvOp{11, {}}, OpKind::Conv, "conv2d", 0},
      {ReshapeOp{{2, 3}}, OpKind::Reshape, "reshape", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(debug_string(c.payload));
    EXPECT_EQ(c.payload.kind(), c.kind);
    // The enum value serves directly as row index, which holds because the table is in kind order.
    EXPECT_EQ(kOpKinds[static_cast<size_t>(c.payload.kind())].printed_name, c.printed_name);
    // With 10 input elements, add keeps 10, kernel 3 gives 10 - 3 + 1 = 8, kernel 11 does not fit
    // and gives 0, and the reshape gives 2 * 3 = 6 regardless of the input.
    EXPECT_EQ(output_elements(c.payload, 10), c.output_elements);
  }
}

// Copies behave as deep ones, assignment changes the kind with the payload, a moved-from value
// holds nothing (ASan reports a leak or a double free).
TEST(OpKindExample, PayloadsAreValues) {
  OpPayload conv = ConvOp{3, {1, 2}};
  OpPayload copy = conv;
  copy.get_if<ConvOp>()->dilations.push_back(4);
  EXPECT_EQ(conv.get_if<ConvOp>()->dilations, (std::vector<uint64_t>{1, 2}));
  EXPECT_EQ(conv.get_if<AddOp>(), nullptr);

  copy = OpPayload(ReshapeOp{{6}});
  EXPECT_EQ(copy.kind(), OpKind::Reshape);
  copy = conv;
  EXPECT_EQ(copy, conv);

  OpPayload moved = std::move(copy);
  EXPECT_EQ(moved, conv);
  const OpPayload taken = std::move(moved);
  // Two values that hold nothing compare equal, and differ from one that holds a payload.
  EXPECT_EQ(copy, moved);  // both moved from
  EXPECT_NE(copy, taken);
  EXPECT_EQ(testing::panic_message([&] { return output_elements(copy, 1); }), "visit of a moved-from enumeration");
  // Assigning makes a moved-from value usable again after its visit has panicked.
  copy = conv;
  EXPECT_EQ(output_elements(copy, 10), 8u);
  EXPECT_EQ(OpPayload().kind(), OpKind::Add);
}

// Copies share the payload until one is written; no write reaches another copy, also through
// a writable pointer handed out before the copy was made.
TEST(OpKindExample, CopiesShareThePayloadUntilOneIsWritten) {
  const OpPayload conv = ConvOp{3, {1, 2}};
  OpPayload copy = conv;
  // Reading goes through a const reference because get_if on a non-const payload hands out a
  // writable pointer and so ends the sharing. Equal addresses show that the payload is shared.
  const OpPayload& read = copy;
  EXPECT_EQ(read.get_if<ConvOp>(), conv.get_if<ConvOp>());

  copy.get_if<ConvOp>()->kernel = 5;
  EXPECT_NE(read.get_if<ConvOp>(), conv.get_if<ConvOp>());
  EXPECT_EQ(conv.get_if<ConvOp>()->kernel, 3u);

  ConvOp* held = copy.get_if<ConvOp>();
  // Since `held` can still write, this copy may not share with `copy`: it keeps 5 while the write
  // of 7 shows only through `copy`.
  const OpPayload later = copy;
  held->kernel = 7;
  EXPECT_EQ(later.get_if<ConvOp>()->kernel, 5u);
  EXPECT_EQ(read.get_if<ConvOp>()->kernel, 7u);

  OpPayload shared = conv;
  // make_mut separates the storage without changing the value, so the addresses differ but the
  // payloads stay equal.
  shared.make_mut();
  EXPECT_NE(std::as_const(shared).get_if<ConvOp>(), conv.get_if<ConvOp>());
  EXPECT_EQ(shared, conv);
  // Replacing the other holders must not free or alter the payload that `conv` still uses.
  copy = OpPayload();
  shared = OpPayload();
  EXPECT_EQ(conv.get_if<ConvOp>()->dilations, (std::vector<uint64_t>{1, 2}));
}

}  // namespace
}  // namespace base::op_example
