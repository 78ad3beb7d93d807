// The data flow of each operator kind: the tensors it reads and writes, its nested graphs and
// its clipping, one overload per kind where the fields alone do not say it.
#include <fmt/format.h>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "npu-ir/operators/operator.h"

namespace npu_ir {

namespace {

using Tensors = std::vector<TensorIndex>;
using TensorsResult = base::Result<Tensors, base::Report>;

// The append overloads let tensors_of take single tensors, optional ones, lists and zero points
// alike. An absent optional adds nothing, so the operands after it move up by one position.
void append(Tensors& out, TensorIndex tensor) { out.push_back(tensor); }
void append(Tensors& out, const std::optional<TensorIndex>& tensor) {
  if (tensor) out.push_back(*tensor);
}
void append(Tensors& out, const Tensors& tensors) { out.insert(out.end(), tensors.begin(), tensors.end()); }
// Only a zero point held in a tensor is an operand; the other alternatives add nothing to the data
// flow.
void append(Tensors& out, const npu_ir_common::ZeroPointOperand& zero_point) {
  if (const auto* tensor = std::get_if<npu_ir_common::TensorZeroPoint>(&zero_point)) out.push_back(tensor->tensor);
}

// The fold over the comma operator runs from left to right, so the order of the arguments is the
// order of the result. Callers address operands by position, so reordering the arguments in an
// overload below changes what input(position) returns.
template <class... Parts>
Tensors tensors_of(const Parts&... parts) {
  Tensors out;
  (append(out, parts), ...);
  return out;
}

// Inputs: the one `input`, or every tensor of `inputs`, unless an overload below says more.
template <class P>
  requires requires(const P& p) { p.input; }
// The plain overloads for single kinds win over this template. A kind that has an input field and
// further operands therefore needs its own overload, or the others are silently left out.
TensorsResult inputs_of(const P& p) {
  return tensors_of(p.input);
}

template <class P>
  requires requires(const P& p) { p.inputs; }
TensorsResult inputs_of(const P& p) {
  return p.inputs;
}

// The tensors named inside the wrapped call come after the stored list, so positions within the
// stored list are unaffected by them.
TensorsResult inputs_of(const op::Aten& p) {
  Tensors out = p.inputs;
  for (const TensorIndex& tensor : p.inner.tensor_list_operands()) out.push_back(tensor);
  return out;
}
// The valid-length tensor of the sparsity is read as well, so it counts as an operand and comes
// last.
TensorsResult inputs_of(const op::TacticKernel& p) { return tensors_of(p.inputs, p.inner.sparsity.valid_len()); }
TensorsResult inputs_of(const op::SymTacticKernel& p) { return tensors_of(p.inputs, p.inner.sparsity.valid_len()); }
TensorsResult inputs_of(const op::Gather& p) { return tensors_of(p.input, p.indices); }
TensorsResult inputs_of(const op::Scatter& p) { return tensors_of(p.table, p.updates, p.indices); }
TensorsResult inputs_of(const op::DmaCommandScatter& p) { return tensors_of(p.table, p.updates, p.indices); }
TensorsResult inputs_of(const op::ScatterKernel& p) { return tensors_of(p.table, p.updates, p.indices); }
TensorsResult inputs_of(const op::TensorDmaScatter& p) { return tensors_of(p.table, p.updates, p.indices); }

TensorsResult inputs_of(const op::MorvanthCommand& p) {
  const CommandContext& c = p.context;
  // The operands are spread over many context fields, several of them optional or lists, so a
  // position in the result depends on which are present. A new context field that names a tensor
  // to be read must be added here to appear in the data flow.
  return tensors_of(c.sram_inputs, c.ve_rhs_scalar_reg_srams, c.trf, c.ve_rhs_vrfs, c.lookup_table, c.fetch_custom_base,
                    c.commit_custom_base, c.custom_snoop_bitmap, c.custom_padding, c.ve_rhs_vacc, c.branch_log,
                    c.vrf_cache_scratchpad, c.trf_scratchpad,
                    c.shared_input ? std::optional(c.shared_input->inner) : std::nullopt, c.zero_points);
}

TensorsResult inputs_of(const op::LowLevelTuContraction& p) {
  return tensors_of(p.input, p.input_zero_point, p.filter, p.filter_zero_point, p.vrfs);
}
TensorsResult inputs_of(const op::LowLevelBinaryOp& p) { return tensors_of(p.lhs, p.rhs, p.vrfs); }
TensorsResult inputs_of(const op::Repeat& p) { return repeat_inputs(p); }

TensorsResult inputs_of(const op::ScheduledSubGraph& p) {
  Tensors out = p.inputs;
  // The reserved tensors follow the stored inputs; the kind each is paired with is dropped.
  for (const auto& [kind, tensor] : p.reserved_area) out.push_back(tensor);
  return out;
}

TensorsResult inputs_of(const op::ModelRewriter& p) { return tensors_of(p.inputs, p.inner.tensor_indices()); }

// The sparsity field is itself passed on as an operand here, unlike in TacticKernel, where the
// tensor comes from valid_len().
TensorsResult inputs_of(const op::DmaCommandGather& p) {
  return tensors_of(p.input, p.indices, p.sparsity, p.shared_input);
}
TensorsResult inputs_of(const op::DmaCommand& p) { return tensors_of(p.input, p.shared_input); }
TensorsResult inputs_of(const op::GatherKernel& p) { return tensors_of(p.input, p.indices, p.sparsity); }
TensorsResult inputs_of(const op::TensorDmaGather& p) { return tensors_of(p.input, p.indices, p.sparsity); }
TensorsResult inputs_of(const op::BcqConv& p) { return tensors_of(p.input, p.binary_weight, p.weight, p.bias); }
TensorsResult inputs_of(const op::BcqLinear& p) { return tensors_of(p.input, p.binary_weight, p.weight, p.bias); }
// The order is not the usual query, key, value: the parameters of the query-key step and the mask
// stand before value.
TensorsResult inputs_of(const op::AttentionKernel& p) {
  return tensors_of(p.query, p.key, p.qk_qparams, p.mask, p.value, p.qkv_qparams);
}
TensorsResult inputs_of(const op::Conv& p) { return tensors_of(p.input, p.filter, p.bias); }
TensorsResult inputs_of(const op::Conv2d& p) { return tensors_of(p.input, p.filter, p.bias); }

// The command a `MorvanthCommandSpec` wraps.
base::Result<const op::MorvanthCommand*, base::Report> specified_command(const op::MorvanthCommandSpec& p) {
  // The inner option may hold any kind, so a mismatch is reported as an error. The pointer on
  // success leads into the payload of p and must not outlive it.
  const auto* command = p.inner->get_if<op::MorvanthCommand>();
  if (command == nullptr) return base::unexpected(base::Report("inner must be MorvanthCommand"));
  return command;
}

TensorsResult inputs_of(const op::MorvanthCommandSpec& p) { return inputs_of(*VL_TRY(specified_command(p))); }

// Outputs: the one `output`, or every tensor of `outputs`.
template <class P>
  requires requires(const P& p) { p.output; }
TensorsResult outputs_of(const P& p) {
  return tensors_of(p.output);
}

// Testing for begin() admits only kinds whose outputs field is a list. MorvanthCommand has a
// record under the same name and lists its parts in the overload below.
template <class P>
  requires requires(const P& p) { p.outputs.begin(); }
TensorsResult outputs_of(const P& p) {
  return p.outputs;
}

TensorsResult outputs_of(const op::MorvanthCommand& p) {
  return tensors_of(p.outputs.main_output, p.outputs.vacc_outputs, p.outputs.branch_log_output);
}
TensorsResult outputs_of(const op::MorvanthCommandSpec& p) { return outputs_of(*VL_TRY(specified_command(p))); }

// The stored `inputs` list of the kinds whose positions count it alone, else null.
template <class P>
const Tensors* stored_inputs(const P& p) {
  // For Repeat this differs from the full operand list. With stored inputs a, b, c, d, an inner
  // graph of two inputs and valid-length tensors v0 and v1, inputs() gives a, b, v0, c, d, v1, yet
  // input(2) is c and not v0.
  constexpr bool kStored = std::same_as<P, op::SubGraph> || std::same_as<P, op::Concatenation> ||
                           std::same_as<P, op::Coalesce> || std::same_as<P, op::LowLevelConcatenation> ||
                           std::same_as<P, op::Repeat> || std::same_as<P, op::RepeatedContraction> ||
                           std::same_as<P, op::LowLevelJoin>;
  if constexpr (kStored) {
    return &p.inputs;
  } else {
    return nullptr;
  }
}

// Positions count from zero, so with three tensors position 2 is the last and position 3 gives the
// error.
base::Result<TensorIndex, base::Report> at(const Tensors& tensors, uint64_t position, std::string_view what) {
  if (position >= tensors.size())
    return base::unexpected(base::Report(fmt::format("invalid {} index#{}", what, position)));
  return tensors[position];
}

}  // namespace

base::Result<std::vector<TensorIndex>, base::Report> repeat_inputs(const op::Repeat& repeat) {
  const std::size_t chunk = repeat.inner->inputs.size();
  if (chunk == 0) return base::unexpected(base::Report("chunk size must be non-zero"));
  // Integer division drops the tail: seven inputs with an inner graph of three give two chunks,
  // and the seventh tensor is not listed. Two inner sparsities are then required. The zero check
  // above must stay ahead of this division.
  const std::size_t chunks = repeat.inputs.size() / chunk;
  if (chunks != repeat.inner_sparsities.size()) {
    return base::unexpected(base::Report(
        fmt::format("a repeat of {} input chunks has {} inner sparsities", chunks, repeat.inner_sparsities.size())));
  }
  Tensors out;
  // One extra place per chunk leaves room for its valid-length tensor; this is an upper bound, as
  // a chunk may have none.
  out.reserve(chunks * (chunk + 1));
  for (std::size_t i = 0; i < chunks; ++i) {
    const auto first = repeat.inputs.begin() + static_cast<std::ptrdiff_t>(i * chunk);
    out.insert(out.end(), first, first + static_cast<std::ptrdiff_t>(chunk));
    append(out, repeat.inner_sparsities[i].valid_len());
  }
  return out;
}

// The overload is chosen per payload type at compile time, so a new kind without a matching field
// or overload does not build.
base::Result<std::vector<TensorIndex>, base::Report> OperatorOption::inputs() const {
  return visit([](const auto& payload) { return inputs_of(payload); });
}

base::Result<std::vector<TensorIndex>, base::Report> OperatorOption::outputs() const {
  return visit([](const auto& payload) { return outputs_of(payload); });
}

base::Result<TensorIndex, base::Report> OperatorOption::input(uint64_t position) const {
  return visit([&](const auto& payload) -> base::Result<TensorIndex, base::Report> {
    // The stored list is tried first, which also lets a Repeat answer by position when its chunks
    // and sparsities do not match and inputs() would fail.
    if (const Tensors* stored = stored_inputs(payload)) return at(*stored, position, "input");
    // The list is a temporary, which is fine because at() returns the index by value.
    return at(VL_TRY(inputs_of(payload)), position, "input");
  });
}

base::Result<TensorIndex, base::Report> OperatorOption::output(uint64_t position) const {
  return at(VL_TRY(outputs()), position, "output");
}

// The two kernel kinds add their inner kind in parentheses after the name; other kinds give the
// name alone.
std::string OperatorOption::kind_name() const {
  const auto kernel_kind = [&](const auto& kernel) {
    return fmt::format("{}({})", name(), base::reflect::enumerator_name(kernel.kind));
  };
  if (const auto* p = get_if<op::TacticKernel>()) return kernel_kind(p->inner);
  if (const auto* p = get_if<op::SymTacticKernel>()) return kernel_kind(p->inner);
  return std::string(name());
}

// The pointer leads into this option's payload, so it is valid only while the option lives and
// keeps that payload. Null means the kind is not one of these three.
const Clipping* OperatorOption::clipping() const noexcept {
  if (const auto* p = get_if<op::BcqConv>()) return &p->clipping;
  if (const auto* p = get_if<op::Conv>()) return &p->clipping;
  if (const auto* p = get_if<op::Conv2d>()) return &p->clipping;
  return nullptr;
}

// The graphs are borrowed from the payload, and kinds not listed here give an empty list. A new
// kind that holds a graph must be added, or walks over nested graphs pass it by.
std::vector<const Graph*> OperatorOption::inner_graphs() const {
  if (const auto* p = get_if<op::SubGraph>()) return std::vector<const Graph*>{&*p->inner};
  if (const auto* p = get_if<op::Repeat>()) return std::vector<const Graph*>{&*p->inner};
  if (const auto* p = get_if<op::RepeatedContraction>()) return std::vector<const Graph*>{&*p->inner};
  if (const auto* p = get_if<op::SplitOperation>()) return p->operation.graphs();
  return std::vector<const Graph*>{};
}

std::vector<Graph*> OperatorOption::inner_graphs_mut() {
  // The graphs belong to this option, which is not const here once its payload is its own.
  make_mut();
  std::vector<Graph*> out;
  // Going through the const overload keeps the list of graph-holding kinds in one place. The
  // pointers must be taken after make_mut(), since ones taken before could lead into the earlier
  // payload.
  for (const Graph* graph : std::as_const(*this).inner_graphs()) out.push_back(const_cast<Graph*>(graph));
  return out;
}

}  // namespace npu_ir
