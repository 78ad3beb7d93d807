#include "compiler/bridge_proto.h"

#include <array>

#include "base/utf8.h"

namespace compiler {

namespace {

enum WireType : uint8_t {
  kVarint = 0,
  kSixtyFourBit = 1,
  kLengthDelimited = 2,
  kStartGroup = 3,
  kEndGroup = 4,
  kThirtyTwoBit = 5
};

constexpr std::array<std::string_view, 6> kWireTypeNames = {"Varint",     "SixtyFourBit", "LengthDelimited",
                                                            "StartGroup", "EndGroup",     "ThirtyTwoBit"};

// Encoding runs twice over the same code: once counting bytes, once writing them.
struct Counter {
  std::size_t size = 0;
  void byte(uint8_t) { ++size; }
  void bytes(std::string_view text) { size += text.size(); }
};
struct Writer {
  std::vector<uint8_t>& out;
  void byte(uint8_t value) { out.push_back(value); }
  void bytes(std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }
};

template <class Sink>
void put_varint(Sink& sink, uint64_t value) {
  while (value >= 0x80) {
    sink.byte(static_cast<uint8_t>(value | 0x80));
    value >>= 7;
  }
  sink.byte(static_cast<uint8_t>(value));
}

template <class Sink>
void put_key(Sink& sink, uint32_t number, WireType wire) {
  put_varint(sink, uint64_t{number} * 8 + wire);
}

template <class Sink>
void put_text(Sink& sink, uint32_t number, std::string_view text) {
  put_key(sink, number, kLengthDelimited);
  put_varint(sink, text.size());
  sink.bytes(text);
}

template <class Sink>
void put(Sink& sink, uint32_t number, const std::optional<std::string>& text) {
  if (text) put_text(sink, number, *text);
}
template <class Sink>
void put(Sink& sink, uint32_t number, const std::optional<bool>& flag) {
  if (!flag) return;
  put_key(sink, number, kVarint);
  sink.byte(*flag ? 1 : 0);
}
template <class Sink>
void put(Sink& sink, uint32_t number, const std::optional<int64_t>& value) {
  if (!value) return;
  put_key(sink, number, kVarint);
  put_varint(sink, static_cast<uint64_t>(*value));
}

// An embedded message: its key, its size, then its fields.
template <class Sink, class Message>
void put_message(Sink& sink, uint32_t number, const Message& message) {
  Counter counter;
  put_fields(counter, message);
  put_key(sink, number, kLengthDelimited);
  put_varint(sink, counter.size);
  put_fields(sink, message);
}

template <class Sink>
void put_fields(Sink&, const GetVersionRequest&) {}

template <class Sink>
void put_choice(Sink& sink, uint32_t first_number, const OneofChoice& choice) {
  if (choice.member == 1 || choice.member == 2) {
    put_message(sink, first_number + choice.member - 1, GetVersionRequest{});
  } else if (choice.member == 3) {
    put_text(sink, first_number + 2, choice.text);
  }
}

template <class Sink>
void put_fields(Sink& sink, const CompileOptions& o) {
  put(sink, 1, o.target_ir);
  put(sink, 2, o.text_option_2);
  put(sink, 3, o.text_option_3);
  put(sink, 4, o.integer_option_4);
  put(sink, 5, o.flag_option_5);
  put(sink, 6, o.flag_option_6);
  put(sink, 7, o.target_npu);
  put(sink, 8, o.flag_option_8);
  put(sink, 9, o.integer_option_9);
  put(sink, 10, o.integer_option_10);
  put(sink, 11, o.integer_option_11);
  put(sink, 12, o.flag_option_12);
  put(sink, 13, o.flag_option_13);
  put(sink, 14, o.text_option_14);
  put(sink, 15, o.flag_option_15);
  put_choice(sink, 16, o.choice_a);
  put_choice(sink, 19, o.choice_b);
  put(sink, 22, o.text_option_22);
  put(sink, 23, o.text_option_23);
}

template <class Sink>
void put_fields(Sink& sink, const CompileRequest& r) {
  if (r.options) put_message(sink, 1, *r.options);
  put(sink, 2, r.config_yaml);
  put(sink, 3, r.request_text_3);
  for (const std::string& model : r.models) put_text(sink, 4, model);
  put(sink, 5, r.request_flag_5);
  put(sink, 6, r.request_text_6);
  put(sink, 7, r.request_text_7);
}

template <class Sink>
void put_fields(Sink& sink, const BridgeRequest& r) {
  if (const auto* query = std::get_if<GetVersionRequest>(&r.request)) put_message(sink, 1, *query);
  if (const auto* compile = std::get_if<CompileRequest>(&r.request)) put_message(sink, 2, *compile);
}

// Decoding: a cursor over one message's bytes, with the nesting budget shared by all levels.
struct Failure {
  DecodeError error;
};

class Reader {
 public:
  Reader(std::string_view bytes, int& budget) : bytes_(bytes), budget_(budget) {}

  bool done() const { return position_ == bytes_.size(); }

  uint64_t varint() {
    uint64_t value = 0;
    for (int i = 0; i < 10; ++i) {
      if (position_ == bytes_.size()) fail("buffer underflow");
      const auto byte = static_cast<uint8_t>(bytes_[position_++]);
      value |= uint64_t{byte & 0x7Fu} << (7 * i);
      if (byte < 0x80) return value;
    }
    fail("invalid varint");
  }

  // The field number and wire type of the next key.
  std::pair<uint32_t, WireType> key() {
    const uint64_t key = varint();
    if (key > 0xFFFFFFFFu) fail(fmt::format("invalid key value: {}", key));
    const auto wire = static_cast<uint32_t>(key & 7);
    if (wire > kThirtyTwoBit) fail(fmt::format("invalid wire type value: {}", wire));
    const auto number = static_cast<uint32_t>(key >> 3);
    if (number == 0) fail("invalid tag value: 0");
    return {number, static_cast<WireType>(wire)};
  }

  std::string_view take(uint64_t count) {
    if (count > bytes_.size() - position_) fail("buffer underflow");
    std::string_view taken = bytes_.substr(position_, count);
    position_ += count;
    return taken;
  }
  std::string_view delimited() { return take(varint()); }
  // A reader over the next length-delimited field, sharing the nesting budget.
  Reader embedded() { return Reader(delimited(), budget_); }

  std::string text() {
    std::string_view bytes = delimited();
    if (!base::is_valid_utf8(bytes)) fail("invalid string value: data is not UTF-8 encoded");
    return std::string(bytes);
  }

  void expect(WireType found, WireType expected) {
    if (found != expected) {
      fail(fmt::format("invalid wire type: {} (expected {})", kWireTypeNames[found], kWireTypeNames[expected]));
    }
  }

  void skip(uint32_t number, WireType wire) {
    enter();
    switch (wire) {
      case kVarint: varint(); break;
      case kSixtyFourBit: take(8); break;
      case kThirtyTwoBit: take(4); break;
      case kLengthDelimited: delimited(); break;
      case kEndGroup: fail("unexpected end group tag");
      case kStartGroup:
        for (;;) {
          if (done()) fail("buffer underflow");
          auto [inner, inner_wire] = key();
          if (inner_wire == kEndGroup) {
            if (inner != number) fail("unexpected end group tag");
            break;
          }
          skip(inner, inner_wire);
        }
        break;
    }
    leave();
  }

  void enter() {
    if (budget_ == 0) fail("recursion limit reached");
    --budget_;
  }
  void leave() { ++budget_; }

  [[noreturn]] static void fail(std::string description) { throw Failure{DecodeError{std::move(description), {}}}; }

 private:
  std::string_view bytes_;
  std::size_t position_ = 0;
  int& budget_;
};

constexpr int kRecursionBudget = 100;

// Runs one field's decoding, adding the message and field to the path of a failure in it.
template <class F>
void in_field(std::string_view message, std::string_view field, F&& decode) {
  try {
    decode();
  } catch (Failure& failure) {
    failure.error.path.push_back(fmt::format("{}.{}", message, field));
    throw;
  }
}

// A repeated varint field: one value, or a packed list of them.
void read_numbers(Reader& reader, WireType wire, std::vector<uint32_t>& out) {
  if (wire != kLengthDelimited) {
    reader.expect(wire, kVarint);
    out.push_back(static_cast<uint32_t>(reader.varint()));
    return;
  }
  std::string_view packed = reader.delimited();
  int unused_budget = 0;
  Reader inner(packed, unused_budget);
  while (!inner.done()) {
    try {
      out.push_back(static_cast<uint32_t>(inner.varint()));
    } catch (Failure&) {
      Reader::fail("delimited length exceeded");
    }
  }
}

void merge_output(Reader& reader, CompilerOutput& out) {
  while (!reader.done()) {
    auto [number, wire] = reader.key();
    switch (number) {
      case 1:
        in_field("CompilerOutput", "output", [&] {
          reader.expect(wire, kLengthDelimited);
          out.output = std::string(reader.delimited());
        });
        break;
      case 2:
        in_field("CompilerOutput", "number_of_models", [&] {
          reader.expect(wire, kVarint);
          out.number_of_models = static_cast<int32_t>(reader.varint());
        });
        break;
      case 3: in_field("CompilerOutput", "inputs", [&] { read_numbers(reader, wire, out.inputs); }); break;
      case 4: in_field("CompilerOutput", "outputs", [&] { read_numbers(reader, wire, out.outputs); }); break;
      case 5:
        in_field("CompilerOutput", "compile_summary", [&] {
          reader.expect(wire, kLengthDelimited);
          out.compile_summary = std::string(reader.delimited());
        });
        break;
      case 6:
        in_field("CompilerOutput", "graph_metadata", [&] {
          reader.expect(wire, kLengthDelimited);
          out.graph_metadata = reader.text();
        });
        break;
      default: reader.skip(number, wire);
    }
  }
}

template <class Message, class Decode>
base::Result<Message, DecodeError> decode(std::string_view bytes, Decode&& fields) {
  int budget = kRecursionBudget;
  Reader reader(bytes, budget);
  Message message;
  try {
    while (!reader.done()) {
      auto [number, wire] = reader.key();
      fields(reader, message, number, wire);
    }
  } catch (Failure& failure) {
    return base::unexpected(std::move(failure.error));
  }
  return message;
}

}  // namespace

std::vector<uint8_t> encode_bridge_request(const BridgeRequest& request) {
  Counter counter;
  put_fields(counter, request);
  std::vector<uint8_t> out;
  out.reserve(counter.size);
  Writer writer{out};
  put_fields(writer, request);
  return out;
}

base::Result<GetVersionResponse, DecodeError> decode_get_version_response(std::string_view bytes) {
  return decode<GetVersionResponse>(bytes, [](Reader& reader, GetVersionResponse& m, uint32_t number, WireType wire) {
    static constexpr std::array<std::string_view, 3> kFields = {"version", "git_revision", "build_time"};
    std::string* targets[] = {&m.version, &m.git_revision, &m.build_time};
    if (number < 1 || number > 3) return reader.skip(number, wire);
    in_field("GetVersionResponse", kFields[number - 1], [&] {
      reader.expect(wire, kLengthDelimited);
      *targets[number - 1] = reader.text();
    });
  });
}

base::Result<CompileResponse, DecodeError> decode_compile_response(std::string_view bytes) {
  return decode<CompileResponse>(bytes, [](Reader& reader, CompileResponse& m, uint32_t number, WireType wire) {
    if (number == 2) {
      in_field("CompileResponse", "result", [&] {
        reader.expect(wire, kVarint);
        m.result = CompileErrorValue{static_cast<uint32_t>(reader.varint())};
      });
    } else if (number == 3) {
      in_field("CompileResponse", "result", [&] {
        reader.expect(wire, kLengthDelimited);
        if (!std::holds_alternative<CompilerOutput>(m.result)) m.result = CompilerOutput{};
        Reader inner = reader.embedded();
        reader.enter();
        merge_output(inner, std::get<CompilerOutput>(m.result));
        reader.leave();
      });
    } else {
      reader.skip(number, wire);
    }
  });
}

fmt::appender format_display(fmt::appender out, const GetVersionResponse& response) {
  return fmt::format_to(out, "{} (rev: {} built_at: {})", response.version, response.git_revision, response.build_time);
}

fmt::appender format_display(fmt::appender out, const DecodeError& error) {
  out = fmt::format_to(out, "failed to decode Protobuf message: ");
  for (const std::string& level : error.path) out = fmt::format_to(out, "{}: ", level);
  return fmt::format_to(out, "{}", error.description);
}

}  // namespace compiler
