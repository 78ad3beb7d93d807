// The sprint builder: identifiers, the checks of every operation with their messages, and the
// ordering and usage passes.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sprinter/sprint/builder.h"
#include "sprinter/tests/sprint_support.h"

namespace sprinter {
namespace {

using test::byte_pool;

// These tests never run a sprint, so what the unit computes does not matter; the builder just
// needs some runner for each supertask.
std::shared_ptr<const Run> unit() { return std::make_shared<test::AddBytes>(1); }

// It accepts the result of any builder operation, whatever its value type, so that refusals are
// compared by their message and success reads "<ok>".
template <class T>
std::string text_of(const base::Result<T, SprintBuildError>& result) {
  return result ? "<ok>" : fmt::format("{}", result.error());
}

TEST(SprintBuilder, IdentifiersCarryTheSprintIdentifier) {
  SprintBuilder builder;
  // The upper 16 bits of an identifier hold the sprint and the lower 16 bits the index within it,
  // so the first tensor's value is the base itself.
  const uint32_t base = uint32_t{builder.sprint_id()} << 16;
  const TensorRef input = *builder.add_tensor(tensor_init::None{});
  const TensorRef output = *builder.add_tensor(byte_pool(4));
  EXPECT_EQ(input.value, base);
  EXPECT_EQ(output.value, base + 1);
  SupertaskIo io = *builder.check_supertask_io(std::vector{input}, std::vector{output});
  // Supertasks are counted separately from tensors. Two tensors exist here as well, but the 2
  // comes from the input and output boundaries, which take 0 and 1.
  EXPECT_EQ(builder.add_supertask(unit(), std::move(io))->value, base + 2) << "after the two boundaries";
}

TEST(SprintBuilder, RefusalsNameTheirTensor) {
  // Each case builds on a builder with a sprint input x (no initializer), a pooled tensor p
  // and a constant c, and returns the first refusal.
  struct Case {
    const char* name;
    std::function<std::string(SprintBuilder&, TensorRef x, TensorRef p, TensorRef c)> run;
    // The expected text is a function because it contains identifiers that exist only once the
    // case's own builder has made its tensors.
    std::function<std::string(TensorRef x, TensorRef p, TensorRef c)> expected;
  };
  const auto io = [](SprintBuilder& b, std::vector<TensorRef> in, std::vector<TensorRef> out) {
    return text_of(b.check_supertask_io(in, std::span<const TensorRef>(out)));
  };
  const Case cases[] = {
      {"empty inputs", [](SprintBuilder& b, auto, auto, auto) { return text_of(b.set_inputs({})); },
       [](auto, auto, auto) { return std::string("Sprint inputs cannot be empty if explicitly given"); }},
      {"inputs twice",
       [](SprintBuilder& b, TensorRef x, auto, auto) {
         (void)b.set_inputs(std::vector{x});
         // The first call must have succeeded for this one to be refused as a repeat; the list is
         // valid in itself.
         return text_of(b.set_inputs(std::vector{x}));
       },
       [](auto, auto, auto) { return std::string("Sprint inputs are already set"); }},
      {"set input", [](SprintBuilder& b, auto, auto, TensorRef c) { return text_of(b.set_inputs(std::vector{c})); },
       [](auto, auto, TensorRef c) { return fmt::format("A set {} cannot be used as a sprint input", c); }},
      {"repeated input", [&](SprintBuilder& b, TensorRef x, TensorRef p, auto) { return io(b, {x, x}, {p}); },
       [](TensorRef x, auto, auto) { return fmt::format("Input {} is already used", x); }},
      {"input and output", [&](SprintBuilder& b, TensorRef x, TensorRef p, auto) { return io(b, {x, p}, {p}); },
       [](auto, TensorRef p, auto) { return fmt::format("Same {} is used for both input and output", p); }},
      {"output without init", [&](SprintBuilder& b, TensorRef x, auto, auto) { return io(b, {}, {x}); },
       [](TensorRef x, auto, auto) {
         // x is free of any initializer, which is fine for a sprint input but not for an output,
         // since a supertask would have no buffer to write into.
         return fmt::format("Output {} has no initializer and can't be automatically initialized", x);
       }},
      {"foreign input",
       [&](SprintBuilder& b, auto, TensorRef p, auto) {
         // The second builder is created only while the case runs, so its tensor carries another
         // sprint's identifier in its upper bits.
         SprintBuilder other;
         return io(b, {*other.add_tensor(tensor_init::None{})}, {p});
       },
       [](TensorRef x, auto, auto) {
         // Builders get consecutive sprint identifiers, so the other builder has x's plus 1, and
         // its first tensor has index 0. The cast keeps the sum within 16 bits. Creating one more
         // builder between the two would break this expectation.
         return fmt::format("Input {} is foreign to the sprint",
                            TensorRef::of(static_cast<uint16_t>(x.sprint() + 1), 0));
       }},
      {"renamed",
       [](SprintBuilder& b, TensorRef x, auto, auto) {
         EXPECT_TRUE(b.name_tensor(x, "a"));
         // Giving the same name again is accepted; only a different name is a conflict.
         EXPECT_TRUE(b.name_tensor(x, "a")) << "the same name again";
         return text_of(b.name_tensor(x, "b"));
       },
       [](TensorRef x, auto, auto) {
         return fmt::format("Tensor {} has been already named: old \"a\", new \"b\"", x.short_text());
       }},
  };
  // Each case gets a fresh builder, because some operations, such as set_inputs, succeed only once
  // on the same one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SprintBuilder builder;
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const TensorRef p = *builder.add_tensor(byte_pool(4));
    const TensorRef k = *builder.add_tensor(tensor_init::Set{test::host_buffer({1, 2, 3, 4})});
    const std::string expected = c.expected(x, p, k);
    EXPECT_EQ(c.run(builder, x, p, k), expected);
  }
}

TEST(SprintBuilder, LongListsRefuseTheirFirstRepeatedTensorAsShortOnesDo) {
  // Forty sprint inputs x and forty pooled tensors p; each list is far past the lengths that
  // are searched, and each names two offenders, the first of which is refused.
  constexpr size_t kCount = 40;
  // The list is taken by value, so the original stays whole. It overwrites one position and keeps
  // the length, which lets two calls be nested to plant two repeats.
  const auto repeated = [](std::vector<TensorRef> refs, size_t at, TensorRef again) {
    refs[at] = again;
    return refs;
  };
  struct Case {
    const char* name;
    std::function<std::string(SprintBuilder&, const std::vector<TensorRef>& x, const std::vector<TensorRef>& p)> run;
    std::function<std::string(const std::vector<TensorRef>& x, const std::vector<TensorRef>& p)> expected;
  };
  const Case cases[] = {
      {"supertask inputs",
       [&](SprintBuilder& b, const auto& x, const auto& p) {
         // Position 30 repeats x[3] and position 35 repeats x[1]. Going through the list, the
         // repeat at 30 is met first, so x[3] is refused although x[1] has the lower index.
         return text_of(b.check_supertask_io(repeated(repeated(x, 30, x[3]), 35, x[1]), std::vector{p[0]}));
       },
       [](const auto& x, auto&) { return fmt::format("Input {} is already used", x[3]); }},
      {"supertask outputs",
       [&](SprintBuilder& b, const auto& x, const auto& p) {
         // The repeat of p[2] at position 25 comes before that of p[0] at 33, so p[2] is named.
         return text_of(b.check_supertask_io(std::vector{x[0]}, repeated(repeated(p, 25, p[2]), 33, p[0])));
       },
       [](auto&, const auto& p) { return fmt::format("Output {} is already used", p[2]); }},
      {"input and output",
       [&](SprintBuilder& b, const auto&, const auto& p) {
         // The inputs are p[0] to p[19] and the outputs p[20] to p[39], followed by p[12] and
         // p[5]. The refusal names p[5], so the order of the inputs decides here and not that of
         // the outputs, where p[12] comes first.
         const std::vector<TensorRef> inputs(p.begin(), p.begin() + 20);
         std::vector<TensorRef> outputs(p.begin() + 20, p.end());
         outputs.push_back(p[12]);
         outputs.push_back(p[5]);
         return text_of(b.check_supertask_io(inputs, outputs));
       },
       [](auto&, const auto& p) { return fmt::format("Same {} is used for both input and output", p[5]); }},
      {"sprint inputs",
       [&](SprintBuilder& b, const auto& x, auto&) {
         // The second repeat sits at 39, the last position of the list, but the one at 20 is
         // reported.
         return text_of(b.set_inputs(repeated(repeated(x, 20, x[7]), 39, x[2])));
       },
       [](const auto& x, auto&) { return fmt::format("Input {} is already used", x[7]); }},
      {"sprint outputs",
       [&](SprintBuilder& b, auto&, const auto& p) {
         // Position 17 repeats its direct neighbour p[16], and position 18 repeats the very first
         // entry. The earlier position wins again.
         return text_of(b.set_outputs(repeated(repeated(p, 17, p[16]), 18, p[0])));
       },
       [](auto&, const auto& p) { return fmt::format("Output {} is already used", p[16]); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SprintBuilder builder;
    std::vector<TensorRef> x;
    std::vector<TensorRef> p;
    for (size_t k = 0; k < kCount; ++k) x.push_back(*builder.add_tensor(tensor_init::None{}));
    for (size_t k = 0; k < kCount; ++k) p.push_back(*builder.add_tensor(byte_pool(4)));
    const std::string expected = c.expected(x, p);
    EXPECT_EQ(c.run(builder, x, p), expected);
  }
  // Without a repeat, the long lists pass.
  SprintBuilder builder;
  std::vector<TensorRef> x;
  std::vector<TensorRef> p;
  for (size_t k = 0; k < kCount; ++k) x.push_back(*builder.add_tensor(tensor_init::None{}));
  for (size_t k = 0; k < kCount; ++k) p.push_back(*builder.add_tensor(byte_pool(4)));
  // check_supertask_io only checks the lists and adds no supertask, so the same tensors can still
  // become the sprint's inputs and outputs.
  EXPECT_EQ(text_of(builder.check_supertask_io(x, p)), "<ok>");
  EXPECT_EQ(text_of(builder.set_inputs(x)), "<ok>");
  // No supertask produces these outputs, and set_outputs accepts them all the same; whether they
  // can be reached is checked later, by order_supertasks.
  EXPECT_EQ(text_of(builder.set_outputs(p)), "<ok>");
}

TEST(SprintBuilder, PassesRefuseUnreachableOutputsAndUnusedSupertasks) {
  {
    // A supertask that reads only a constant is never released.
    SprintBuilder builder;
    // x is a sprint input that nothing reads. The only supertask depends on the constant, so the
    // arrival of x releases nothing and y is never reached.
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const TensorRef c = *builder.add_tensor(tensor_init::Set{test::host_buffer({1})});
    const TensorRef y = *builder.add_tensor(byte_pool(1));
    (void)builder.add_supertask(unit(), *builder.check_supertask_io(std::vector{c}, std::vector{y}));
    ASSERT_TRUE(builder.set_inputs(std::vector{x}));
    ASSERT_TRUE(builder.set_outputs(std::vector{y}));
    EXPECT_EQ(text_of(builder.order_supertasks(true)),
              "Sprint contains some unreachable outputs, which are disallowed by default");
  }
  {
    SprintBuilder builder;
    const TensorRef x = *builder.add_tensor(tensor_init::None{});
    const TensorRef y = *builder.add_tensor(byte_pool(1));
    const TensorRef unused = *builder.add_tensor(byte_pool(1));
    (void)builder.add_supertask(unit(), *builder.check_supertask_io(std::vector{x}, std::vector{y}));
    (void)builder.add_supertask(unit(), *builder.check_supertask_io(std::vector{x}, std::vector{unused}));
    ASSERT_TRUE(builder.set_inputs(std::vector{x}));
    ASSERT_TRUE(builder.set_outputs(std::vector{y}));
    // 0 is the input boundary and 1 the output boundary, with the supertasks 2 and 3 between them.
    // The ordering pass keeps the unused supertask 3 without complaint.
    EXPECT_EQ(*builder.order_supertasks(true), (std::vector<uint32_t>{0, 2, 3, 1}));
    // The refusal comes from this separate pass, which runs after the ordering.
    EXPECT_EQ(text_of(builder.mark_used_supertasks()),
              "Sprint contains some unused supertasks, which are disallowed by default");
  }
}

TEST(SprintBuilder, HoldsAtMost65536Tensors) {
  SprintBuilder builder;
  // An index has 16 bits within an identifier, so 0 to 65535 are available, which is 65536
  // tensors.
  for (size_t i = 0; i < kMaxSprintNodes; ++i) ASSERT_TRUE(builder.add_tensor(tensor_init::None{})) << i;
  // The next index, 65536, would spill into the bits of the sprint identifier, so the builder
  // refuses it.
  EXPECT_EQ(text_of(builder.add_tensor(tensor_init::None{})), "Graph is too large");
}

}  // namespace
}  // namespace sprinter
