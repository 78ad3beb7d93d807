/*
 * Checks how a compiler configuration is read from a YAML file and which kind of error each
 * failure gives. Files are written to a temporary directory, and errors are compared through their
 * debug text, which shows whether they are of the Io or the Yaml kind. Bytes that are not UTF-8
 * count as a read failure, while text that is no mapping is a YAML error.
 */
#include "compiler/compiler_config_file.h"

#include <gtest/gtest.h>

#include "base/debug.h"
#include "base/testing/temp_dir.h"

namespace compiler {
namespace {

using base::testing::TempDir;

TEST(CompilerConfigFile, ReadsAMapping) {
  const TempDir dir;
  const auto config = compiler_config_from_yaml_file(dir.write("c.yaml", "opt_level: 2\npasses: [a, b]\n"));
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ((*config)["opt_level"].as<int>(), 2);
  EXPECT_EQ((*config)["passes"].size(), 2U);
  // An empty file holds no mapping either, yet it is accepted and gives an empty map, not a null
  // node.
  const auto empty = compiler_config_from_yaml_file(dir.write("empty.yaml", ""));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->IsMap());
  EXPECT_EQ(empty->size(), 0U);
}

TEST(CompilerConfigFile, ReadFailuresAreIoErrors) {
  const TempDir dir;
  const struct {
    const char* name;
    // A std::string because the last name contains a NUL: as a C string "a\0b" would end after "a"
    // and merely name a missing file.
    std::string path;
    const char* debug;
  } cases[] = {
      {"missing file", (dir.path() / "absent.yaml").string(),
       R"(Io(Os { code: 2, kind: NotFound, message: "No such file or directory" }))"},
      {"directory", dir.path().string(), R"(Io(Os { code: 21, kind: IsADirectory, message: "Is a directory" }))"},
      {"not UTF-8, though valid YAML otherwise", dir.write("latin1.yaml", "name: caf\xe9\n"),
       R"(Io(Custom { kind: InvalidData, error: "stream did not contain valid UTF-8" }))"},
      {"NUL in the name", std::string("a\0b", 3),
       R"(Io(Custom { kind: InvalidInput, error: "file name contained an unexpected NUL byte" }))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = compiler_config_from_yaml_file(c.path);
    ASSERT_FALSE(config.has_value());
    EXPECT_EQ(base::debug_string(config.error()), c.debug);
  }
}

TEST(CompilerConfigFile, TextsThatAreNoMappingAreYamlErrors) {
  const TempDir dir;
  const struct {
    const char* name;
    const char* text;
    // Only the start is compared, because the first row goes on with the YAML parser's own
    // message.
    const char* debug_start;
  } cases[] = {
      {"unclosed flow sequence", "passes: [a, b\n", "Yaml(Error(\""},
      {"scalar document", "just text\n", R"(Yaml(Error("the compiler configuration is not a mapping")))"},
      {"sequence document", "- 1\n- 2\n", R"(Yaml(Error("the compiler configuration is not a mapping")))"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto config = compiler_config_from_yaml_file(dir.write("c.yaml", c.text));
    ASSERT_FALSE(config.has_value());
    EXPECT_TRUE(base::debug_string(config.error()).starts_with(c.debug_start)) << base::debug_string(config.error());
  }
  const auto unclosed = compiler_config_from_yaml_file(dir.write("u.yaml", "passes: [a, b\n"));
  // A syntax error must also tell where in the text it occurred.
  EXPECT_NE(base::debug_string(unclosed.error()).find(" at line "), std::string::npos);
}

}  // namespace
}  // namespace compiler
