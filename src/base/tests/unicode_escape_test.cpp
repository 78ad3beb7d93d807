// The escape tables against the Unicode character database, for every code point, where the
// database of the tables' version is installed (scripts/setup installs Debian's unicode-data).
#include "base/unicode_escape.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace base {
namespace {

constexpr const char* kUnicodeDirectory = "/usr/share/unicode";
// One past the last code point, 0x10FFFF: it serves both as the size of the flag table and as the
// end of the loop over all code points.
constexpr char32_t kCodePoints = 0x110000;

struct Database {
  std::string version;
  // One flag per code point, all false at first; code points that the file does not list under a
  // wanted value stay false.
  std::vector<bool> flagged = std::vector<bool>(kCodePoints);
};

// The code points whose property value (the second field) is one of `values`.
Database read_property(const std::string& path, const std::set<std::string>& values) {
  Database db;
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    // The version is taken from the file name in a heading comment: "# Name-1.2.3.txt" gives
    // "1.2.3". This must come before the comments are cut off below.
    if (db.version.empty()) {
      const std::size_t dash = line.rfind('-');
      const std::size_t txt = line.rfind(".txt");
      if (line.starts_with("# ") && dash != std::string::npos && txt != std::string::npos && dash < txt) {
        db.version = line.substr(dash + 1, txt - dash - 1);
      }
    }
    // Without a '#', find gives npos and substr keeps the whole line.
    line = line.substr(0, line.find('#'));
    const std::size_t semicolon = line.find(';');
    if (semicolon == std::string::npos) continue;
    std::string value;
    // Reading with >> drops the spaces around the value, so that " Cf " matches "Cf".
    std::istringstream(line.substr(semicolon + 1)) >> value;
    if (!values.contains(value)) continue;
    const std::string range = line.substr(0, semicolon);
    const std::size_t dots = range.find("..");
    // The line holds either one code point or an inclusive range: "0600..0605" gives 0x600 and
    // 0x605. Without dots, substr takes the whole field and stoul stops at the trailing spaces.
    const auto first = static_cast<char32_t>(std::stoul(range.substr(0, dots), nullptr, 16));
    const auto last =
        dots == std::string::npos ? first : static_cast<char32_t>(std::stoul(range.substr(dots + 2), nullptr, 16));
    for (char32_t c = first; c <= last; ++c) db.flagged[c] = true;
  }
  return db;
}

TEST(UnicodeEscape, TablesMatchTheCharacterDatabase) {
  const std::string directory = kUnicodeDirectory;
  if (!std::ifstream(directory + "/DerivedCoreProperties.txt")) GTEST_SKIP() << "no Unicode database installed";
  const Database categories = read_property(directory + "/extracted/DerivedGeneralCategory.txt",
                                            {"Cc", "Cf", "Cs", "Co", "Cn", "Zl", "Zp", "Zs"});
  const Database extend = read_property(directory + "/DerivedCoreProperties.txt", {"Grapheme_Extend"});
  // Properties of code points differ between versions of Unicode, so another version skips the
  // test instead of failing it.
  if (categories.version != unicode_tables_version()) {
    GTEST_SKIP() << "the database is Unicode " << categories.version << ", the tables " << unicode_tables_version();
  }
  ASSERT_EQ(extend.version, categories.version);
  int grapheme_extend = 0;
  for (char32_t c = 0; c < kCodePoints; ++c) {
    // The space is the one exception: its category, Zs, is among those flagged, yet it counts as
    // printable.
    ASSERT_EQ(is_printable(c), c == U' ' || !categories.flagged[c]) << std::hex << static_cast<uint32_t>(c);
    ASSERT_EQ(is_grapheme_extend(c), extend.flagged[c]) << std::hex << static_cast<uint32_t>(c);
    grapheme_extend += extend.flagged[c];
  }
  // Guards against an empty comparison: if the file gave no flags and the table had no ranges, the
  // loop above would still pass.
  EXPECT_GT(grapheme_extend, 1'900);
}

TEST(UnicodeEscape, ValuesBeyondUnicodeAreNotPrintable) {
  EXPECT_TRUE(is_printable(U'a'));
  EXPECT_TRUE(is_printable(U' '));
  // The first value past the last code point.
  EXPECT_FALSE(is_printable(0x110000));
  EXPECT_FALSE(is_printable(0xFFFFFFE9));
  EXPECT_FALSE(is_grapheme_extend(0xFFFFFFFF));
}

}  // namespace
}  // namespace base
