/*
 * Feeds hand-built byte sequences to the reader that splits a serialised IR into a JSON document
 * and a table of tensor buffers. A file is an 8-byte length, the document, then a map: a count of
 * buffers with their keys and contents, and a count of nested entries that hold further maps. The
 * tests cover which bytes are taken for such a file at all, the errors for short, oversized or too
 * deeply nested input, and the decoded buffers, which share the file's memory.
 */
#include "npu-ir/loader/envelope.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"
#include "file_bytes.h"

namespace npu_ir {
namespace {

using npu_ir_common::IrBuffer;
using npu_ir_common::TensorIndex;

using testing::buffer_text;
using testing::FileBytes;
using testing::kEndOfFile;

std::string error_of(const IrBuffer& file) {
  auto envelope = decode_envelope(file);
  return envelope.has_value() ? std::string("loaded") : envelope.error().message();
}

// A document, then a table with buffers for tensors 3 (stored twice), 5 (empty) and one
// nested entry of two maps, the second holding a buffer of its own; then bytes past the end.
FileBytes sample() {
  FileBytes out;
  // The count is 3 although only two different keys follow, because it counts stored entries and
  // tensor 3 is stored twice.
  out.document(R"({"Dfg": {}})").integer(3).buffer(3, "old").buffer(5, "").buffer(3, "new");
  // These are the number of nested entries, the operator index 7 and the number of its maps.
  out.integer(1).integer(7).integer(2);
  // Even an empty map takes two counts, one for its buffers and one for its nested entries.
  out.integer(0).integer(0);
  out.integer(1).buffer(0, "inner").integer(0);
  return out;
}

// What is read as a serialised IR (its reader's error is the load's) and what goes to the
// compiler as a model of another format.
TEST(Envelope, BytesThatCannotBeAnotherModelAreReadAsAnIr) {
  const auto with_text = [](std::string_view text) { return FileBytes{}.text(text).bytes; };
  const auto framed = [](std::string_view document) { return FileBytes{}.document(document).empty_map().bytes; };
  const std::vector<uint8_t> sample_bytes = sample().bytes;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool read;
  };
  // A complete document passes when it is any JSON, or blank. When the length runs past the end,
  // the bytes that are there decide: the IR cut to 12 bytes still shows the start of an object
  // after its length, while "[1]" does not. A length with nothing behind it also passes, so its
  // reader reports the early end.
  const Case cases[] = {
      {"empty", {}, true},
      {"7 bytes", with_text("\x05\0\0\0\0\0\0"), true},
      {"only a length", FileBytes{}.integer(500).bytes, true},
      {"an empty document", framed(""), true},
      {"a document of white space", framed(" \n"), true},
      {"null", framed("null"), true},
      {"an array", framed(" [1]"), true},
      {"a string", framed("\"Edf\""), true},
      {"an IR", sample_bytes, true},
      {"an IR cut short", {sample_bytes.begin(), sample_bytes.begin() + 12}, true},
      {"text", with_text("not a model"), false},
      {"a length framing no JSON", framed("<xml/>"), false},
      {"a length past the end and no object", FileBytes{}.integer(500).text("[1]").bytes, false},
  };
  for (const Case& c : cases) EXPECT_EQ(begins_as_envelope(c.bytes), c.read) << c.name;
}

TEST(Envelope, FailsOnShortOrHostileLengthsBeforeReservingAnything) {
  // This is far more than a file can hold, so each length or count has to be held against the
  // bytes left before it is used. Reserving a vector of that size would throw instead of giving
  // the end-of-file error. In the bad JSON case the table is complete, which leaves the x at
  // column 4 as the only fault.
  const uint64_t kHuge = uint64_t{1} << 63;
  const struct {
    std::string_view name;
    FileBytes bytes;
    std::string_view expected;
  } cases[] = {
      {"no bytes", FileBytes{}, kEndOfFile},
      {"seven bytes", FileBytes{{1, 0, 0, 0, 0, 0, 0}}, kEndOfFile},
      {"document of 2^63 bytes", FileBytes{}.integer(kHuge).text("{}"), kEndOfFile},
      {"document without a table", FileBytes{}.document("{}"), kEndOfFile},
      {"2^63 buffers", FileBytes{}.document("{}").integer(kHuge).integer(0), kEndOfFile},
      {"buffer of 2^63 bytes", FileBytes{}.document("{}").integer(1).integer(0).integer(kHuge).integer(0), kEndOfFile},
      {"2^63 nested entries", FileBytes{}.document("{}").integer(0).integer(kHuge), kEndOfFile},
      {"2^63 maps", FileBytes{}.document("{}").integer(0).integer(1).integer(0).integer(kHuge).integer(0), kEndOfFile},
      {"bad JSON", FileBytes{}.document("{} x").integer(0).integer(0), "trailing characters at line 1 column 4"},
      {"JSON and sixteen zero bytes", FileBytes{}.document(R"({"Edf": {}})").integer(0).integer(0), "loaded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(error_of(c.bytes.file()), c.expected);
  }
}

TEST(Envelope, ReadsBuffersAsWindowsOnTheFileAndKeepsLaterKeys) {
  // The extra text follows a complete table and must not make the load fail.
  const IrBuffer file = sample().text("ignored").file();
  auto envelope = decode_envelope(file);
  ASSERT_TRUE(envelope.has_value()) << envelope.error().message();
  EXPECT_TRUE(envelope->document.root().as_object().find("Dfg") != nullptr);

  const NestedBufferMap& top = envelope->buffer_map;
  // Three entries were stored, but the second one for tensor 3 replaces the first. Tensor 5 keeps
  // its key although its buffer is empty.
  ASSERT_EQ(top.buffers.size(), 2u);
  const IrBuffer& replaced = top.buffers.at(TensorIndex{3});
  EXPECT_EQ(buffer_text(replaced), "new");
  // Equal pointers show that the content was not copied. The offset counts from the start of the
  // file, so slicing the file itself at that place gives the same text.
  EXPECT_EQ(replaced.memory().ptr, file.memory().ptr);
  EXPECT_EQ(buffer_text(file.slice(replaced.offset(), 3).value()), "new");
  EXPECT_TRUE(top.buffers.at(TensorIndex{5}).is_empty());

  ASSERT_EQ(top.nested.size(), 1u);
  const std::vector<NestedBufferMap>& maps = top.nested.at(OperatorIndex{7});
  ASSERT_EQ(maps.size(), 2u);
  EXPECT_TRUE(maps[0].buffers.empty() && maps[0].nested.empty());
  EXPECT_EQ(buffer_text(maps[1].buffers.at(TensorIndex{0})), "inner");
  EXPECT_EQ(maps[1].buffers.at(TensorIndex{0}).memory().ptr, file.memory().ptr);
}

TEST(Envelope, EveryTruncationEndsTheFileEarly) {
  const FileBytes whole = sample();
  // The whole sample has to load first, otherwise the failures below would prove nothing about the
  // cuts. It has no bytes after its table, so each cut loses something the reader needs. A cut
  // inside the document must also report the end of the file, not a JSON error.
  ASSERT_EQ(error_of(whole.file()), "loaded");
  for (std::size_t end = 0; end < whole.bytes.size(); ++end) {
    SCOPED_TRACE(end);
    FileBytes prefix{{whole.bytes.begin(), whole.bytes.begin() + static_cast<std::ptrdiff_t>(end)}};
    EXPECT_EQ(error_of(prefix.file()), kEndOfFile);
  }
}

TEST(Envelope, BoundsHowDeeplyMapsNest) {
  // `depth` maps, each but the last holding the next as the one map of key 0.
  auto chain = [](std::size_t depth) {
    FileBytes out;
    out.document("{}");
    // Each outer map is four integers: no buffers, one nested entry, key 0 and one map, which is
    // the next turn of the loop. A depth of 1 skips the loop and leaves just the innermost empty
    // map.
    for (std::size_t i = 1; i < depth; ++i) out.integer(0).integer(1).integer(0).integer(1);
    out.integer(0).integer(0);
    return out.file();
  };
  // The limit itself is allowed and one more is refused. The chain of 100,000 maps is well formed,
  // so only the depth check can reject it, and it must do so with an error before deep nesting can
  // use up the stack.
  EXPECT_EQ(error_of(chain(kMaxBufferMapDepth)), "loaded");
  EXPECT_EQ(error_of(chain(kMaxBufferMapDepth + 1)), "buffer maps nest deeper than 64");
  EXPECT_EQ(error_of(chain(100'000)), "buffer maps nest deeper than 64");
}

}  // namespace
}  // namespace npu_ir
