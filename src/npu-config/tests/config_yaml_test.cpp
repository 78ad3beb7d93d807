#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config_test_support.h"
#include "npu-config/builtin_documents.h"
#include "npu-config/config_yaml.h"

namespace npu_config {
namespace {

using test::builtin;

std::string morvanth_text() { return std::string(builtin_documents()[2].text); }

// The document with the line of `key` replaced by `line` (removed when `line` is empty).
std::string with_line(std::string_view key, std::string_view line) {
  std::string text = morvanth_text();
  const size_t start = text.find("\n" + std::string(key) + ":") + 1;
  const size_t end = text.find('\n', start) + 1;
  text.replace(start, end - start, line.empty() ? "" : std::string(line) + "\n");
  return text;
}

std::string without(std::string_view key) { return with_line(key, ""); }

std::string without_both(std::string_view first, std::string_view second) {
  std::string text = without(first);
  const size_t start = text.find("\n" + std::string(second) + ":") + 1;
  return text.erase(start, text.find('\n', start) + 1 - start);
}

std::string with_version(std::string_view version_lines) {
  std::string text = morvanth_text();
  const size_t end = text.find("valid_length:");
  return std::string(version_lines) + text.substr(end);
}

TEST(ConfigYaml, ReadsDocuments) {
  const Config& morvanth = builtin("morvanth");
  const struct {
    const char* name;
    std::string text;
    std::function<void(Config&)> edit;  // of the morvanth record
  } cases[] = {
      {"as written", morvanth_text(), [](Config&) {}},
      {"unknown key", morvanth_text() + "extra_key: [1, {a: b}]\n", [](Config&) {}},
      {"unknown key twice", morvanth_text() + "extra: 1\nextra: 2\n", [](Config&) {}},
      {"defaulted key left out", without("num_slices_per_pe"), [](Config& c) { c.num_slices_per_pe = 64; }},
      {"defaulted key given", with_line("num_slices_per_pe", "num_slices_per_pe: 32"),
       [](Config& c) { c.num_slices_per_pe = 32; }},
      {"largest u32", with_line("num_pe", "num_pe: 4294967295"), [](Config& c) { c.num_pe = 4294967295u; }},
      {"size_dram above 32 bits", with_line("size_dram", "size_dram: 17179869184"),
       [](Config& c) { c.size_dram = 17179869184u; }},
      {"largest u64", with_line("size_dram", "size_dram: 18446744073709551615"),
       [](Config& c) { c.size_dram = UINT64_MAX; }},
      {"hexadecimal", with_line("num_pe", "num_pe: 0x10"), [](Config& c) { c.num_pe = 16; }},
      {"flow sequence version", with_version("version: [1, 0, 7]\n"), [](Config& c) { c.version = {1, 0, 7}; }},
      {"keys in another order", "num_pe: 8\n" + without("num_pe"), [](Config&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config expected = morvanth;
    c.edit(expected);
    const auto read = read_config_yaml(c.text);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, expected);
  }
}

TEST(ConfigYaml, Failures) {
  const struct {
    const char* name;
    std::string text;
    std::string message;  // the beginning of the message
  } cases[] = {
      {"required key left out", without("valid_length"), "missing field `valid_length`"},
      {"first missing in field order", without_both("valid_length", "num_registers"), "missing field `num_registers`"},
      {"key twice", morvanth_text() + "num_pe: 8\n", "duplicate field `num_pe` at line 54"},
      {"version of two", with_version("version:\n- 1\n- 0\n"),
       "version: invalid length 2, expected an array of length 3"},
      {"version of four", with_version("version:\n- 1\n- 0\n- 3\n- 4\n"),
       "version: invalid length 4, expected an array of length 3"},
      {"version as text", with_version("version: 1.0.0\n"),
       "version: invalid type: string \"1.0.0\", expected an array of length 3"},
      {"version element", with_version("version: [1, x, 0]\n"), "version: invalid type: string \"x\", expected u32"},
      {"negative", with_line("num_pe", "num_pe: -1"), "num_pe: invalid value: integer `-1`, expected u32 at line 6"},
      {"above u32", with_line("num_pe", "num_pe: 4294967296"),
       "num_pe: invalid value: integer `4294967296`, expected u32"},
      {"above u64", with_line("size_dram", "size_dram: 18446744073709551616"),
       "size_dram: invalid value: integer `18446744073709551616`, expected u64"},
      {"quoted number", with_line("num_pe", "num_pe: '8'"), "num_pe: invalid type: string \"8\", expected u32"},
      {"float", with_line("num_pe", "num_pe: 8.0"), "num_pe: invalid type: floating point `8.0`, expected u32"},
      {"boolean", with_line("num_pe", "num_pe: true"), "num_pe: invalid type: boolean `true`, expected u32"},
      {"null", with_line("num_pe", "num_pe: ~"), "num_pe: invalid type: unit value, expected u32"},
      {"empty value", with_line("num_pe", "num_pe:"), "num_pe: invalid type: unit value, expected u32"},
      {"sequence", with_line("num_pe", "num_pe: [8]"), "num_pe: invalid type: sequence, expected u32"},
      {"map", with_line("num_pe", "num_pe: {a: 8}"), "num_pe: invalid type: map, expected u32"},
      {"not a mapping", "- 1\n- 2\n", "invalid type: sequence, expected struct Config"},
      {"scalar document", "42\n", "invalid type: integer `42`, expected struct Config"},
      {"key that is a sequence", "? [a]\n: 1\n" + morvanth_text(), "invalid type: sequence, expected field identifier"},
      {"no document", "# nothing\n", "the YAML text holds no document"},
      {"two documents", morvanth_text() + "---\n" + morvanth_text(), "the YAML text holds more than one document"},
      {"not YAML", "num_pe: [8\n", "end of sequence flow not found"},
      // The YAML library's document reader gives the same empty document for ever here.
      {"comma before a document", ",", "illegal flow entry at line 1 column 1"},
      {"comma after a document", "num_pe: 8\n--- ,\n", "illegal flow entry at line 2 column 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto read = read_config_yaml(c.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().message.starts_with(c.message)) << read.error().message;
  }
}

TEST(ConfigYaml, WrittenForm) {
  const std::string written = write_config_yaml(builtin("morvanth-8pe"));
  EXPECT_TRUE(written.starts_with("num_pe: 8\nnum_registers: 64\nsize_dram: 6375342080\n")) << written;
  EXPECT_NE(written.find("\nmax_dram_bandwidth_per_pe: 1024\nversion:\n- 1\n- 0\n- 4\nvalid_length: 220\n"),
            std::string::npos);
  EXPECT_TRUE(written.ends_with("\nnum_clusters: 2\nnum_chips: 1\nnum_atu_entries: 16\n")) << written;
}

}  // namespace
}  // namespace npu_config
