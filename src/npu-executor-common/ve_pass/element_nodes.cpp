// The element-wise nodes. Binary and Unary gather the selected elements, evaluate them with the
// ALU's array forms (the kind dispatched once) and scatter the results back; a branch that
// selects every element works on the words in place.
#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <span>
#include <vector>

#include "base/debug.h"
#include "base/panic.h"
#include "npu-alu/float_functions.h"
#include "npu-executor-common/ve_pass/pass_nodes.h"
#include "npu-executor-common/ve_pass/rhs_operands.h"
#include "vector-ops-common/alu_eval.h"
#include "vector-ops-common/alu_unary.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::ElementKind;
using vector_ops_common::AluBinaryOp;

float as_f32(uint32_t w) { return std::bit_cast<float>(w); }
uint32_t word(float f) { return std::bit_cast<uint32_t>(f); }

// The ALU inputs by position: 0 the main element, 1 the right-hand value, 2 the second operand.
enum class Source : uint8_t { Main, Rhs, Second };

// Maps a position triple to the inputs it names, or to nothing when it is not in the table. In the
// accepted rows the second operand appears once, in the middle or last place. The caller must have
// checked that there are three entries, as they are read without a length test.
std::optional<std::array<Source, 3>> ternary_sources(const std::vector<uint64_t>& position) {
  using S = Source;
  static constexpr struct {
    uint64_t p[3];
    std::array<Source, 3> sources;
  } kAccepted[] = {
      {{0, 0, 2}, {S::Main, S::Main, S::Second}}, {{0, 1, 2}, {S::Main, S::Rhs, S::Second}},
      {{1, 0, 2}, {S::Rhs, S::Main, S::Second}},  {{1, 1, 2}, {S::Rhs, S::Rhs, S::Second}},
      {{0, 2, 0}, {S::Main, S::Second, S::Main}}, {{0, 2, 1}, {S::Main, S::Second, S::Rhs}},
      {{1, 2, 0}, {S::Rhs, S::Second, S::Main}},
  };
  for (const auto& row : kAccepted)
    if (position[0] == row.p[0] && position[1] == row.p[1] && position[2] == row.p[2]) return row.sources;
  return std::nullopt;
}

base::Report invalid_position(const std::vector<uint64_t>& position) {
  return base::Report(fmt::format("invalid position [{}]", fmt::join(position, ", ")));
}

// The selected elements' indices and values of one branch.
struct Gathered {
  // The three vectors run in parallel: at[i] is the index in the frame's words of the element
  // whose value is main[i] and whose partner is rhs[i].
  std::vector<uint64_t> at;
  std::vector<uint32_t> main;
  std::vector<uint32_t> rhs;
};

// Copies the selected elements out in visiting order, so the ALU can work on dense arrays and the
// caller can write results back through the indices.
Gathered gather(VePassFrame& frame, const BranchSelector& selector, const RhsValues& values) {
  Gathered g;
  const uint32_t* base = frame.words.data();
  for_each_selected(frame, selector, values, [&](uint32_t& m, uint32_t r) {
    // The index comes from the address of the visited word, so the callback must receive
    // references into frame.words, and that vector must not be resized during the walk.
    g.at.push_back(static_cast<uint64_t>(&m - base));
    g.main.push_back(m);
    g.rhs.push_back(r);
  });
  return g;
}

template <class T>
std::span<const T> as_span(std::span<const uint32_t> words) {
  return {reinterpret_cast<const T*>(words.data()), words.size()};
}
template <class T>
std::span<T> as_mut_span(std::span<uint32_t> words) {
  return {reinterpret_cast<T*>(words.data()), words.size()};
}

// The operation alone decides how the words are read, as floats or as signed integers; the
// tensor's element type is not consulted.
base::Result<void, base::Report> evaluate(AluBinaryOp op, std::span<const uint32_t> a, std::span<const uint32_t> b,
                                          std::span<uint32_t> out) {
  if (vector_ops_common::is_float_kind(op)) {
    return vector_ops_common::eval_f_elementwise(op, as_span<float>(a), as_span<float>(b), as_mut_span<float>(out));
  }
  return vector_ops_common::eval_i_elementwise(op, as_span<int32_t>(a), as_span<int32_t>(b), as_mut_span<int32_t>(out));
}

// A branch that selects every element: the words evaluated in one call, paired with the
// values in order (a constant with every word; a shorter stream leaves the words past its
// end as they are).
base::Result<void, base::Report> evaluate_all(AluBinaryOp op, const std::vector<uint64_t>& position,
                                              const RhsValues& values, std::vector<uint32_t>& words) {
  // With 8 words and a stream of 6 values, n is 6 and words 6 and 7 keep their contents; a
  // constant covers all 8.
  const uint64_t n = values.constant ? words.size() : std::min<uint64_t>(words.size(), values.words.size());
  const std::span<const uint32_t> main(words.data(), n);
  // Declared out here because rhs may view it until the evaluation is done.
  std::vector<uint32_t> constant_words;
  std::span<const uint32_t> rhs(values.words.data(), values.constant ? 0 : n);
  std::vector<uint32_t> out(n);
  // The constant form fits when exactly one side is the constant. Positions [0, 0] and [1, 1] have
  // the same input on both sides and take the general path.
  if (values.constant && position[0] != position[1]) {
    // The side matters for operations that are not symmetric: position [1, 0] puts the constant on
    // the left, as in constant - word.
    const bool constant_left = position[0] == 1;
    if (vector_ops_common::is_float_kind(op)) {
      VL_TRY(vector_ops_common::eval_f_with_constant(op, as_span<float>(main), as_f32(*values.constant), constant_left,
                                                     as_mut_span<float>(out)));
    } else {
      VL_TRY(vector_ops_common::eval_i_with_constant(op, as_span<int32_t>(main), static_cast<int32_t>(*values.constant),
                                                     constant_left, as_mut_span<int32_t>(out)));
    }
  } else {
    if (values.constant) {
      // The constant is spread over n words, since the array form wants two spans of equal length.
      constant_words.assign(n, *values.constant);
      rhs = constant_words;
    }
    VL_TRY(evaluate(op, position[0] == 0 ? main : rhs, position[1] == 0 ? main : rhs, out));
  }
  // Results are copied back after the evaluation succeeded, so an error leaves the words as they
  // were.
  std::copy(out.begin(), out.end(), words.begin());
  return {};
}

// An operand missing from a branch that needs one stops the run instead of returning an error.
const npu_ir::BranchOperand& required_operand(const npu_ir::VePassBranch& branch) {
  if (!branch.operand) base::panic_unwrap_none();
  return *branch.operand;
}

}  // namespace

NodeStep eval_ternary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Ternary& op) {
  if (op.position.size() != 3) {
    return base::unexpected(base::Report(fmt::format("position.len({}) == 3", op.position.size())));
  }
  // Looked up once for all branches, but a failed lookup is held back until an element is actually
  // selected.
  const std::optional<std::array<Source, 3>> sources = ternary_sources(op.position);
  for (const npu_ir::VePassBranch& branch : node.branches) {
    const BranchSelector selector(branch.valid_branch_ids);
    const std::optional<float> second = VL_TRY(branch.operand2_f32());
    // The second operand is required of every branch reached, even of one that selects no element.
    if (!second) base::panic_unwrap_none();
    const RhsValues values = VL_TRY(fetch_rhs_values(state, required_operand(branch)));
    // The callback cannot return an error from the node, so it raises this flag and leaves the
    // words alone; the check after the walk reports it. An unlisted position with nothing selected
    // therefore passes.
    bool refused = false;
    for_each_selected(state.frame, selector, values, [&](uint32_t& m, uint32_t r) {
      if (!sources) {
        refused = true;
        return;
      }
      const auto pick = [&](Source s) {
        return s == Source::Main ? as_f32(m) : s == Source::Rhs ? as_f32(r) : *second;
      };
      // Written straight into the frame, so a later branch that selects the same element starts
      // from this result. All inputs are picked before the assignment, so main may appear twice.
      m = word(vector_ops_common::eval_f32(op.op, pick((*sources)[0]), pick((*sources)[1]), pick((*sources)[2])));
    });
    if (refused) return base::unexpected(invalid_position(op.position));
  }
  return {};
}

NodeStep eval_binary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Binary& op) {
  if (op.position.size() != 2) {
    return base::unexpected(base::Report(fmt::format("position.len({}) == 2", op.position.size())));
  }
  // Worked out early but reported late: a bad position fails the node at the first branch that
  // selects an element.
  const bool valid_position = op.position[0] <= 1 && op.position[1] <= 1;
  for (const npu_ir::VePassBranch& branch : node.branches) {
    const BranchSelector selector(branch.valid_branch_ids);
    const RhsValues values = VL_TRY(fetch_rhs_values(state, required_operand(branch)));
    // The shortcut pairs value i with word i and never looks at the codes. It therefore needs
    // values that are not compacted and one code per word; otherwise the branch takes the
    // gathering path.
    if (selector.selects_all() && !values.compacted && valid_position && !state.frame.words.empty() &&
        state.frame.words.size() == state.frame.exec_ids.size()) {
      VL_TRY(evaluate_all(op.op, op.position, values, state.frame.words));
      continue;
    }
    Gathered g = gather(state.frame, selector, values);
    // Comes before the position check, so a branch without selected elements neither fails nor
    // calls the ALU.
    if (g.at.empty()) continue;
    if (!valid_position) return base::unexpected(invalid_position(op.position));
    const std::vector<uint32_t>& a = op.position[0] == 0 ? g.main : g.rhs;
    const std::vector<uint32_t>& b = op.position[1] == 0 ? g.main : g.rhs;
    std::vector<uint32_t> out(g.at.size());
    // Evaluated into a separate buffer: on an error this branch has written nothing, though
    // results of earlier branches stay in the frame.
    VL_TRY(evaluate(op.op, a, b, out));
    for (size_t i = 0; i < g.at.size(); ++i) state.frame.words[g.at[i]] = out[i];
  }
  // Set once after all branches and for the whole tensor, including words that no branch selected.
  // The three F bit operations are named apart because the float-kind test alone does not decide
  // for them.
  state.frame.main.set_element_type(vector_ops_common::is_float_kind(op.op) || op.op == AluBinaryOp::BitAndF ||
                                            op.op == AluBinaryOp::BitOrF || op.op == AluBinaryOp::BitXorF
                                        ? ElementKind::Float32
                                        : ElementKind::RawInt32);
  return {};
}

NodeStep eval_unary(VePassState& state, const npu_ir::VePassNode& node, const npu_ir::ve_pass_op::Unary& op) {
  // The unit is asked for when the operation is Exp and not otherwise, so an error from alu()
  // cannot fail other operations. Unit 11 uses the flushed exponential.
  const bool flushed_exp = op.op == vector_ops_common::AluUnaryOp::Exp && VL_TRY(node.alu()).value == 11;
  const auto apply = [&](std::span<const float> in, std::span<float> out) {
    if (flushed_exp) {
      for (size_t i = 0; i < in.size(); ++i) out[i] = npu_alu::exp_f32_flushed(in[i]);
    } else {
      vector_ops_common::eval_f32_elementwise(op.op, in, out);
    }
  };
  for (const npu_ir::VePassBranch& branch : node.branches) {
    const BranchSelector selector(branch.valid_branch_ids);
    // Without an operand the function is applied to the main words themselves; with one it is
    // applied to the operand's values, and the main words are just the places that receive the
    // results.
    if (!branch.operand) {
      // Tested before the selection, so a main tensor that is not f32 fails the node even if this
      // branch selects nothing.
      if (state.frame.main.element_type.kind() != ElementKind::Float32) {
        return base::unexpected(base::Report(fmt::format("Invalid type reference of `f32` to tensor of type `{:?}`",
                                                         base::dbg(state.frame.main.element_type))));
      }
      // With one code per word and all of them selected, the indices would be 0, 1, 2 and so on,
      // so the whole vector is evaluated and swapped in.
      if (selector.selects_all() && state.frame.words.size() == state.frame.exec_ids.size()) {
        std::vector<uint32_t> out(state.frame.words.size());
        apply(as_span<float>(state.frame.words), as_mut_span<float>(out));
        state.frame.words = std::move(out);
        continue;
      }
      // The zero constant is a placeholder that gather needs for its walk; g.rhs is not read on
      // this path.
      Gathered g = gather(state.frame, selector, RhsValues{{}, 0U, false});
      std::vector<uint32_t> out(g.at.size());
      apply(as_span<float>(g.main), as_mut_span<float>(out));
      for (size_t i = 0; i < g.at.size(); ++i) state.frame.words[g.at[i]] = out[i];
      continue;
    }
    const RhsValues values = VL_TRY(fetch_rhs_values(state, *branch.operand));
    // Gathered even when everything is selected, because the operand's values still have to be
    // matched to the words they replace.
    Gathered g = gather(state.frame, selector, values);
    std::vector<uint32_t> out(g.at.size());
    apply(as_span<float>(g.rhs), as_mut_span<float>(out));
    for (size_t i = 0; i < g.at.size(); ++i) state.frame.words[g.at[i]] = out[i];
  }
  return {};
}

namespace {

// The fixed-point conversions' own refusal of a width the 32-bit words cannot hold, reported
// as the node's error rather than a stop: the width comes from the IR.
base::Result<void, base::Report> check_int_width(uint32_t int_width) {
  // A width of 31 passes and 32 is refused.
  if (int_width < 32) return {};
  return base::unexpected(base::Report("assertion failed: integer_width < 32"));
}

}  // namespace

NodeStep eval_fxp_to_fp(VePassState& state, const npu_ir::ve_pass_op::FxpToFp& op) {
  // Checked before the loop, so a refused width leaves both the words and the element type
  // untouched.
  VL_TRY(check_int_width(op.int_width));
  // Converts every word of the frame in place, whatever its execution code; this node has no
  // branches to consult.
  for (uint32_t& w : state.frame.words) w = word(npu_alu::fixed_to_f32(static_cast<int32_t>(w), op.int_width));
  state.frame.main.set_element_type(ElementKind::Float32);
  return {};
}

NodeStep eval_fp_to_fxp(VePassState& state, const npu_ir::ve_pass_op::FpToFxp& op) {
  VL_TRY(check_int_width(op.int_width));
  // The signed result is stored as its bit pattern, so -1 becomes 0xFFFFFFFF, and the element type
  // set afterwards tells later readers to take the words as integers.
  for (uint32_t& w : state.frame.words) w = static_cast<uint32_t>(npu_alu::f32_to_fixed(op.int_width, as_f32(w)));
  state.frame.main.set_element_type(ElementKind::RawInt32);
  return {};
}

}  // namespace npu_executor_common
