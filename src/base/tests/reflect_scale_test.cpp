// Descriptions far past the old limit of 52 names: a record of 60 fields and an enumeration
// of 300 kinds, read, rendered and compared through their descriptions.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "base/debug.h"
#include "base/json_read.h"
#include "base/testing/read_json_text.h"

namespace base::wide_fixture {

// The type of a field follows from the last digit of its number: 4 is a list, 9 is a text, the
// others are uint32_t. numbered() and the JSON text built in ReadsEveryFieldByName rely on this
// pattern, so a field added or retyped must keep to it.
struct Wide {
  uint32_t f00 = 0, f01 = 0, f02 = 0, f03 = 0;
  std::vector<int16_t> f04;
  uint32_t f05 = 0, f06 = 0, f07 = 0, f08 = 0;
  std::string f09;
  uint32_t f10 = 0, f11 = 0, f12 = 0, f13 = 0;
  std::vector<int16_t> f14;
  uint32_t f15 = 0, f16 = 0, f17 = 0, f18 = 0;
  std::string f19;
  uint32_t f20 = 0, f21 = 0, f22 = 0, f23 = 0;
  std::vector<int16_t> f24;
  uint32_t f25 = 0, f26 = 0, f27 = 0, f28 = 0;
  std::string f29;
  uint32_t f30 = 0, f31 = 0, f32 = 0, f33 = 0;
  std::vector<int16_t> f34;
  uint32_t f35 = 0, f36 = 0, f37 = 0, f38 = 0;
  std::string f39;
  uint32_t f40 = 0, f41 = 0, f42 = 0, f43 = 0;
  std::vector<int16_t> f44;
  uint32_t f45 = 0, f46 = 0, f47 = 0, f48 = 0;
  std::string f49;
  uint32_t f50 = 0, f51 = 0, f52 = 0, f53 = 0;
  std::vector<int16_t> f54;
  uint32_t f55 = 0, f56 = 0, f57 = 0, f58 = 0;
  std::string f59;
  // Compares all the members, so a single field read into the wrong place makes the comparison
  // with numbered() fail.
  friend bool operator==(const Wide&, const Wide&) = default;
};
// The tests expect the fields in the order of their numbers, so this list must run from f00 to f59
// without a gap or a swap.
VL_RECORD(Wide, "Wide", f00, f01, f02, f03, f04, f05, f06, f07, f08, f09, f10, f11, f12, f13, f14, f15, f16, f17, f18,
          f19, f20, f21, f22, f23, f24, f25, f26, f27, f28, f29, f30, f31, f32, f33, f34, f35, f36, f37, f38, f39, f40,
          f41, f42, f43, f44, f45, f46, f47, f48, f49, f50, f51, f52, f53, f54, f55, f56, f57, f58, f59)

// clang-format off
VL_ENUM_CLASS(Kind300, uint16_t,
              K000, K001, K002, K003, K004, K005, K006, K007, K008, K009, K010, K011, K012, K013, K014, K015,
              K016, K017, K018, K019, K020, K021, K022, K023, K024, K025, K026, K027, K028, K029, K030, K031,
              K032, K033, K034, K035, K036, K037, K038, K039, K040, K041, K042, K043, K044, K045, K046, K047,
              K048, K049, K050, K051, K052, K053, K054, K055, K056, K057, K058, K059, K060, K061, K062, K063,
              K064, K065, K066, K067, K068, K069, K070, K071, K072, K073, K074, K075, K076, K077, K078, K079,
              K080, K081, K082, K083, K084, K085, K086, K087, K088, K089, K090, K091, K092, K093, K094, K095,
              K096, K097, K098, K099, K100, K101, K102, K103, K104, K105, K106, K107, K108, K109, K110, K111,
              K112, K113, K114, K115, K116, K117, K118, K119, K120, K121, K122, K123, K124, K125, K126, K127,
              K128, K129, K130, K131, K132, K133, K134, K135, K136, K137, K138, K139, K140, K141, K142, K143,
              K144, K145, K146, K147, K148, K149, K150, K151, K152, K153, K154, K155, K156, K157, K158, K159,
              K160, K161, K162, K163, K164, K165, K166, K167, K168, K169, K170, K171, K172, K173, K174, K175,
              K176, K177, K178, K179, K180, K181, K182, K183, K184, K185, K186, K187, K188, K189, K190, K191,
              K192, K193, K194, K195, K196, K197, K198, K199, K200, K201, K202, K203, K204, K205, K206, K207,
              K208, K209, K210, K211, K212, K213, K214, K215, K216, K217, K218, K219, K220, K221, K222, K223,
              K224, K225, K226, K227, K228, K229, K230, K231, K232, K233, K234, K235, K236, K237, K238, K239,
              K240, K241, K242, K243, K244, K245, K246, K247, K248, K249, K250, K251, K252, K253, K254, K255,
              K256, K257, K258, K259, K260, K261, K262, K263, K264, K265, K266, K267, K268, K269, K270, K271,
              K272, K273, K274, K275, K276, K277, K278, K279, K280, K281, K282, K283, K284, K285, K286, K287,
              K288, K289, K290, K291, K292, K293, K294, K295, K296, K297, K298, K299)
// clang-format on

}  // namespace base::wide_fixture

namespace base {
namespace {

using namespace wide_fixture;

// Field i holds i; the text fields "s<i>", the list fields [i, -i].
Wide numbered() {
  Wide wide;
  // Counts the fields as they are visited and does not look at their names, so f37 gets 37 only
  // while the visit goes in number order.
  int i = 0;
  reflect::for_each_field(wide, [&](std::string_view, auto& field) {
    using F = std::remove_cvref_t<decltype(field)>;
    // The lambda is instantiated once for each field type. The branches must be `if constexpr`,
    // since an assignment meant for a list or a number would not compile for the other types.
    if constexpr (std::same_as<F, std::string>) {
      field = "s" + std::to_string(i);
    } else if constexpr (std::same_as<F, std::vector<int16_t>>) {
      // Negating i gives an int, and braces refuse a narrowing conversion, hence the casts. Field
      // 4 becomes {4, -4}; the largest list field is 54, well within int16_t.
      field = {static_cast<int16_t>(i), static_cast<int16_t>(-i)};
    } else {
      field = static_cast<uint32_t>(i);
    }
    ++i;
  });
  return wide;
}

using testing::read_json_text;

TEST(WideRecord, ReadsEveryFieldByName) {
  // The members in reverse order of the fields.
  std::string text = "{";
  // Counting down sets the order of the text against that of the declaration, so a reader that
  // matched members by position instead of by name would fail.
  for (int i = 59; i >= 0; --i) {
    // The number is padded to two digits: 5 gives "f05", where a plain "f5" would name no field.
    text += fmt::format("\"f{:02}\": ", i);
    // Follows the same last-digit pattern as the struct: 59 is written as "s59" in quotes, 54 as
    // [54, -54] and 58 as a bare 58.
    text += i % 10 == 9 ? fmt::format("\"s{}\"", i) : i % 10 == 4 ? fmt::format("[{}, -{}]", i, i) : std::to_string(i);
    text += i == 0 ? "}" : ", ";
  }
  const Result<Wide, json::ReadError> wide = read_json_text<Wide>(text);
  // Must be an ASSERT, because the lines below dereference the result, which needs a value.
  ASSERT_TRUE(wide.has_value()) << to_string(wide.error());
  EXPECT_EQ(*wide, numbered());
  EXPECT_EQ(wide->f00, 0u);
  EXPECT_EQ(wide->f54, (std::vector<int16_t>{54, -54}));
  EXPECT_EQ(wide->f58, 58u);
  EXPECT_EQ(wide->f59, "s59");

  // A change in the very last field must be noticed, which shows that the comparison reaches the
  // end of the record.
  Wide changed = *wide;
  changed.f59 = "other";
  EXPECT_NE(changed, *wide);
}

TEST(WideRecord, ReportsEveryMissingField) {
  const Result<Wide, json::ReadError> wide = read_json_text<Wide>("{\"f30\": 1}");
  ASSERT_FALSE(wide.has_value());
  // get_if gives null when the error is of another kind, so the pointer is checked before its
  // entries are read.
  const auto* errors = std::get_if<json::read_error::FieldErrors>(&wide.error());
  ASSERT_NE(errors, nullptr);
  // One of the 60 fields is given, which leaves 59 entries: reading goes on past the first missing
  // field and collects them all.
  ASSERT_EQ(errors->entries.size(), 59u);
  EXPECT_EQ(errors->entries.front().field, "f00");
  // Entries 0 to 29 are f00 to f29. f30 is present in the text and has no entry, so index 30
  // already belongs to f31.
  EXPECT_EQ(errors->entries[30].field, "f31");
  EXPECT_EQ(errors->entries.back().field, "f59");
}

TEST(WideRecord, RendersEveryFieldInOrder) {
  const std::string text = fmt::format("{:?}", numbered());
  // Only the two ends of the long line are compared; together they show a number, a list in
  // brackets and a text in quotes.
  EXPECT_TRUE(text.starts_with("Wide { f00: 0, f01: 1, f02: 2, f03: 3, f04: [4, -4], f05: 5,")) << text;
  EXPECT_TRUE(text.ends_with(", f53: 53, f54: [54, -54], f55: 55, f56: 56, f57: 57, f58: 58, f59: \"s59\" }")) << text;
  // The pretty form puts each field on its own line, indented by four spaces, with a comma after
  // the last one too.
  EXPECT_TRUE(pretty_debug_string(numbered()).ends_with("\n    f57: 57,\n    f58: 58,\n    f59: \"s59\",\n}"));
}

TEST(LargeEnumeration, ThreeHundredKindsReadRenderAndCount) {
  // Checked at compile time: the number of names, and that the last one has the value 299, which a
  // uint8_t could not hold.
  static_assert(kKind300Count == 300);
  static_assert(static_cast<uint16_t>(Kind300::K299) == 299);
  // K051 is the 52nd name, so K052 and K053 are the first two past a limit of 52. K000 and K299
  // are the two ends of the enumeration.
  const struct {
    Kind300 kind;
    std::string_view name;
  } cases[] = {{Kind300::K000, "K000"}, {Kind300::K052, "K052"}, {Kind300::K053, "K053"}, {Kind300::K299, "K299"}};
  for (const auto& c : cases) {
    EXPECT_EQ(reflect::enumerator_name(c.kind), c.name);
    EXPECT_EQ(fmt::format("{:?}", c.kind), c.name);
    // The quotes make the name a JSON string. Reading it back must give the kind it was rendered
    // from.
    const Result<Kind300, json::ReadError> read = read_json_text<Kind300>(fmt::format("\"{}\"", c.name));
    ASSERT_TRUE(read.has_value()) << c.name;
    EXPECT_EQ(*read, c.kind);
  }
  // 300 fits the underlying uint16_t, so the cast is well defined although no enumerator has that
  // value. The rendering falls back to the number, while the lookup of the name gives an empty
  // text.
  EXPECT_EQ(debug_string(static_cast<Kind300>(300)), "300");
  EXPECT_EQ(reflect::enumerator_name(static_cast<Kind300>(300)), "");
  EXPECT_EQ(read_json_text<Kind300>("\"K300\"").error(), json::ReadError(json::read_error::UnknownVariant{}));
}

}  // namespace
}  // namespace base
