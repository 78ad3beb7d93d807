/*
 * Pins name conversions by comparing literal inputs with literal results: the twin name of a
 * record, which a flag switches between the declared and the `Sym` form, and the change between
 * camel case and snake case.
 */
#include "base/case_names.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(CaseNames, TwinNamesOfTheKernelRecords) {
  const struct {
    const char* declared;
    const char* symbolic;
  } cases[] = {
      {"TensorKernel", "SymTensorKernel"},
      {"TacticKernel", "SymTacticKernel"},
      {"EinOps", "SymEinOps"},
      {"Read", "SymRead"},
      {"Reduce", "SymReduce"},
      {"Write", "SymWrite"},
      {"TensorDescriptor", "SymTensorDescriptor"},
      {"Padding", "SymPadding"},
      {"Stride", "SymStride"},
      {"Tile", "SymTile"},
      {"Slide", "SymSlide"},
  };
  for (const auto& c : cases) {
    // With `false` the declared name must come back unchanged, so callers can pass either kind
    // through one call.
    EXPECT_EQ(twin_record_name(c.declared, false), c.declared);
    EXPECT_EQ(twin_record_name(c.declared, true), c.symbolic);
  }
}

TEST(CaseNames, Conversions) {
  EXPECT_EQ(to_snake_case("TensorKernel"), "tensor_kernel");
  // Digits and the lower-case letters after them open no new word, so no underscore appears.
  EXPECT_EQ(to_snake_case("Float8e4m3"), "float8e4m3");
  EXPECT_EQ(to_snake_case("already_snake"), "already_snake");
  EXPECT_EQ(to_upper_camel_case("sym_ein_ops"), "SymEinOps");
  EXPECT_EQ(to_upper_camel_case(""), "");
}

}  // namespace
}  // namespace base
