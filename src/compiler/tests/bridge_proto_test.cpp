/*
 * Pins the bytes that bridge requests encode to, and the values and error texts that replies
 * decode to. The expected bytes are spelled out in Protobuf wire format, where a key is the field
 * number times eight plus the wire type: 0x12 is field 2 with a length before its content. The
 * first test goes from structs to bytes, the second from bytes to structs, and the third feeds
 * malformed bytes and compares the whole error text. The tests share no state and start no
 * compiler process.
 */
#include "compiler/bridge_proto.h"

#include <gtest/gtest.h>

#include <string>

#include "compiler/bridge_error.h"

namespace compiler {
namespace {

// Built from the iterator range, so that zero bytes survive; the expected literals carry explicit
// lengths for the same reason.
std::string bytes_of(const std::vector<uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(BridgeProto, EncodesTheRequests) {
  EXPECT_EQ(bytes_of(encode_bridge_request(BridgeRequest{GetVersionRequest{}})), std::string("\x0A\x00", 2));
  // With no member chosen nothing is written, while the empty version query above still takes a
  // key and a zero length.
  EXPECT_EQ(encode_bridge_request(BridgeRequest{}).size(), 0u);

  CompileRequest compile;
  compile.options = CompileOptions{};
  compile.options->target_ir = "edf";
  // False is still written once set, as 0x28 0x00; the second message below leaves the flag unset
  // and has no such bytes. The literal is split before "edf" because e, d and f are hex digits and
  // would be read into the escape.
  compile.request_flag_5 = false;
  // clang-format off
  EXPECT_EQ(bytes_of(encode_bridge_request(BridgeRequest{compile})),
            std::string("\x12\x09\x0A\x05\x0A\x03" "edf" "\x28\x00", 11));
  // clang-format on

  // Two-byte keys, oneof members at their own number, a negative integer as ten varint bytes,
  // a 200-byte model with a two-byte length.
  CompileRequest rich;
  rich.options = CompileOptions{};
  rich.options->flag_option_15 = true;
  rich.options->integer_option_4 = -1;
  rich.options->choice_a.member = 2;
  rich.options->choice_b = OneofChoice{3, "x"};
  rich.models = {std::string(200, 'm')};
  const std::string encoded = bytes_of(encode_bridge_request(BridgeRequest{rich}));
  // Fields come in ascending number, not in the order they were set: 11 bytes for field 4, 2 for
  // field 15, 3 for field 17 and 4 for field 21 make the 20 bytes announced as 0x14 below.
  const std::string options(
      "\x20\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\x01"
      "\x78\x01"
      "\x8A\x01\x00"
      "\xAA\x01\x01x",
      20);
  // The outer length is 2 + 20 + 3 + 200 = 225, in varint form 0xE1 0x01 (97 + 128).
  EXPECT_EQ(encoded,
            std::string("\x12\xE1\x01\x0A\x14", 5) + options + std::string("\x22\xC8\x01", 3) + std::string(200, 'm'));
}

TEST(BridgeProto, DecodesReplies) {
  // An empty message is a valid reply with default fields. The next reply carries its fields in
  // the order 1, 3, 2, which must make no difference.
  EXPECT_EQ(*decode_get_version_response(""), GetVersionResponse{});
  // clang-format off
  EXPECT_EQ(*decode_get_version_response(std::string("\x0A\x03" "0.1" "\x1A\x01T" "\x12\x01r", 11)),
            (GetVersionResponse{"0.1", "r", "T"}));
  // clang-format on
  EXPECT_EQ(fmt::format("{}", GetVersionResponse{"0.11.0-dev", "c5be5877b", "T"}),
            "0.11.0-dev (rev: c5be5877b built_at: T)");

  // Unknown field 1 skipped; error 13.
  auto error = decode_compile_response(std::string("\x08\x05\x10\x0D", 4));
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->result, (decltype(error->result){CompileErrorValue{13}}));
  EXPECT_EQ(compile_error_code_text(*compile_error_code_from_wire(13)), "Empty input file");

  // Two outputs merge: later bytes replace, lists append, packed and unpacked alike; an error
  // after an output replaces it.
  const std::string first(
      "\x1A\x05\x0A\x01"
      "a"
      "\x18\x07",
      7);
  // Here the list is packed, key 0x1A with two bytes holding 8 and 9; in the first output the same
  // field is a single varint under key 0x18.
  const std::string second(
      "\x1A\x07\x0A\x01"
      "b"
      "\x1A\x02\x08\x09",
      9);
  auto merged = decode_compile_response(first + second);
  ASSERT_TRUE(merged.has_value());
  const auto& output = std::get<CompilerOutput>(merged->result);
  EXPECT_EQ(output.output, "b");
  EXPECT_EQ(output.inputs, (std::vector<uint32_t>{7, 8, 9}));
  EXPECT_TRUE(std::holds_alternative<CompileErrorValue>(decode_compile_response(first + "\x10\x02")->result));
}

TEST(BridgeProto, RefusesMalformedReplies) {
  struct Case {
    std::string bytes;
    // Picks the decoder: the compile reply when true, the version reply when false.
    bool compile;
    std::string text;
  };
  const std::string prefix = "failed to decode Protobuf message: ";
  const Case cases[] = {
      {std::string("\x0A\x02\xC3\x28", 4), false,
       "GetVersionResponse.version: invalid string value: data is not UTF-8 encoded"},
      // clang-format off
      {std::string("\x0A\x05" "ab", 4), false, "GetVersionResponse.version: buffer underflow"},
      // clang-format on
      {std::string("\x08\x01", 2), false,
       "GetVersionResponse.version: invalid wire type: Varint (expected LengthDelimited)"},
      {std::string(11, '\xFF'), false, "invalid varint"},
      {std::string("\xF8\xFF\xFF\xFF\x7F\x00", 6), false, "invalid key value: 34359738360"},
      {std::string("\x0E", 1), false, "invalid wire type value: 6"},
      {std::string("\x02\x00", 2), false, "invalid tag value: 0"},
      {std::string("\x24", 1), false, "unexpected end group tag"},
      {std::string("\x23\x2C", 2), false, "unexpected end group tag"},
      {std::string("\x1A\x04\x1A\x02\x08\x80", 6), true,
       "CompilerOutput.inputs: CompileResponse.result: delimited length exceeded"},
      {std::string("\x12\x00", 2), true,
       "CompileResponse.result: invalid wire type: LengthDelimited (expected Varint)"},
      // A list of varints, packed or not, arrives in neither form.
      {std::string("\x1A\x05\x1D\x01\x00\x00\x00", 7), true,
       "CompilerOutput.inputs: CompileResponse.result: invalid wire type: ThirtyTwoBit (expected Varint)"},
      {std::string("\x1A\x09\x21\x01\x00\x00\x00\x00\x00\x00\x00", 11), true,
       "CompilerOutput.outputs: CompileResponse.result: invalid wire type: SixtyFourBit (expected Varint)"},
  };
  for (const Case& c : cases) {
    const std::string text = c.compile ? fmt::format("{}", decode_compile_response(c.bytes).error())
                                       : fmt::format("{}", decode_get_version_response(c.bytes).error());
    EXPECT_EQ(text, prefix + c.text) << c.text;
  }
  // A hundred nested groups exhaust the nesting budget.
  std::string nested;
  // The groups are balanced, so only their depth can be the reason for the refusal.
  for (int i = 0; i < 101; ++i) nested += '\x23';
  for (int i = 0; i < 101; ++i) nested += '\x24';
  EXPECT_EQ(fmt::format("{}", decode_get_version_response(nested).error()), prefix + "recursion limit reached");
}

}  // namespace
}  // namespace compiler
