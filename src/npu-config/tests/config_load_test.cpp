#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "config_test_support.h"
#include "npu-config/builtin_documents.h"
#include "npu-config/config_load.h"

namespace npu_config {
namespace {

using test::builtin;
using test::panic_message;
using test::TempDir;

std::vector<std::string> chain(const base::Report& report) {
  std::vector<std::string> messages = {report.message()};
  messages.insert(messages.end(), report.causes().begin(), report.causes().end());
  return messages;
}

TEST(ConfigLoad, FileLaidOverDefaultDocument) {
  const TempDir dir;
  const Config& base = builtin("morvanth-s");
  // The keys a file sets, over the default record with the version and valid length that a
  // file without them gets.
  const auto unversioned = [](std::function<void(Config&)> keys) {
    return [keys = std::move(keys)](Config& c) {
      c.version = {1, 0, 0};
      c.valid_length = 184;
      keys(c);
    };
  };
  const struct {
    const char* name;
    std::string text;
    std::function<void(Config&)> edit;  // of the default record
  } cases[] = {
      {"one key", "num_slices: 128\n", unversioned([](Config& c) { c.num_slices = 128; })},
      {"version and length given", "version: [1, 0, 9]\nvalid_length: 200\nnum_pe: 4\n",
       [](Config& c) {
         c.version = {1, 0, 9};
         c.valid_length = 200;
         c.num_pe = 4;
       }},
      {"later key wins", "num_pe: 2\nnum_pe: 4\n", unversioned([](Config& c) { c.num_pe = 4; })},
      {"unknown key", "some_key: [1, 2]\n", unversioned([](Config&) {})},
      {"a carriage return alone breaks a line", "num_slices: 128\rnum_pe: 4\n\rnum_registers: 7\r",
       unversioned([](Config& c) {
         c.num_slices = 128;
         c.num_pe = 4;
         c.num_registers = 7;
       })},
      {"a byte order mark opens the text", "\xef\xbb\xbfnum_slices: 128\n",
       unversioned([](Config& c) { c.num_slices = 128; })},
      {"a whole document", std::string(builtin_documents()[5].text), [](Config& c) { c = builtin("morvanth-8pe"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config expected = base;
    c.edit(expected);
    const auto loaded = Config::load(dir.write("config.yaml", c.text));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().long_form();
    EXPECT_EQ(*loaded, expected);
  }
}

TEST(ConfigLoad, LookupNames) {
  const auto by_name = Config::load("morvanth-4pe");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(*by_name, builtin("morvanth-4pe"));
  EXPECT_EQ(by_name->num_slices, 256u);
  const auto upper_case = Config::load("MORVANTH-8PE");
  ASSERT_TRUE(upper_case.has_value());
  EXPECT_EQ(*upper_case, builtin("morvanth-8pe"));

  EXPECT_EQ(Config::from_npu_id("Morvanth-S"), &builtin("morvanth-s"));
  EXPECT_EQ(Config::from_npu_id("TOLVE\u212A"), &builtin("tolvek"));  // the Kelvin sign lower-cases to "k"
  for (const char* unknown : {"", "morvanth-s.yaml", " morvanth", "morvanth-16pe", "tolv\xC3\xA9k"}) {
    EXPECT_EQ(Config::from_npu_id(unknown), nullptr) << unknown;
  }
}

// Failed loads give the report whose chain names the lookup, the file, the text and the cause.
TEST(ConfigLoad, Failures) {
  const TempDir dir;
  const struct {
    const char* name;
    std::string text;  // the argument of Config::load
    std::string cause;
  } cases[] = {
      {"missing file", (dir.path() / "absent.yaml").string(), "No such file or directory"},
      {"empty text", "", "No such file or directory"},
      {"directory", dir.path().string(), "Is a directory"},
      {"version as one number", dir.write("a.yaml", "version: 1\n"),
       "version: invalid type: integer `1`, expected an array of length 3 at line 1 column 10"},
      {"negative value", dir.write("b.yaml", "num_pe: -1\n"),
       "num_pe: invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {"not a mapping", dir.write("c.yaml", "- 1\n"), "invalid type: sequence, expected a map at line 1 column 1"},
      {"key that is a sequence", dir.write("d.yaml", "? [a]\n: 1\n"),
       "invalid type: sequence, expected a string at line 1 column 3"},
      {"empty file", dir.write("e.yaml", ""), "the YAML text holds no document"},
      {"stray comma", dir.write("g.yaml", "\n,\n"), "illegal flow entry at line 2 column 1"},
      {"not UTF-8", dir.write("f.yaml", "num_pe: 8 # \xff\n"), "stream did not contain valid UTF-8"},
      // Neither the keys after a NUL byte nor a key behind a control character go unread.
      {"NUL byte", dir.write("h.yaml", std::string("num_slices: 128\n\0num_pe: 4\n", 27)),
       "control characters are not allowed at line 2 column 1"},
      {"C0 control", dir.write("i.yaml", "num_slices: 128\n\x01num_pe: 4\n"),
       "control characters are not allowed at line 2 column 1"},
      {"C1 control", dir.write("j.yaml", "num_slices: 128\nnum_pe\xc2\x81: 4\n"),
       "control characters are not allowed at line 2 column 7"},
      {"U+FFFE", dir.write("k.yaml", "num_slices: 128\n\xef\xbf\xbenum_pe: 4\n"),
       "control characters are not allowed at line 2 column 1"},
      {"U+FFFF", dir.write("l.yaml", "num_slices: 128\nnum_pe: 4 # \xef\xbf\xbf\n"),
       "control characters are not allowed at line 2 column 13"},
      {"byte order mark inside", dir.write("m.yaml", "num_slices: 128\n\xef\xbb\xbfnum_pe: 4\n"),
       "control characters are not allowed at line 2 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto loaded = Config::load(c.text);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(chain(loaded.error()), (std::vector<std::string>{"cannot load config by npu id.",
                                                               "cannot load config from a file.", c.text, c.cause}));
  }
}

TEST(ConfigLoad, FileVersions) {
  const TempDir dir;
  const auto patch = Config::load(dir.write("patch.yaml", "version: [1, 0, 9]\n"));
  ASSERT_TRUE(patch.has_value());
  EXPECT_EQ(patch->version, (ConfigVersion{1, 0, 9}));

  const std::string minor = dir.write("minor.yaml", "version: [1, 1, 0]\n");
  EXPECT_EQ(panic_message([&] { (void)Config::load(minor); }),
            "The given configuration file (w/ version 1.1.0) is not compatible with the current version(1.0.0).");
  const std::string major = dir.write("major.yaml", "version: [2, 0, 0]\n");
  EXPECT_EQ(panic_message([&] { (void)Config::load(major); }),
            "assertion `left == right` failed: The given configuration file (w/ version 2.0.0) is not compatible "
            "with the current version(1.0.0).\n  left: \"2\"\n right: \"1\"");
}

TEST(ConfigLoad, VersionRule) {
  EXPECT_EQ(panic_message([] { check_config_version({1, 0, 0}); }), "<no panic>");
  EXPECT_EQ(panic_message([] { check_config_version({1, 0, 4294967295u}); }), "<no panic>");
  EXPECT_EQ(panic_message([] { check_config_version({0, 0, 0}); }),
            "assertion `left == right` failed: The given configuration file (w/ version 0.0.0) is not compatible "
            "with the current version(1.0.0).\n  left: \"0\"\n right: \"1\"");
  // The major version is examined first.
  EXPECT_TRUE(panic_message([] {
                check_config_version({2, 7, 0});
              }).starts_with("assertion `left == right` failed: The given configuration file (w/ version 2.7.0)"));
}

}  // namespace
}  // namespace npu_config
