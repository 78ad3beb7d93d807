/*
 * Pins the JSON form of the artifact records by round trip: each row's text is read into a record
 * type and written back, and the result is compared as one string. The expected column therefore
 * holds either the normalised JSON or "error: " with the exact message. expect_cases runs such a
 * table for one type, while tests about a single member first wrap the row's input in an otherwise
 * valid object. A failing write, the bucket order and the layout and placement helpers are called
 * directly, since a text table cannot show them.
 */
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "llm-common/tests/artifact_test_support.h"

namespace llm_common {
namespace {

using testing::Case;
using testing::read_and_write;

// T cannot be deduced from a braced list, so callers name the record type. EXPECT_EQ lets the
// later rows run after a mismatch, and the streamed input tells which row failed.
template <class T>
void expect_cases(std::initializer_list<Case> cases) {
  for (const Case& c : cases) EXPECT_EQ(read_and_write<T>(c.input), c.expected) << c.input;
}

TEST(ArtifactRecords, ObjectAndArrayFormsOfARecord) {
  // The object form lets the last of two equal keys win and skips unknown keys; the array form is
  // positional and must have exactly as many elements as the struct has fields. Key case matters,
  // so "Major" counts as unknown and `major` is then missing. With two bad values the error is
  // about `major`, although `minor` stands first in the text. An integer out of range is an
  // invalid value, whereas 1.0 is an invalid type even though it is whole; 18446744073709551615 is
  // 2^64 - 1, the largest value that fits.
  expect_cases<SchemaVersion>({
      {R"({"major":1,"major":2,"minor":0})", R"({"major":2,"minor":0})"},
      {R"({"minor": 0, "major": 1, "comment": [1]})", R"({"major":1,"minor":0})"},
      {"[1, 0]", R"({"major":1,"minor":0})"},
      {"[1]", "error: invalid length 1, expected struct SchemaVersion with 2 elements"},
      {"[1, 0, 0]", "error: invalid length 3, expected fewer elements in array"},
      {R"("1.0")", R"(error: invalid type: string "1.0", expected struct SchemaVersion)"},
      {"null", "error: invalid type: null, expected struct SchemaVersion"},
      {R"({"Major": 1, "minor": 0})", "error: missing field `major`"},
      {R"({"minor": "y", "major": "x"})", R"(error: invalid type: string "x", expected usize)"},
      {R"({"major": -1, "minor": 0})", "error: invalid value: integer `-1`, expected usize"},
      {R"({"major": 1.0, "minor": 0})", "error: invalid type: floating point `1.0`, expected usize"},
      {R"({"major": 18446744073709551615, "minor": 0})", R"({"major":18446744073709551615,"minor":0})"},
  });
  // An optional field may be left out of the object form and is then written as null, but the
  // array form still needs its element, so [] fails with length 0.
  expect_cases<PipelineMetadata>({
      {"{}", R"({"output_logits_size":null})"},
      {"[5]", R"({"output_logits_size":5})"},
      {"[]", "error: invalid length 0, expected struct PipelineMetadata with 1 element"},
  });
}

TEST(ArtifactRecords, ScalarFieldTypes) {
  // Members without the outer braces, so that the lambda below can join them with the fields under
  // test into one complete object.
  constexpr std::string_view ids = R"("name": "n", "velmora_llm_version": "1", "velmora_compiler_version": "2")";
  // Doubled braces are literal ones in a format string: the result is "{", the ids, ", ", the
  // fields and "}".
  const auto metadata = [&](std::string_view fields) { return fmt::format("{{{}, {}}}", ids, fields); };
  EXPECT_EQ(read_and_write<ArtifactMetadata>(metadata(R"("artifact_id": "a\t\"/\u00e9\u0001", "timestamp": -5)")),
            "{\"artifact_id\":\"a\\t\\\"/\u00e9\\u0001\",\"name\":\"n\",\"timestamp\":-5,"
            "\"velmora_llm_version\":\"1\",\"velmora_compiler_version\":\"2\"}");
  // 9223372036854775808 is 2^63, one more than an i64 holds. 1.7e9 is whole but is still refused
  // as floating point, and the message prints it in expanded form.
  for (const Case& c : std::initializer_list<Case>{
           {R"("artifact_id": "a", "timestamp": 9223372036854775808)",
            "error: invalid value: integer `9223372036854775808`, expected i64"},
           {R"("artifact_id": "a", "timestamp": 1.7e9)",
            "error: invalid type: floating point `1700000000.0`, expected i64"},
           {R"("artifact_id": null, "timestamp": 0)", "error: invalid type: null, expected a string"},
           // The key that sorts first is reported.
           {R"("timestamp": true, "artifact_id": 7)", "error: invalid type: integer `7`, expected a string"},
       }) {
    EXPECT_EQ(read_and_write<ArtifactMetadata>(metadata(c.input)), c.expected) << c.input;
  }
  // Both numbers lie one step outside the i32 range of -2147483648 to 2147483647. A null list is
  // an error and is not read as an empty one.
  expect_cases<GeneratorConfig>({
      {R"({"position_id_pad": 2147483648, "buckets": [], "model_qname": "m"})",
       "error: invalid value: integer `2147483648`, expected i32"},
      {R"({"position_id_pad": -2147483649, "buckets": [], "model_qname": "m"})",
       "error: invalid value: integer `-2147483649`, expected i32"},
      {R"({"position_id_pad": 0, "buckets": null, "model_qname": "m"})",
       "error: invalid type: null, expected a sequence"},
  });
  // Numbers are not converted to booleans, not even 0 or 1.
  expect_cases<OptimizationConfig>({
      {R"({"optimize_rope": 1})", "error: invalid type: integer `1`, expected a boolean"},
  });
}

TEST(ArtifactRecords, GeneratorConfigurations) {
  // Optional members left out of the input are written as explicit nulls, so the output has all
  // eight. When several required members are missing, the first in record order is named:
  // {"buckets": []} also lacks model_qname, but position_id_pad is reported. The long array row
  // mixes both forms at every level: one bucket is an object and the next is [4, 2048, 2047], and
  // [2, 128] becomes beam_width 2 and max_new_tokens 128. Seven elements fail even though the
  // eighth could only add an optional value.
  expect_cases<GeneratorConfig>({
      {R"({"position_id_pad": 0, "buckets": [], "model_qname": "m"})",
       R"({"position_id_pad":0,"buckets":[],"model_qname":"m","paged_attention_config":null,"packing_type":null,)"
       R"("kv_cache_sharing_across_beams_config":null,"num_speculative_tokens":null,"unpadded_vocab_size":null})"},
      {R"({"buckets": []})", "error: missing field `position_id_pad`"},
      {R"([-1, [{"batch_size": 1, "attention_size": 1024, "kv_cache_size": 0}, [4, 2048, 2047]], "m",)"
       R"( {"block_size": 16}, {"GREEDY": null}, [2, 128], 4, null])",
       R"({"position_id_pad":-1,"buckets":[{"batch_size":1,"attention_size":1024,"kv_cache_size":0},)"
       R"({"batch_size":4,"attention_size":2048,"kv_cache_size":2047}],"model_qname":"m",)"
       R"("paged_attention_config":{"block_size":16,"padding_block_idx":null},"packing_type":"GREEDY",)"
       R"("kv_cache_sharing_across_beams_config":{"beam_width":2,"max_new_tokens":128},)"
       R"("num_speculative_tokens":4,"unpadded_vocab_size":null})"},
      {R"([0, [], "m", null, null, null, null])",
       "error: invalid length 7, expected struct GeneratorConfig with 8 elements"},
      {R"({"position_id_pad": 0, "buckets": [[1, 1024]], "model_qname": "m"})",
       "error: invalid length 2, expected struct Bucket with 3 elements"},
      {R"({"position_id_pad": 0, "buckets": [{"batch_size": 1, "attention_size": 2}], "model_qname": "m"})",
       "error: missing field `kv_cache_size`"},
  });
  // Leaves only the packing_type value open, so an error in a row below can come from nothing else
  // in the object.
  const auto with_packing = [](std::string_view packing) {
    return fmt::format(R"({{"position_id_pad": 0, "buckets": [], "model_qname": "m", "packing_type": {}}})", packing);
  };
  // A variant is either its name as a string or a map with that name as the single key and null as
  // the value. An empty map and a map with two keys give the same error, and names are
  // case-sensitive.
  for (const Case& c : std::initializer_list<Case>{
           {R"("greedy")", "error: unknown variant `greedy`, expected `IDENTITY` or `GREEDY`"},
           {"{}", "error: invalid value: map, expected map with a single key"},
           {R"({"GREEDY": null, "IDENTITY": null})", "error: invalid value: map, expected map with a single key"},
           {R"({"GREEDY": 1})", "error: invalid type: integer `1`, expected unit"},
           {"1", "error: invalid type: integer `1`, expected string or map"},
       }) {
    EXPECT_EQ(read_and_write<GeneratorConfig>(with_packing(c.input)), c.expected) << c.input;
  }
  // A search is enough here because the full record is compared above. An error text cannot match
  // by accident, since messages put variant names in backticks and not in this quoted member form.
  EXPECT_NE(read_and_write<GeneratorConfig>(with_packing(R"("IDENTITY")")).find(R"("packing_type":"IDENTITY")"),
            std::string::npos);
}

TEST(ArtifactRecords, EnumerationsListTheirSpellings) {
  // The map form {"fp8": null} is written back as the plain string. An error in a member that is
  // present comes before a missing one: {"weight": null} also lacks activation and use_mcp, yet
  // the null is reported.
  expect_cases<QuantizationConfig>({
      {R"({"weight": "int8", "activation": "bf16", "use_mcp": false})",
       R"({"weight":"int8","activation":"bf16","kv_cache":null,"use_mcp":false})"},
      {R"({"weight": "int8", "activation": "bf16", "kv_cache": {"fp8": null}, "use_mcp": true})",
       R"({"weight":"int8","activation":"bf16","kv_cache":"fp8","use_mcp":true})"},
      {R"({"weight": "int8", "activation": "bf16", "kv_cache": "INT8", "use_mcp": false})",
       "error: unknown variant `INT8`, expected one of `int4`, `int8`, `fp8`, `bf16`"},
      {R"({"weight": null})", "error: invalid type: null, expected string or map"},
  });
  // Repeated tensor names in inputs are kept, and a device_idx of 0 stays distinct from null. The
  // data member accepts nothing but null, hence "expected unit" for a string. Spellings must match
  // exactly, so `all_reduce` is refused while `allreduce` is listed.
  expect_cases<SuperTaskDeser>({
      {R"({"kind": "fx", "inputs": [], "outputs": []})",
       R"({"kind":"fx","inputs":[],"outputs":[],"device":null,"group":null,"device_idx":null,"metadata":null,)"
       R"("data":null,"data_blob":null})"},
      {R"(["send", ["t0", "t0"], [], "d0", null, 0, {"k": "v"}, null, null])",
       R"({"kind":"send","inputs":["t0","t0"],"outputs":[],"device":"d0","group":null,"device_idx":0,)"
       R"("metadata":{"k":"v"},"data":null,"data_blob":null})"},
      {R"({"kind": "all_reduce", "inputs": [], "outputs": []})",
       "error: unknown variant `all_reduce`, expected one of `fx`, `dfg`, `edf`, `input`, `output`, `send`, `recv`, "
       "`broadcast`, `reduce`, `allreduce`, `gather`, `allgather`, `reducescatter`, `alltoall`"},
      {R"({"kind": "fx", "inputs": [], "outputs": [], "data": "abc"})",
       R"(error: invalid type: string "abc", expected unit)"},
      {R"({"kind": "fx", "inputs": [], "outputs": [], "metadata": ["k"]})",
       "error: invalid type: sequence, expected a map"},
      {R"({"outputs": []})", "error: missing field `kind`"},
      {R"(["send", [], [], null, null, null, null, null])",
       "error: invalid length 8, expected struct SuperTaskDeser with 9 elements"},
  });
  // With two variants the message reads "`a` or `b`"; longer lists read "one of". A wrong type for
  // the path asks for a "path string", unlike the "a string" of ordinary text fields.
  expect_cases<ParamFileInfoDeser>({
      {R"({"path": "w.safetensors", "format": {"safetensors": null}})",
       R"({"path":"w.safetensors","format":"safetensors"})"},
      {R"({"path": "w", "format": "SafeTensors"})",
       "error: unknown variant `SafeTensors`, expected `safetensors` or `torchsave`"},
      {R"({"path": 5, "format": "torchsave"})", "error: invalid type: integer `5`, expected path string"},
  });
}

TEST(ArtifactRecords, TensorMetadataAndPlacements) {
  // The dtype is read through aliases and written under one name: "float" becomes f32 and "short"
  // becomes i16. A string that is no known alias gives the bare message "invalid type", while a
  // non-string fails earlier with the usual detailed one. An empty shape is valid and is kept.
  expect_cases<TensorMetadata>({
      {R"([0, [1, 128], "float"])", R"({"idx":0,"shape":[1,128],"dtype":"f32"})"},
      {R"({"idx": 3, "shape": [], "dtype": "short"})", R"({"idx":3,"shape":[],"dtype":"i16"})"},
      {R"({"idx": 3, "shape": [], "dtype": "F32"})", "error: invalid type"},
      {R"({"idx": 3, "shape": [], "dtype": ""})", "error: invalid type"},
      {R"({"idx": 3, "shape": [], "dtype": 11})", "error: invalid type: integer `11`, expected a string"},
      {R"({"idx": 3, "shape": [1, -128], "dtype": "i8"})", "error: invalid value: integer `-128`, expected usize"},
      // The index is an unsigned 64-bit integer, named apart from the unsigned sizes.
      {R"({"idx": -1, "shape": [], "dtype": "i8"})", "error: invalid value: integer `-1`, expected u64"},
      {R"({"idx": 1.0, "shape": [], "dtype": "i8"})", "error: invalid type: floating point `1.0`, expected u64"},
      {R"({"idx": 18446744073709551615, "shape": [], "dtype": "i8"})",
       R"({"idx":18446744073709551615,"shape":[],"dtype":"i8"})"},
      {R"([0, [1, 128]])", "error: invalid length 2, expected struct TensorMetadata with 3 elements"},
  });
  // Each placement is a pair. One element too few names the tuple, one too many gives the general
  // array message. The last row also lacks origin, but the null device is reported because a bad
  // value comes before a missing member.
  expect_cases<TensorSliceMetadata>({
      {R"({"placements": [[0, 1], [0, 64]], "origin": "", "dtype": "bfloat16", "device": ""})",
       R"({"placements":[[0,1],[0,64]],"origin":"","dtype":"bf16","device":""})"},
      {R"({"placements": [[0]], "origin": "t", "dtype": "bool", "device": "d"})",
       "error: invalid length 1, expected a tuple of size 2"},
      {R"({"placements": [[0, 1, 2]], "origin": "t", "dtype": "bool", "device": "d"})",
       "error: invalid length 3, expected fewer elements in array"},
      {R"({"placements": [0], "origin": "t", "dtype": "bool", "device": "d"})",
       "error: invalid type: integer `0`, expected a tuple of size 2"},
      {R"({"placements": [], "dtype": "bool", "device": null})", "error: invalid type: null, expected a string"},
  });
  // The two sections are positional in the array form, tensors first, and empty maps are written
  // as {}.
  expect_cases<Metadata>({
      {"{}", "error: missing field `tensors`"},
      {R"([{"inputs": {}, "outputs": {}}, {"inputs": {}, "outputs": {}}])",
       R"({"tensors":{"inputs":{},"outputs":{}},"tensor_slices":{"inputs":{},"outputs":{}}})"},
  });
  // Pairs have a space after their inner comma but none after the comma that separates them; an
  // empty list gives an empty string.
  EXPECT_EQ(placements_text({{0, 4}, {4, 8}}), "(0, 4),(4, 8)");
  EXPECT_EQ(placements_text({}), "");
  // 2 x 3 elements need a length of 6.
  EXPECT_EQ(contiguous_layout({2, 3})->min_len(), 6u);
  // The two large extents alone would multiply to 2^80, beyond 64 bits, yet a layout must still be
  // returned, because the zero extent leaves no elements.
  EXPECT_EQ(contiguous_layout({0, 1ULL << 40, 1ULL << 40})->min_len(), 0u);
  // A shape without axes must still produce a layout; only its presence is checked.
  EXPECT_TRUE(contiguous_layout({}));
}

TEST(ArtifactRecords, JsonValuesKeepTheirValueWithKeysInByteOrder) {
  // Keys are sorted by byte value, so the empty key comes first and "B" (0x42) precedes "b"
  // (0x62); arrays keep their order. Integers such as -7 stay integers, while 1e3 and -0 become
  // floating point, the latter keeping its sign. An integer too large for 64 bits is rounded to a
  // double, hence 1.2345678901234568e22.
  expect_cases<SharedJson>({
      {R"({"z": 1, "a": [1e3, -0, 0.5, 12345678901234567890123]})",
       R"({"a":[1000.0,-0.0,0.5,1.2345678901234568e22],"z":1})"},
      {R"({"b": {"y": null, "x": [true, false]}, "B": "\u0041", "": -7})",
       R"({"":-7,"B":"A","b":{"x":[true,false],"y":null}})"},
      {"null", "null"},
  });
}

TEST(ArtifactRecords, PipelinesWithTheirMaps) {
  // The input puts supertasks before tensors and contains spaces and line breaks; the expected
  // text below is compact and in the record's own order.
  const std::string pipeline = R"({"name": "p", "devices": {"d0": "npu:0"}, "supertasks": {},
      "tensors": {"w": {"shape": [2], "dtype": "f32", "value": {"param_file": "f", "name": "w",
                  "name_in_graph": "w0", "placements": [[0, 2]]}}},
      "metadata": {"tensors": {"inputs": {}, "outputs": {}}, "tensor_slices": {"inputs": {}, "outputs": {}}},
      "blobs": {"b0": null}, "param_files": {}, "device_constraints": [null, null], "version": "9"})";
  const std::string written = read_and_write<PipelineDeser>(pipeline);
  EXPECT_EQ(written,
            R"({"name":"p","devices":{"d0":"npu:0"},"tensors":{"w":{"shape":[2],"dtype":"f32","value":{"param_file":)"
            R"("f","name":"w","name_in_graph":"w0","placements":[[0,2]]}}},"supertasks":{},"metadata":{"tensors":)"
            R"({"inputs":{},"outputs":{}},"tensor_slices":{"inputs":{},"outputs":{}}},"blobs":{"b0":null},)"
            R"("param_files":{},"device_constraints":[null,null],"version":"9"})");
  // The written form is a fixed point: reading it and writing it again changes nothing.
  EXPECT_EQ(read_and_write<PipelineDeser>(written), written);
  // Swaps the first occurrence of a fragment and runs the round trip. The fragment must match the
  // text above character by character; if it is not found, std::string::replace throws, so a stale
  // fragment cannot pass unnoticed.
  const auto replaced = [&](std::string_view from, std::string_view to) {
    std::string text = pipeline;
    text.replace(text.find(from), from.size(), to);
    return read_and_write<PipelineDeser>(text);
  };
  // Blob entries and, below, device constraints accept only null as their value.
  EXPECT_EQ(replaced(R"("blobs": {"b0": null})", R"("blobs": {"b0": "data"})"),
            R"(error: invalid type: string "data", expected unit)");
  EXPECT_EQ(replaced(R"("device_constraints": [null, null])", R"("device_constraints": [{}])"),
            "error: invalid type: map, expected unit");
  EXPECT_EQ(replaced(R"("devices": {"d0": "npu:0"})", R"("devices": [])"),
            "error: invalid type: sequence, expected a map");
  // The trailing comma and space are removed with the member, or the text would no longer parse
  // and the missing field would not be reached.
  EXPECT_EQ(replaced(R"("device_constraints": [null, null], )", ""), "error: missing field `device_constraints`");
  // Many entries, written twice from the same record, in the same order.
  std::string supertasks;
  for (int i = 0; i < 40; ++i) {
    supertasks += fmt::format(R"({}"s{}": {{"kind": "fx", "inputs": [], "outputs": []}})", i ? ", " : "", i);
  }
  // `many` is already the output of one round trip, so the check asks for a stable order without
  // prescribing which one. If that first read failed, `many` would hold an error text, which is
  // not JSON and could not come back unchanged.
  const std::string many = replaced(R"("supertasks": {})", "\"supertasks\": {" + supertasks + "}");
  EXPECT_EQ(read_and_write<PipelineDeser>(many), many);
}

// The byte 0xFF never occurs in UTF-8, so the record is built directly. The writer appends as it
// goes and does not roll back: after the failure `out` still ends at the path key, so a caller
// must discard the buffer.
TEST(ArtifactRecords, PathsThatAreNotUtf8AreNotWritten) {
  std::string out;
  const auto written = write_artifact_json(out, ParamFileInfoDeser{std::filesystem::path("w\xff"), {}});
  // Must stop the test on success, because there would be no error to read below.
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message, "path contains invalid UTF-8 characters");
  EXPECT_EQ(out, R"({"path":)");
}

// Batch outranks attention: (1, 2048, 0) sorts before (2, 512, 0). With both equal, the order does
// not simply follow kv: 2047 sorts before 0 at attention 2048, but 256 sorts after 0 at attention
// 128. Both rows agree with comparing attention - kv as unsigned 64-bit numbers: 2048 - 2047 = 1
// is below 2048, while 128 - 256 wraps to 2^64 - 128, above 128.
TEST(ArtifactRecords, BucketOrder) {
  const auto b = [](std::uint64_t batch, std::uint64_t attention, std::uint64_t kv) {
    return Bucket{batch, attention, kv};
  };
  EXPECT_LT(b(1, 1024, 0), b(1, 2048, 0));
  EXPECT_LT(b(1, 2048, 0), b(2, 512, 0));
  EXPECT_LT(b(1, 2048, 2047), b(1, 2048, 0));
  EXPECT_GT(b(1, 128, 256), b(1, 128, 0));
  EXPECT_EQ(Bucket::cmp(b(4, 2048, 0), b(4, 2048, 0)), std::strong_ordering::equal);
}

}  // namespace
}  // namespace llm_common
