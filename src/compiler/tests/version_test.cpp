/*
 * Checks toolchain membership, precedence order and refusal of malformed texts. Texts meant to be
 * valid are parsed and dereferenced at once, so they must stay parseable for the tests to run at
 * all. The refusal test also sends each bad text through check_compiler_version, tying the
 * parser's empty result to the error a caller sees.
 */
#include "compiler/version.h"

#include <gtest/gtest.h>

namespace compiler {
namespace {

TEST(CompilerVersion, ToolchainRange) {
  const auto toolchain = *VersionRequirement::parse(kToolchainRequirement);
  struct Case {
    const char* version;
    bool matches;
  };
  // 0.11.0-rc.1 matches because "rc" sorts above "dev"; 0.11.2-rc.1 lies between both bounds yet
  // fails, as no comparator with a pre-release tag names 0.11.2.
  const Case cases[] = {
      {"0.11.0-dev", true},         {"0.11.0", true},        {"0.11.7", true},       {"0.11.0-rc.1", true},
      {"0.11.0-dev+build.5", true}, {"0.11.0-alpha", false}, {"0.11.2-rc.1", false}, {"0.11.1-dev", false},
      {"0.12.0-dev", false},        {"0.12.0", false},       {"0.10.9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(toolchain.matches(*SemVersion::parse(c.version)), c.matches) << c.version;
}

TEST(CompilerVersion, Precedence) {
  const char* ascending[] = {
      "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta", "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",
      "1.0.0",       "1.0.1",         "1.10.0",           "2.0.0"};
  // Only neighbours are compared, so the list must stay sorted from lowest to highest.
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(compare_versions(*SemVersion::parse(ascending[i]), *SemVersion::parse(ascending[i + 1])), 0)
        << ascending[i];
  }
  EXPECT_TRUE(VersionRequirement::parse("")->matches(*SemVersion::parse("1.2.3")));
  EXPECT_FALSE(VersionRequirement::parse("")->matches(*SemVersion::parse("1.2.3-dev")));
}

TEST(CompilerVersion, RefusesWhatIsNotAVersion) {
  // The 20-digit number is all digits but does not fit in 64 bits; "0.11.0-" and "0.11.0+" each
  // leave one empty identifier.
  for (const char* text : {"", "0.11", "0.11.0.1", "01.11.0", "0.11.0-", "0.11.0-01", "0.11.0-a..b", "v0.11.0",
                           "0.11.0+", "0.11.x", "99999999999999999999.0.0"}) {
    EXPECT_FALSE(SemVersion::parse(text).has_value()) << text;
    const auto checked =
        check_compiler_version({text, "c5be5877b", ""}, *VersionRequirement::parse(kToolchainRequirement), false);
    EXPECT_EQ(fmt::format("{}", checked.error()), "invalid compiler version") << text;
  }
  EXPECT_FALSE(VersionRequirement::parse(">=0.11.0, ~1.0.0").has_value());
}

}  // namespace
}  // namespace compiler
