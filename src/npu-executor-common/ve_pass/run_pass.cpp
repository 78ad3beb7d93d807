// The node loop of a pass run, and the checks of what the nodes take from the IR before it.
#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <variant>

#include "base/nd_view.h"
#include "base/overloaded.h"
#include "npu-executor-common/ve_pass/branch_codes.h"
#include "npu-executor-common/ve_pass/pass_nodes.h"
#include "npu-ir-common/shape/placement/buffer_shape.h"
#include "npu-ir-common/shape/shape.h"
#include "npu-ir/tu_commands/valid_count_generator.h"

namespace npu_executor_common {

namespace {

namespace op = npu_ir::ve_pass_op;

// An ALU index above 30, a Ternary or Binary branch without its operand, and a Ternary branch
// without a float second operand come from the IR: refused before any node runs.
base::Result<void, base::Report> check_nodes(std::span<const npu_ir::VePassNode> nodes) {
  // Returns at the first bad node in list order, so one report names one problem even when several
  // nodes are malformed.
  for (const npu_ir::VePassNode& node : nodes) {
    // The index itself is not used here; the call is made for its error, which VL_TRY passes on to
    // the caller.
    VL_TRY(node.alu());
    const bool ternary = std::holds_alternative<op::Ternary>(node.pass_op);
    if (!ternary && !std::holds_alternative<op::Binary>(node.pass_op)) continue;
    for (const npu_ir::VePassBranch& branch : node.branches) {
      if (!branch.operand) {
        return base::unexpected(base::Report(fmt::format("a branch of {} has no operand", node.pass_op)));
      }
      // The short circuit keeps operand2_f32 from being asked of a Binary branch, which may lack a
      // second operand. An error from the call itself is returned as it is, not replaced by the
      // report below.
      if (ternary && !VL_TRY(branch.operand2_f32())) {
        return base::unexpected(base::Report(fmt::format("a branch of {} has no second operand", node.pass_op)));
      }
    }
  }
  return {};
}

// Copies the main tensor's elements out as 32-bit words, which lets run_ve_pass release the
// tensor's own buffer afterwards. The vector takes its size from the view first because copy_to
// fills existing storage. An element type that the view refuses comes back as its error.
base::Result<std::vector<uint32_t>, base::Report> main_words(const npu_ir_common::TensorLike& main) {
  const base::NdView<uint32_t> view = VL_TRY(main.view_unchecked<uint32_t>());
  std::vector<uint32_t> words(view.size());
  view.copy_to(words);
  return words;
}

// One byte an element of the main layout: 1 inside the original extent, 0 in its padding.
base::Result<std::vector<uint8_t>, base::Report> valid_mask(const npu_ir_common::TensorLike& main,
                                                            const npu_ir_common::TaggedShape& original) {
  // A copy of the shape, since to_buffer_shape consumes its argument and the main tensor must keep
  // its own.
  npu_ir_common::MultiShape shape = *VL_TRY(main.shape.as_multi_shape());
  npu_ir_common::BufferShape layout = VL_TRY(std::move(shape).to_buffer_shape());
  const npu_ir::ValidCountGenerator generator =
      VL_TRY(npu_ir::ValidCountGenerator::create(std::move(layout), original.inner, true));
  std::vector<uint8_t> mask = VL_TRY(generator.validity_mask());
  // The mask is matched to the main words by position, so a different length would pair flags with
  // the wrong elements; it is refused rather than cut or extended.
  const uint64_t count = VL_TRY(main.num_elements());
  if (mask.size() != count) {
    return base::unexpected(
        base::Report(fmt::format("the valid mask has {} slots, the main tensor {} elements", mask.size(), count)));
  }
  return mask;
}

}  // namespace

// Gathers the inputs of a pass into a state that run_ve_pass can start from. Nothing is evaluated
// here: the words, the valid mask and the execution ids are filled in by run_ve_pass.
base::Result<VePassState, base::Report> new_ve_pass_state(VePassFrame frame, RhsOperandMap rhs,
                                                          bool is_split_concat_noop,
                                                          std::optional<npu_ir_common::MultiShape> cache_shape,
                                                          std::optional<npu_ir_common::ElementType> cache_element_type,
                                                          bool filtered_cache_read,
                                                          bool is_valid_count_simulated_by_branch) {
  // Shape and element type describe one cache and come together or not at all; with just one of
  // them the cache could not be laid out or typed.
  if (cache_shape.has_value() != cache_element_type.has_value()) {
    return base::unexpected(base::Report("both cache shape and cache element type should be set"));
  }
  VePassState state;
  state.frame = std::move(frame);
  // The shape's presence decides first, so filtered_cache_read has no effect without a cache: no
  // shape and a true flag still give None.
  state.cache_mode = !cache_shape ? CacheMode::None : filtered_cache_read ? CacheMode::Filtered : CacheMode::Unfiltered;
  state.cache_shape = std::move(cache_shape);
  state.cache_element_type = std::move(cache_element_type);
  state.rhs = std::move(rhs);
  state.is_split_concat_noop = is_split_concat_noop;
  state.is_valid_count_simulated_by_branch = is_valid_count_simulated_by_branch;
  return state;
}

// Runs one node and tells the loop how to go on: an error ends the pass, an empty optional means
// advance to the next node, and a frame means continue from that frame instead.
NodeOutcome eval_ve_pass_node(VePassState& state, const npu_ir::VePassNode& node) {
  const npu_ir::VePassOp& pass_op = node.pass_op;
  // Adapts the evaluators that can only succeed or fail: their success becomes the empty optional.
  const auto done = [](NodeStep step) -> NodeOutcome {
    if (!step) return base::unexpected(std::move(step).error());
    return std::optional<VePassFrame>{};
  };
  // Overloaded has no catch-all, so a new operator kind does not compile until it gets a case
  // here. WriteCache bypasses `done` because its evaluator may itself hand back a frame, and
  // WriteVrf does nothing to the state.
  return std::visit(base::Overloaded{
                        [&](const op::Ternary& o) { return done(eval_ternary(state, node, o)); },
                        [&](const op::Binary& o) { return done(eval_binary(state, node, o)); },
                        [&](const op::Unary& o) { return done(eval_unary(state, node, o)); },
                        [&](const op::WriteCache&) { return eval_write_cache(state); },
                        [&](const op::FxpToFp& o) { return done(eval_fxp_to_fp(state, o)); },
                        [&](const op::FpToFxp& o) { return done(eval_fp_to_fxp(state, o)); },
                        [&](const op::Filter& o) { return done(eval_filter(state, node, o)); },
                        [&](const op::WriteVrf&) { return done({}); },
                        [&](const op::Split& o) { return done(eval_split(state, pass_op, o)); },
                        [&](const op::Concat& o) { return done(eval_concat(state, pass_op, o)); },
                        [&](const op::LocalReduce& o) { return done(eval_local_reduce(state, pass_op, o)); },
                        [&](const op::GlobalReduce& o) { return done(eval_global_reduce(state, pass_op, o)); },
                    },
                    static_cast<const npu_ir::VePassOp::variant&>(pass_op));
}

// Leaves the main result in state.frame.main and returns the execution ids, so a caller needs
// both. After an error the frame stays as the failing step left it, possibly with the main buffer
// already released.
base::Result<npu_ir_common::IrBuffer, base::Report> run_ve_pass(
    VePassState& state, const npu_ir::GenBranch& gen_branch, const npu_ir::AugBranch& aug_branch,
    const std::optional<npu_ir_common::TaggedShape>& original_shape, std::span<const npu_ir::VePassNode> nodes) {
  VL_TRY(check_nodes(nodes));
  state.frame.words = VL_TRY(main_words(state.frame.main));
  if (original_shape) state.frame.valid = VL_TRY(valid_mask(state.frame.main, *original_shape));
  // From here the data lives in frame.words, so this must follow main_words; the tensor keeps its
  // shape and type, and gets a buffer again after the loop.
  state.frame.main.buffer = {};
  VL_TRY(build_exec_ids(state, gen_branch, aug_branch));
  while (state.frame.next_node < nodes.size()) {
    std::optional<VePassFrame> replaced = VL_TRY(eval_ve_pass_node(state, nodes[state.frame.next_node]));
    if (replaced) {
      // The new frame brings its own next_node, so the index is not advanced as well. A frame
      // saved with next_node 1 and returned at node 3 makes nodes 1, 2 and 3 run again.
      state.frame = std::move(*replaced);
    } else {
      ++state.frame.next_node;
    }
  }
  // Read again from the frame, as the nodes may have changed the shape since the start; it is
  // validated before the words are attached to it.
  npu_ir_common::MultiShape shape = *VL_TRY(state.frame.main.shape.as_multi_shape());
  shape.validate();
  state.frame.main.shape = std::move(shape);
  state.frame.main.buffer = npu_ir_common::IrBuffer::from_slice(std::span<const uint32_t>(state.frame.words));
  return npu_ir_common::IrBuffer::pack_int4(std::span<const int8_t>(state.frame.exec_ids));
}

}  // namespace npu_executor_common
