// Random passes against a reference written from the pass rules: branch declarations over
// words from a pool of edge values (NaN of both signs, zeros, subnormals, infinities) and random
// bits, read as floats or, when valid counts are simulated by branches, as integers; an XOR on a
// random set of branches; a filter that keeps another set, compacted or in place; and the
// branch log of the codes.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tests/kernel_tensors.h"
#include "npu-executor-common/tests/ve_pass_fixtures.h"
#include "npu-executor-common/ve_pass/pass_step.h"
#include "npu-ir/tu_commands/command.h"
#include "npu-ir/ve_pass/pass_records.h"

namespace npu_executor_common {
namespace {

using namespace testing;
using npu_ir::VePass;
using npu_ir_common::ElementKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;
using vector_ops_common::PassOperand;
namespace sweep_op = npu_ir::ve_pass_op;
namespace bc = vector_ops_common::branch_condition;

// A subnormal read as the zero of its sign.
float sweep_flush(float x) { return std::fpclassify(x) == FP_SUBNORMAL ? std::copysign(0.0F, x) : x; }

// Clears the sign bit on the word itself, so it works alike on zeros, infinities and NaNs.
float sweep_abs(float x) { return std::bit_cast<float>(std::bit_cast<uint32_t>(x) & 0x7FFFFFFFu); }

// kind: 0 NotEqual, 1 LessOrEqual, 2 GreaterOrEqual, 3 and 4 their magnitude forms, 5 True.
struct SweepDecl {
  // Kinds 0 to 4 are drawn at random; 5 closes the list of every trial.
  int kind;
  // The right-hand side of the comparison. Its bits are read as an int32 instead when valid counts
  // are simulated.
  float b;
  // The branch, 0 to 4, that a lane takes when this declaration is the first to hold for it.
  int id;
};

// LessOrEqual reads subnormals as zeros, GreaterOrEqual compares the values as they are.
bool sweep_holds(const SweepDecl& d, float e) {
  // An ordered comparison with a NaN is false, so kinds 1 to 4 do not hold when b is a NaN. The
  // flushing shows near zero: 1e-45 <= 0 holds for kind 1, while -1e-45 >= 0 does not hold for
  // kind 2.
  switch (d.kind) {
    // Two NaNs count as equal here whatever their bits, unlike in IEEE comparison; a NaN against a
    // number is not equal, so the condition holds.
    case 0: return !((std::isnan(e) && std::isnan(d.b)) || e == d.b);
    case 1: return sweep_flush(e) <= sweep_flush(d.b);
    case 2: return e >= d.b;
    case 3: return sweep_flush(sweep_abs(e)) <= sweep_flush(sweep_abs(d.b));
    case 4: return sweep_abs(e) >= sweep_abs(d.b);
    default: return true;
  }
}

// The logged code of branch id k has its k low bits set: branch 3 gives 7. The id indexes the
// table unchecked and must be 0 to 4.
int sweep_code_of(int id) {
  static const int c[] = {0, 1, 3, 7, 15};
  return c[id];
}

// The inverse of sweep_code_of. A word that is none of the five codes gives -1, which is in no
// list of branch ids.
int sweep_branch_of(int code) {
  switch (code) {
    case 0: return 0;
    case 1: return 1;
    case 3: return 2;
    case 7: return 3;
    case 15: return 4;
  }
  return -1;
}

npu_ir::VePassNode sweep_node(npu_ir::VePassOp pass_op, std::vector<npu_ir::VePassBranch> branches) {
  return {npu_ir::StoredAluId{0}, std::move(pass_op), std::move(branches)};
}

TEST(VePassBranchSweep, CodesSelectionsAndFiltersMatchTheRules) {
  npu_config::testing::ScopedConfigOverride over(one_slice_config());
  // A fixed seed makes a failing trial number reproducible, as long as the order of the random
  // draws below is unchanged.
  std::mt19937 rng(7);
  const float pool[] = {0.0F, -0.0F, 1.0F,     -1.0F,     1e-45F, -1e-45F, 1e-40F,
                        NAN,  -NAN,  INFINITY, -INFINITY, 2.5F,   -2.5F,   3e38F};
  auto rand_float = [&]() -> float {
    // One draw in three is any 32-bit pattern; the others come from the pool, so equal operands
    // and special values turn up often.
    if (rng() % 3 == 0) return std::bit_cast<float>(static_cast<uint32_t>(rng()));
    return pool[rng() % std::size(pool)];
  };
  int failures = 0;
  for (int trial = 0; trial < 1000 && failures < 10; ++trial) {
    // 8, 16 or 24 words: whole accesses of the eight-lane engine.
    const uint64_t n = 8 * (1 + rng() % 3);
    std::vector<uint32_t> words(n);
    for (auto& w : words) w = std::bit_cast<uint32_t>(rand_float());
    std::vector<SweepDecl> decls(rng() % 4);
    // A braced list is evaluated left to right, so kind, operand and id are drawn in a fixed
    // order.
    for (auto& d : decls) d = {static_cast<int>(rng() % 5), rand_float(), static_cast<int>(rng() % 5)};
    // The closing True declaration matches whatever no earlier one took, so the last id acts as
    // the default branch.
    decls.push_back({5, 0, static_cast<int>(rng() % 5)});
    // The same declarations in the form the pass reads. Their order must be kept, because the
    // first one that holds decides.
    vector_ops_common::BranchDecls bdecls;
    for (const SweepDecl& d : decls) {
      const PassOperand b = PassOperand::f32(d.b);
      // Kind 5 has no case in the switch and keeps this True.
      vector_ops_common::BranchCondition cmp = bc::True{};
      switch (d.kind) {
        case 0: cmp = bc::NotEqual{b}; break;
        case 1: cmp = bc::LessOrEqual{b}; break;
        case 2: cmp = bc::GreaterOrEqual{b}; break;
        case 3: cmp = bc::LessOrEqualUnsigned{b}; break;
        case 4: cmp = bc::GreaterOrEqualUnsigned{b}; break;
      }
      bdecls.decls.push_back({npu_ir::BranchId{static_cast<uint64_t>(d.id)}, cmp});
    }
    // The two sets are drawn independently and either may be empty, so lanes can be changed and
    // dropped, changed and kept, or left alone.
    std::vector<int> xor_ids, filter_ids;
    for (int b = 0; b < 5; ++b) {
      if (rng() % 2) xor_ids.push_back(b);
      if (rng() % 2) filter_ids.push_back(b);
    }
    const float constant = rand_float();
    const bool is_reduce = rng() % 2;
    const bool simulated = rng() % 2;
    auto ids = [](const std::vector<int>& v) {
      std::vector<npu_ir::BranchId> out;
      for (int b : v) out.push_back(npu_ir::BranchId{static_cast<uint64_t>(b)});
      return out;
    };
    VePass pass;
    pass.input_shape = lanes(n);
    pass.input_element_type = ElementKind::Float32;
    pass.gen_branch = npu_ir::gen_branch::WithBranchDecls{bdecls};
    // The log is requested because the comparison below reads the branch log output of every
    // successful run.
    pass.write_log = true;
    pass.is_valid_count_simulated_by_branch = simulated;
    pass.nodes = {
        sweep_node(sweep_op::Binary{vector_ops_common::AluBinaryOp::BitXorI, {0, 1}},
                   {{npu_ir::BranchOperand(npu_ir::branch_operand::Const{PassOperand::f32(constant)}), std::nullopt,
                     npu_ir::id_set::ValidBranch{ids(xor_ids)}}}),
        sweep_node(sweep_op::Filter{is_reduce, is_reduce},
                   {{std::nullopt, std::nullopt, npu_ir::id_set::ValidBranch{ids(filter_ids)}}}),
    };
    // The reference: codes, the XOR, the filter, the packed log.
    std::vector<int> codes(n);
    for (uint64_t k = 0; k < n; ++k) {
      const float e = std::bit_cast<float>(words[k]);
      if (simulated) {
        // In this mode the float words are compared as signed integers, and NaN patterns get no
        // special treatment.
        const int32_t ei = static_cast<int32_t>(words[k]);
        for (const SweepDecl& d : decls) {
          const int32_t bi = std::bit_cast<int32_t>(d.b);
          // The negation is done in unsigned arithmetic, as negating the least int32 would
          // overflow. The word of -0.0F is that value, 0x80000000: it wraps to itself, stays
          // negative and so counts as less than any other magnitude.
          const auto wabs = [](int32_t v) { return v < 0 ? static_cast<int32_t>(0U - static_cast<uint32_t>(v)) : v; };
          const int32_t ea = wabs(ei), ba = wabs(bi);
          const bool h = d.kind == 0   ? ei != bi
                         : d.kind == 1 ? ei <= bi
                         : d.kind == 2 ? ei >= bi
                         : d.kind == 3 ? ea <= ba
                         : d.kind == 4 ? ea >= ba
                                       : true;
          if (h) {
            codes[k] = sweep_code_of(d.id);
            break;
          }
        }
        continue;
      }
      // In float mode a NaN lane gets code 0 before any declaration is tried, even where the
      // closing True names another branch.
      if (std::isnan(e)) {
        codes[k] = 0;
        continue;
      }
      for (const SweepDecl& d : decls)
        if (sweep_holds(d, e)) {
          codes[k] = sweep_code_of(d.id);
          break;
        }
    }
    // The codes stay those of the input words: the XOR changes the data that the filter passes on,
    // not the branch a lane belongs to.
    std::vector<uint32_t> after = words;
    for (uint64_t k = 0; k < n; ++k) {
      const int b = sweep_branch_of(codes[k]);
      if (std::find(xor_ids.begin(), xor_ids.end(), b) != xor_ids.end()) after[k] ^= std::bit_cast<uint32_t>(constant);
    }
    // Kept words are gathered at the front in lane order, whichever mode the filter has; the mode
    // decides just how far zeros follow them.
    std::vector<uint32_t> expected;
    for (uint64_t k = 0; k < n; ++k) {
      const int b = sweep_branch_of(codes[k]);
      if (std::find(filter_ids.begin(), filter_ids.end(), b) != filter_ids.end()) expected.push_back(after[k]);
    }
    // Without the reduction the output keeps its n words. With it the length is rounded up to
    // whole accesses of eight, so 10 kept words of 16 give 16 and 3 of 16 give 8.
    if (!is_reduce) expected.resize(n, 0);
    expected.resize((expected.size() + 7) / 8 * 8, 0);
    // Two 4-bit codes share a byte, the even lane in the low half: codes 1 and 7 pack to 0x71.
    std::vector<uint8_t> packed((n + 1) / 2, 0);
    for (uint64_t k = 0; k < n; ++k) packed[k / 2] |= static_cast<uint8_t>((codes[k] & 0xF) << (4 * (k % 2)));

    TensorLike input = tensor<uint32_t>(lanes(n), ElementKind::Float32, words);
    // The operand of the one binary node is a constant, so no tensor needs to be found and the map
    // can stay empty.
    const npu_ir_common::TensorLikeMap map;
    const auto source = [&](TensorIndex index) { return map.get(index); };
    auto out = ve_pass_command_step(pass, source, {}, input, false);
    if (!out) {
      // An error is accepted in one case: a compacting filter that keeps no word, which leaves an
      // output of length zero.
      if (expected.empty() && is_reduce) continue;
      ++failures;
      fmt::print("trial {}: error {}\n", trial, out.error().message());
      continue;
    }
    const auto got = values_of<uint32_t>(out->main_output->buffer);
    const auto log = values_of<uint8_t>(out->branch_log_output->buffer);
    // Both sides are words, so NaN payloads and the signs of zeros must match as well.
    if (got != expected || log != packed) {
      ++failures;
      fmt::print("trial {}: words {:08x}\n decls", trial, fmt::join(words, " "));
      for (auto& d : decls) fmt::print(" ({} {} -> {})", d.kind, d.b, d.id);
      fmt::print("\n got {:08x}\n exp {:08x}\n log {:02x} exp {:02x}\n", fmt::join(got, " "), fmt::join(expected, " "),
                 fmt::join(log, " "), fmt::join(packed, " "));
    }
  }
  EXPECT_EQ(failures, 0);
}

}  // namespace
}  // namespace npu_executor_common
