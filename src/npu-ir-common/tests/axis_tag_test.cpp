/*
 * Pins down the axis tag type itself: its printed and diagnostic texts, equality, order, hash,
 * accessors and its reading from JSON. Equality, order and hash have to agree with each other
 * however a label stores its text. The exact strings and hash values are part of the expectations,
 * so a change to a format or to the order of the variants shows up here. Accessors either panic or
 * return an empty optional when a tag lacks the requested part, and JSON failures come back as a
 * tree of errors that follows the nesting of the input.
 */
#include "npu-ir-common/axis/axis_tag.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>

#include "base/json_parse.h"
#include "base/json_read.h"
#include "base/testing/panic_message.h"
#include "npu-ir-common/testing/sym_builders.h"
#include "npu-ir-common/tests/tag_builders.h"

namespace npu_ir_common {
namespace {

using namespace tag_test;
using namespace sym_test;

TEST(AxisTag, TextForms) {
  // For sparse tags the text shows the sparse axis stride only when it is not 1, as in "s/2$k_8"
  // against "s$k_8", and leaves out the valid length. A numeric stride of 0 is still printed.
  // Anonymous tags are ordinary labels with stride 1.
  const struct {
    AxisTag tag;
    std::string_view text;
  } cases[] = {
      {None(), "None"},
      {Broadcast(), "Broadcast"},
      {Dummy(), "Dummy"},
      {L("a/f"), "a/f"},
      {L(""), ""},
      {LS("x", 4), "x_4"},
      {LS("C", 0), "C_0"},
      {Sym("n", V("k")), "sym_n_k"},
      {Sym("h", C(2) * V("n")), "sym_h_(2 * n)"},
      {Sparse("s", 10, 2, "k", 8), "s/2$k_8"},
      {Sparse("s", 10, 1, "k", 8), "s$k_8"},
      {Sparse("K", 10, 3, "C", 16), "K/3$C_16"},
      {AxisTag::anonym(AnonymKind::Split, 3), "anonymSPLIT(3)_1"},
      {AxisTag::anonym(AnonymKind::FillPaddingLastAxisValidCountAxis, 0),
       "anonymfill_padding_last_axis_valid_count_axis(0)_1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fmt::format("{}", c.tag), c.text);
    // Width and fill of the caller's format do not apply.
    EXPECT_EQ(fmt::format("{:>12}", c.tag), c.text);
  }
}

// Unlike the plain text, this form names the variant and each field, including the valid length,
// and escapes quotes and newlines in labels. The alternate form puts every field on its own line
// with a trailing comma.
TEST(AxisTag, DiagnosticRendering) {
  EXPECT_EQ(fmt::format("{:?}", None()), "None");
  EXPECT_EQ(fmt::format("{:?}", L("x")), "Label { inner: AxisTagLabel { inner: \"x\" } }");
  EXPECT_EQ(fmt::format("{:?}", LS("x", 4)), "LabelStride { label: AxisTagLabel { inner: \"x\" }, stride: 4 }");
  EXPECT_EQ(fmt::format("{:?}", Sym("n", V("k"))),
            "LabelSymbolicStride { inner: LabelSymbolicStride { label: AxisTagLabel { inner: \"n\" }, stride: "
            "Var(\"k\") } }");
  EXPECT_EQ(fmt::format("{:?}", Sparse("s", 10, 2, "k", 8)),
            "SparseLabelStride { inner: SparseLabelStride { sparse_axis: SparseAxis { symbol: SparseAxisSymbol { "
            "inner: \"s\" }, valid_length: 10, stride: 2 }, label: AxisTagLabel { inner: \"k\" }, stride: 8 } }");
  EXPECT_EQ(fmt::format("{:?}", L("say \"hi\"\n")), "Label { inner: AxisTagLabel { inner: \"say \\\"hi\\\"\\n\" } }");
  EXPECT_EQ(fmt::format("{:#?}", LS("x", 4)),
            "LabelStride {\n"
            "    label: AxisTagLabel {\n"
            "        inner: \"x\",\n"
            "    },\n"
            "    stride: 4,\n"
            "}");
}

// How a label holds its text must not influence comparison or hashing. Otherwise a hash table
// could keep two entries for the same label "c".
TEST(AxisTag, SharedAndOwnedLabelsAreTheSameLabel) {
  const AxisTag shared = LabelTag{AxisTagLabel::shared("c")};
  const AxisTag owned = L("c");
  EXPECT_TRUE(std::get<LabelTag>(shared).inner.inner.is_shared());
  EXPECT_FALSE(std::get<LabelTag>(owned).inner.inner.is_shared());
  EXPECT_EQ(shared, owned);
  EXPECT_EQ(shared <=> owned, std::strong_ordering::equal);
  EXPECT_EQ(base::WordHash()(shared), base::WordHash()(owned));
  // A copy of a shared label stays shared.
  EXPECT_TRUE(shared.label().inner.is_shared());
}

TEST(AxisTag, Equality) {
  EXPECT_EQ(None(), None());
  EXPECT_NE(None(), Broadcast());
  EXPECT_EQ(Dummy(), Dummy());
  EXPECT_NE(LS("c", 1), LS("c", 2));
  EXPECT_NE(LS("c", 1), L("c"));
  // Products compare equal regardless of the order of their factors.
  EXPECT_EQ(Sym("a", V("a") * V("b")), Sym("a", V("b") * V("a")));
  // Structural: no evaluation.
  EXPECT_NE(Sym("a", V("a") * V("b")), Sym("a", C(6)));
  // Texts are equal, valid lengths differ.
  EXPECT_EQ(fmt::format("{}", Sparse("s", 10, 2, "k", 8)), fmt::format("{}", Sparse("s", 11, 2, "k", 8)));
  // The printed text is therefore no substitute for the tag as a key: both of these print as
  // "s/2$k_8".
  EXPECT_NE(Sparse("s", 10, 2, "k", 8), Sparse("s", 11, 2, "k", 8));
}

TEST(AxisTag, TotalOrder) {
  // The variant decides first, so the label "z" without a stride sorts before "a" with stride 0.
  // Within a variant the fields are compared in turn, with strides as numbers (2 before 10).
  // Sparse tags compare symbol, valid length, axis stride, label and then stride. New rows must be
  // inserted at their sorted place, since the loop compares neighbours.
  const AxisTag ascending[] = {None(),
                               L("a"),
                               L("ab"),
                               L("z"),
                               LS("a", 0),
                               LS("a", 2),
                               LS("a", 10),
                               LS("b", 1),
                               Sym("a", C(5)),
                               Sym("a", V("n")),
                               Sparse("r", 9, 1, "z", 9),
                               Sparse("s", 1, 1, "a", 1),
                               Sparse("s", 2, 1, "a", 1),
                               Sparse("s", 2, 2, "a", 1),
                               Sparse("s", 2, 2, "b", 1),
                               Sparse("s", 2, 2, "b", 2),
                               Broadcast(),
                               Dummy()};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    EXPECT_LT(ascending[i], ascending[i + 1]) << i;
    // Unequal hashes are not guaranteed in general; this only records that these neighbours do not
    // collide.
    EXPECT_NE(base::WordHash()(ascending[i]), base::WordHash()(ascending[i + 1])) << i;
  }
}

TEST(AxisTag, HashIsTheFixedWordHash) {
  // One word: the variant index; then the text's bytes in words and 0xff.
  const auto word = [](uint64_t state, uint64_t w) { return (std::rotl(state, 5) ^ w) * 0x517cc1b727220a95; };
  // With state and index both 0, the step yields 0, so None hashes to 0.
  EXPECT_EQ(base::WordHash()(None()), word(0, 0));
  // The words are variant index 2, the single byte of the label, the end marker 0xff and finally
  // the stride 4.
  EXPECT_EQ(base::WordHash()(LS("x", 4)), word(word(word(word(0, 2), 'x'), 0xff), 4));
  // Eight bytes go as one little-endian word, four bytes as another.
  uint64_t eight = 0;
  std::memcpy(&eight, "abcdefgh", 8);
  uint32_t four = 0;
  std::memcpy(&four, "ijkl", 4);
  // Thirteen bytes split into 8 + 4 + 1, so the last letter is a word of its own before the end
  // marker. No stride follows for variant index 1.
  EXPECT_EQ(base::WordHash()(L("abcdefghijklm")), word(word(word(word(word(0, 1), eight), four), 'm'), 0xff));
}

TEST(AxisTag, Accessors) {
  EXPECT_EQ(LS("x", 4).stride(), 4u);
  // For a sparse tag this is the stride next to the label, 8, not the stride 3 of the sparse axis.
  EXPECT_EQ(Sparse("s", 1, 3, "k", 8).stride(), 8u);
  // Asking for a numeric stride or a label that the tag does not have panics, so callers must
  // check the kind first. The symbolic accessor below returns an empty optional for the same tag
  // instead.
  EXPECT_EQ(base::testing::panic_message([] { L("x").stride(); }), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(base::testing::panic_message([] { Broadcast().label(); }), "called `Option::unwrap()` on a `None` value");
  EXPECT_EQ(Sparse("s", 1, 3, "k", 8).label().text(), "k");
  EXPECT_EQ(Sym("n", V("k")).symbolic_stride(), V("k"));
  // A numeric stride is lifted to a symbolic constant.
  EXPECT_EQ(LS("x", 4).symbolic_stride(), C(4));
  EXPECT_EQ(L("x").symbolic_stride(), std::nullopt);
  // 2^63 is one more than the largest signed 64-bit value, so the conversion to a symbolic
  // constant fails and panics. Only the start of the message is compared.
  EXPECT_THAT(base::testing::panic_message([] { LS("x", uint64_t{1} << 63).symbolic_stride(); }),
              ::testing::StartsWith("called `Result::unwrap()` on an `Err` value"));
  EXPECT_TRUE(Sym("n", C(1)).is_labelled());
  EXPECT_FALSE(Dummy().is_labelled());
}

TEST(AxisTag, PositionLabels) {
  // Position 7 yields a shared label and position 12 an owned one. The difference concerns storage
  // alone, as both give the decimal text of the position.
  const AxisTagLabel seven = axis_position_label(7);
  EXPECT_EQ(seven.text(), "7");
  EXPECT_TRUE(seven.inner.is_shared());
  const AxisTagLabel twelve = axis_position_label(12);
  EXPECT_EQ(twelve.text(), "12");
  EXPECT_FALSE(twelve.inner.is_shared());
}

// Parses the text and reads a tag from its root. The input has to be well-formed JSON, because the
// returned error covers only the reading step. A fatal assertion cannot be used here, since it
// needs a function returning void. The document is destroyed on return while the result lives on.
base::Result<AxisTag, base::json::ReadError> read_tag(std::string_view text) {
  auto doc = base::json::parse(text);
  EXPECT_TRUE(doc.has_value()) << text;
  return base::json::read<AxisTag>(doc->root());
}

TEST(AxisTagJson, ReadsEveryVariant) {
  // Variants without content may be given as a bare string or as an object key, whose value is
  // then ignored, as with the array under "Dummy". Unknown members such as "extra" are skipped.
  const struct {
    std::string_view json;
    AxisTag tag;
  } cases[] = {
      {R"("None")", None()},
      {R"("Broadcast")", Broadcast()},
      {R"({"Dummy": [1, 2]})", Dummy()},
      {R"({"Label": {"inner": {"inner": "x"}}})", L("x")},
      // The first variant key in declaration order wins.
      {R"({"Label": {"inner": {"inner": "x"}}, "None": 0})", None()},
      {R"({"LabelStride": {"label": {"inner": "x"}, "stride": 4, "extra": true}})", LS("x", 4)},
      {R"({"LabelSymbolicStride": {"inner": {"label": {"inner": "n"}, "stride": {"Var": "k"}}}})", Sym("n", V("k"))},
      {R"({"SparseLabelStride": {"inner": {"sparse_axis": {"symbol": {"inner": "s"}, "valid_length": 10,)"
       R"( "stride": 2}, "label": {"inner": "k"}, "stride": 8}}})",
       Sparse("s", 10, 2, "k", 8)},
  };
  for (const auto& c : cases) {
    const auto tag = read_tag(c.json);
    ASSERT_TRUE(tag.has_value()) << c.json << ": " << base::json::to_string(tag.error());
    EXPECT_EQ(*tag, c.tag) << c.json;
  }
  // Labels read from the IR are owned.
  EXPECT_FALSE(read_tag(R"({"Label": {"inner": {"inner": "x"}}})")->label().inner.is_shared());
}

TEST(AxisTagJson, ErrorTrees) {
  using base::json::ReadError;
  using base::json::read_error::FieldError;
  using base::json::read_error::FieldErrors;
  // Three different failures: a field absent from an object, a variant named as a bare string
  // although it needs content, and a name that matches no variant. Names are case-sensitive, so
  // "label" is unknown.
  const ReadError missing = base::json::read_error::MissingMember{};
  const ReadError missing_content = base::json::read_error::MissingVariantContent{};
  const ReadError unknown = base::json::read_error::UnknownVariant{};
  // Reading an object does not stop at the first bad field. With a label of the wrong kind and no
  // stride, both errors are reported, and the errors of nested objects sit below the field that
  // contains them.
  const struct {
    std::string_view json;
    // A stride fails in distinct ways: -1 is out of range, 2.0 has no conversion to an integer,
    // and the string "2" is the wrong kind of value.
    ReadError error;
  } cases[] = {
      {R"("Label")", missing_content},
      {R"("SparseLabelStride")", missing_content},
      {R"("Label_1")", unknown},
      {R"({"label": 1})", unknown},
      {R"(7)", ReadError::wrong_kind("enum variant")},
      {R"({"Label": "x"})", ReadError::wrong_kind("object")},
      {R"({"Label": {"inner": "x"}})", FieldErrors{{FieldError{"inner", ReadError::wrong_kind("object")}}}},
      {R"({"Label": {"inner": {}}})", FieldErrors{{FieldError{"inner", FieldErrors{{FieldError{"inner", missing}}}}}}},
      {R"({"LabelStride": {"label": {"inner": 5}}})",
       FieldErrors{{FieldError{"label", FieldErrors{{FieldError{"inner", ReadError::wrong_kind("string")}}}},
                    FieldError{"stride", missing}}}},
      {R"({"LabelStride": {"label": {"inner": "x"}, "stride": -1}})",
       FieldErrors{{FieldError{"stride", base::json::read_error::OutOfRange{}}}}},
      {R"({"LabelStride": {"label": {"inner": "x"}, "stride": 2.0}})",
       FieldErrors{{FieldError{"stride", base::json::read_error::NoConversion{}}}}},
      {R"({"LabelStride": {"label": {"inner": "x"}, "stride": "2"}})",
       FieldErrors{{FieldError{"stride", ReadError::wrong_kind("unsigned integer")}}}},
      {R"({"LabelSymbolicStride": {"inner": {"label": {"inner": "n"}, "stride": "k"}}})",
       FieldErrors{{FieldError{"inner", FieldErrors{{FieldError{"stride", unknown}}}}}}},
      {R"({"SparseLabelStride": {"inner": {"sparse_axis": {"symbol": "s", "stride": -2}, "label": {"inner": "k"}}}})",
       FieldErrors{{FieldError{
           "inner", FieldErrors{{FieldError{"sparse_axis",
                                            FieldErrors{{FieldError{"symbol", ReadError::wrong_kind("object")},
                                                         FieldError{"valid_length", missing},
                                                         FieldError{"stride", base::json::read_error::OutOfRange{}}}}},
                                 FieldError{"stride", missing}}}}}}},
  };
  for (const auto& c : cases) {
    const auto tag = read_tag(c.json);
    ASSERT_FALSE(tag.has_value()) << c.json;
    // The whole tree is compared, so the order of the field errors matters as well; the rendered
    // tree is printed on a mismatch.
    EXPECT_EQ(tag.error(), c.error) << c.json << "\n  got: " << base::json::to_string(tag.error());
  }
}

}  // namespace
}  // namespace npu_ir_common
