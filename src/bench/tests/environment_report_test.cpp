#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/environment_report.h"

namespace bench {
namespace {

using base::testing::TempDir;

TEST(EnvironmentReport, DigestLineOfTheFileAsMd5sumPrintsIt) {
  const TempDir dir;
  const std::string folder = dir.path().string() + "/";  // holds none of the escaped characters
  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
  const struct {
    const char* name;
    const char* line;  // {} stands for the folder
  } cases[] = {
      {"a model; $(touch x) `y`.ir", "900150983cd24fb0d6963f7d28e17f72  {}a model; $(touch x) `y`.ir"},
      {"tab\tinside.ir", "900150983cd24fb0d6963f7d28e17f72  {}tab\tinside.ir"},
      {"we\\ird.ir", "\\900150983cd24fb0d6963f7d28e17f72  {}we\\\\ird.ir"},
      {"line\nfeed\r.ir", "\\900150983cd24fb0d6963f7d28e17f72  {}line\\nfeed\\r.ir"},
      {"trailing blanks.ir \t", "900150983cd24fb0d6963f7d28e17f72  {}trailing blanks.ir"},
  };
  for (const auto& c : cases) {
    const std::string path = dir.write(c.name, "abc");
    EXPECT_EQ(md5sum_line(path), fmt::format(fmt::runtime(c.line), folder)) << c.name;
  }
  EXPECT_EQ(md5sum_line((dir.path() / "absent.ir").string()), "");
  EXPECT_EQ(md5sum_line(dir.path().string()), "");
}

TEST(EnvironmentReport, VersionLinesAreThoseNamingAVersion) {
  EXPECT_EQ(version_lines("Package: x\nVersion: 1.2-3\nDepends: y\nAPT-Version: 2"), "Version: 1.2-3\nAPT-Version: 2");
  EXPECT_EQ(version_lines(""), "");
  EXPECT_EQ(version_lines("Package: x"), "");
  // The kept lines are taken as one trimmed text, as the shell pipeline's output would be:
  // blanks that begin the first kept line or end the last one are dropped, inner ones stay.
  EXPECT_EQ(version_lines("Package: x\nVersion: 1.0 \t\nDepends: y"), "Version: 1.0");
  EXPECT_EQ(version_lines("Package: x\n  Version: 1\nAPT-Version: 2 \nDepends: y"), "Version: 1\nAPT-Version: 2");
  EXPECT_EQ(version_lines("Version:\nVersion: 2 "), "Version:\nVersion: 2");
}

TEST(EnvironmentReport, ProgramsRunFromArgumentLists) {
  const TempDir dir;
  const std::string marker = (dir.path() / "ran").string();
  // Each argument reaches the program whole: nothing in it is a shell's.
  EXPECT_EQ(*run_program(std::vector<std::string>{"printf", "%s|", "a b", "; touch " + marker}),
            "a b|; touch " + marker + "|");
  EXPECT_EQ(*run_program(std::vector<std::string>{"sh", "-c", "echo out; echo err >&2; exit 3"}), "out");
  EXPECT_EQ(*run_program(std::vector<std::string>{"velmora-no-such-program"}), "");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

}  // namespace
}  // namespace bench
