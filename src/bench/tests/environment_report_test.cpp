#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/testing/temp_dir.h"
#include "bench/environment_report.h"

namespace bench {
namespace {

using base::testing::TempDir;

TEST(EnvironmentReport, DigestLineOfTheFileAsGiven) {
  const TempDir dir;
  // md5("abc") = 900150983cd24fb0d6963f7d28e17f72
  const std::string path = dir.write("a model; $(touch x) `y`.ir", "abc");
  EXPECT_EQ(md5sum_line(path), "900150983cd24fb0d6963f7d28e17f72  " + path);
  EXPECT_EQ(md5sum_line((dir.path() / "absent.ir").string()), "");
  EXPECT_EQ(md5sum_line(dir.path().string()), "");
}

TEST(EnvironmentReport, VersionLinesAreThoseNamingAVersion) {
  EXPECT_EQ(version_lines("Package: x\nVersion: 1.2-3\nDepends: y\nAPT-Version: 2"), "Version: 1.2-3\nAPT-Version: 2");
  EXPECT_EQ(version_lines(""), "");
  EXPECT_EQ(version_lines("Package: x"), "");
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
