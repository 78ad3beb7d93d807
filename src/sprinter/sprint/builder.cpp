/*
 * Grows a graph of tensors and supertasks held in two vectors, with each edge kept on both sides:
 * a tensor names its producer and consumers, a supertask its inputs and outputs. References from
 * callers pass through local_index before they index either vector, and lists of references are
 * checked whole before the graph changes. check_supertask_io therefore comes before add_supertask,
 * which takes bare indices. Once the boundaries are set, order_supertasks walks forward from the
 * source and mark_used_supertasks backward from the sink, and each leaves its flag on the
 * supertasks it reaches.
 */
#include "sprinter/sprint/builder.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

#include "base/panic.h"

namespace sprinter {

namespace e = sprint_build_error;

namespace {

bool contains(std::span<const TensorRef> refs, size_t before, TensorRef ref) {
  return std::find(refs.begin(), refs.begin() + static_cast<std::ptrdiff_t>(before), ref) !=
         refs.begin() + static_cast<std::ptrdiff_t>(before);
}

// Lists up to this long are searched; longer ones go through a set, so that a supertask or a
// sprint of many tensors costs as many look-ups as it has tensors, not their square.
constexpr size_t kSearchedRefs = 16;

// A list of references walked from its start: whether each one came before, then whether the
// list holds a reference (the set of a long list, filled by the walk, answers both).
class RefList {
 public:
  explicit RefList(std::span<const TensorRef> refs) : refs_(refs) {
    if (refs.size() > kSearchedRefs) seen_.reserve(refs.size());
  }
  // Whether refs[i] is among refs[0 .. i); asked for i = 0, 1, 2, ... in turn.
  bool repeated(size_t i) {
    // A long list's walk has a side effect: each call inserts its reference, so asking twice about
    // the same position would report it as repeated. For 20 references with equal ones at 3 and 9,
    // the insert fails at 9 and the answer is true.
    if (refs_.size() <= kSearchedRefs) return contains(refs_, i, refs_[i]);
    return !seen_.insert(refs_[i].value).second;
  }
  // Whether the list holds `ref`; asked once every position was.
  bool holds(TensorRef ref) const {
    if (refs_.size() <= kSearchedRefs) return contains(refs_, refs_.size(), ref);
    return seen_.contains(ref.value);
  }

 private:
  // Only a view: the caller's array has to outlive this object.
  std::span<const TensorRef> refs_;
  std::unordered_set<uint32_t> seen_;
};

bool is_source(const TensorInit& init) { return std::holds_alternative<tensor_init::Source>(init); }
bool is_set(const TensorInit& init) { return std::holds_alternative<tensor_init::Set>(init); }

// Stores the name, accepts the same name again, refuses another one.
template <class Error, class Ref>
base::Result<void, SprintBuildError> store_name(std::optional<std::string>& slot, Ref ref, std::string name) {
  if (!slot) {
    slot = std::move(name);
    return {};
  }
  if (*slot == name) return {};
  return base::unexpected(SprintBuildError(Error{ref, *slot, std::move(name)}));
}

SupertaskNode task_node(std::shared_ptr<const Run> run, std::vector<uint32_t> inputs, std::vector<uint32_t> outputs) {
  SupertaskNode node;
  node.run = std::move(run);
  node.inputs = std::move(inputs);
  node.outputs = std::move(outputs);
  return node;
}

}  // namespace

SprintBuilder::SprintBuilder(std::optional<std::string> name)
    : identity_(std::make_shared<SprintIdentity>()), name_(std::move(name)) {
  supertasks_.resize(2);
  supertasks_[kSourceTask].kind = SupertaskKind::Boundary;
  // The source starts reachable and the sink used because each is where a pass begins, not
  // something the pass has to discover.
  supertasks_[kSourceTask].reachable = true;
  supertasks_[kSinkTask].kind = SupertaskKind::Boundary;
  supertasks_[kSinkTask].used = true;
}

template <RefKind K>
std::optional<uint32_t> SprintBuilder::local_index(SprintRef<K> ref, size_t count) const {
  // The sprint identifier is compared as well, since an index from another builder could be in
  // range here and silently pick the wrong node.
  if (ref.sprint() != sprint_id() || ref.index() >= count) return std::nullopt;
  return ref.index();
}

base::Result<TensorRef, SprintBuildError> SprintBuilder::add_tensor(TensorInit init) {
  // The limit keeps indices within the 16 bits that tensor_ref casts to: the last one allowed is
  // 65535, and 65536 would wrap to 0.
  if (tensors_.size() >= kMaxSprintNodes) return base::unexpected(SprintBuildError(e::TooLargeGraph{}));
  tensors_.push_back(TensorNode{std::nullopt, std::move(init), {}, std::nullopt});
  return tensor_ref(static_cast<uint32_t>(tensors_.size() - 1));
}

base::Result<void, SprintBuildError> SprintBuilder::name_tensor(TensorRef tensor, std::string name) {
  const std::optional<uint32_t> index = local_index(tensor, tensors_.size());
  if (!index) return base::unexpected(SprintBuildError(e::CannotNameForeignTensor{}));
  return store_name<e::TensorAlreadyNamed>(tensors_[*index].name, tensor, std::move(name));
}

base::Result<void, SprintBuildError> SprintBuilder::name_supertask(SupertaskRef supertask, std::string name) {
  const std::optional<uint32_t> index = local_index(supertask, supertasks_.size());
  if (!index) return base::unexpected(SprintBuildError(e::CannotNameForeignSupertask{}));
  return store_name<e::SupertaskAlreadyNamed>(supertasks_[*index].name, supertask, std::move(name));
}

// Positions are kept: io.inputs[i] is the index of inputs[i], and the sprint later uses these
// positions as buffer slots. Checking stops at the first reference refused.
base::Result<SupertaskIo, SprintBuildError> SprintBuilder::check_supertask_io(
    std::span<const TensorRef> inputs, std::optional<std::span<const TensorRef>> outputs) const {
  SupertaskIo io;
  RefList input_refs(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<uint32_t> index = local_index(inputs[i], tensors_.size());
    if (!index) return base::unexpected(SprintBuildError(e::ForeignInputTensor{inputs[i]}));
    if (input_refs.repeated(i)) return base::unexpected(SprintBuildError(e::ReusedInputTensor{inputs[i]}));
    io.inputs.push_back(*index);
  }
  const std::span<const TensorRef> outs = outputs.value_or(std::span<const TensorRef>{});
  RefList output_refs(outs);
  for (size_t i = 0; i < outs.size(); ++i) {
    const std::optional<uint32_t> index = local_index(outs[i], tensors_.size());
    if (!index) return base::unexpected(SprintBuildError(e::ForeignOutputTensor{outs[i]}));
    const TensorNode& node = tensors_[*index];
    // A sprint input counts as produced once set_inputs has run, so it is refused here like
    // another supertask's output.
    if (node.producer) return base::unexpected(SprintBuildError(e::ReusedOutputTensor{outs[i]}));
    if (!is_source(node.init)) return base::unexpected(SprintBuildError(e::OutputTensorWithoutInit{outs[i]}));
    if (output_refs.repeated(i)) return base::unexpected(SprintBuildError(e::ReusedOutputTensor{outs[i]}));
    io.outputs.push_back(*index);
  }
  // Runs after the output walk because holds() needs it complete. A supertask reading its own
  // output would wait for itself and never be released by order_supertasks.
  for (const TensorRef input : inputs) {
    if (output_refs.holds(input))
      return base::unexpected(SprintBuildError(e::ReusedInputAndOutputTensor{input}));
  }
  return io;
}

base::Result<SupertaskRef, SprintBuildError> SprintBuilder::add_supertask(std::shared_ptr<const Run> run,
                                                                          SupertaskIo io) {
  if (supertasks_.size() >= kMaxSprintNodes) return base::unexpected(SprintBuildError(e::TooLargeGraph{}));
  const auto index = static_cast<uint32_t>(supertasks_.size());
  // One entry per input tensor: order_supertasks lowers the consumer's count once per entry, so
  // the list must be free of repeats, which check_supertask_io ensures.
  for (const uint32_t input : io.inputs) tensors_.at(input).consumers.push_back(index);
  for (const uint32_t output : io.outputs) {
    TensorNode& node = tensors_.at(output);
    if (node.producer) base::panic("assertion failed: tensor.producer.is_none()");
    node.producer = index;
  }
  supertasks_.push_back(task_node(std::move(run), std::move(io.inputs), std::move(io.outputs)));
  return supertask_ref(index);
}

base::Result<SupertaskRef, SprintBuildError> SprintBuilder::add_supertask_with_fresh_outputs(
    std::shared_ptr<const Run> run, std::vector<uint32_t> inputs,
    std::span<const std::shared_ptr<const BufferSource>> sources, std::vector<TensorRef>& out) {
  if (supertasks_.size() >= kMaxSprintNodes) return base::unexpected(SprintBuildError(e::TooLargeGraph{}));
  // The number the supertask will get at the push_back below, needed early because the inputs'
  // consumer lists and the new tensors refer to it. With 3 supertasks and 5 tensors present, two
  // sources give supertask 3 the outputs 5 and 6.
  const auto index = static_cast<uint32_t>(supertasks_.size());
  for (const uint32_t input : inputs) tensors_.at(input).consumers.push_back(index);
  std::vector<uint32_t> outputs;
  for (const std::shared_ptr<const BufferSource>& source : sources) {
    // A return from here leaves the inputs listing a consumer that was never added, which is why
    // the builder cannot be used further.
    if (tensors_.size() >= kMaxSprintNodes) return base::unexpected(SprintBuildError(e::TooLargeGraph{}));
    out.push_back(tensor_ref(static_cast<uint32_t>(tensors_.size())));
    outputs.push_back(static_cast<uint32_t>(tensors_.size()));
    tensors_.push_back(TensorNode{index, tensor_init::Source{source}, {}, std::nullopt});
  }
  supertasks_.push_back(task_node(std::move(run), std::move(inputs), std::move(outputs)));
  return supertask_ref(index);
}

base::Result<void, SprintBuildError> SprintBuilder::set_inputs(std::span<const TensorRef> inputs) {
  if (inputs_set_) return base::unexpected(SprintBuildError(e::SprintInputsAlreadySet{}));
  if (inputs.empty()) return base::unexpected(SprintBuildError(e::EmptySprintInputs{}));
  std::vector<uint32_t> indices;
  RefList repeated(inputs);
  for (size_t i = 0; i < inputs.size(); ++i) {
    const std::optional<uint32_t> index = local_index(inputs[i], tensors_.size());
    if (!index) return base::unexpected(SprintBuildError(e::ForeignInputTensor{inputs[i]}));
    if (tensors_[*index].producer) return base::unexpected(SprintBuildError(e::ReusedInputTensor{inputs[i]}));
    if (is_set(tensors_[*index].init)) return base::unexpected(SprintBuildError(e::SetTensorInSprintInputs{inputs[i]}));
    if (repeated.repeated(i)) return base::unexpected(SprintBuildError(e::ReusedInputTensor{inputs[i]}));
    indices.push_back(*index);
  }
  // Nothing has changed up to this point, so a refused call leaves the builder as it was and may
  // be repeated.
  inputs_set_ = true;
  for (const uint32_t index : indices) tensors_[index].producer = kSourceTask;
  supertasks_[kSourceTask].outputs = std::move(indices);
  return {};
}

// Unlike set_inputs, accepts an empty list, and does not ask for a producer: an output that
// nothing produces shows up in order_supertasks as unreachable.
base::Result<void, SprintBuildError> SprintBuilder::set_outputs(std::span<const TensorRef> outputs) {
  if (outputs_set_) return base::unexpected(SprintBuildError(e::SprintOutputsAlreadySet{}));
  std::vector<uint32_t> indices;
  RefList repeated(outputs);
  for (size_t i = 0; i < outputs.size(); ++i) {
    const std::optional<uint32_t> index = local_index(outputs[i], tensors_.size());
    if (!index) return base::unexpected(SprintBuildError(e::ForeignOutputTensor{outputs[i]}));
    if (is_set(tensors_[*index].init))
      return base::unexpected(SprintBuildError(e::SetTensorInSprintOutputs{outputs[i]}));
    if (repeated.repeated(i)) return base::unexpected(SprintBuildError(e::ReusedOutputTensor{outputs[i]}));
    indices.push_back(*index);
  }
  outputs_set_ = true;
  for (const uint32_t index : indices) tensors_[index].consumers.push_back(kSinkTask);
  supertasks_[kSinkTask].inputs = std::move(indices);
  return {};
}

base::Result<std::vector<uint32_t>, SprintBuildError> SprintBuilder::order_supertasks(bool force_reachable_outputs) {
  std::vector<size_t> pending(supertasks_.size());
  for (size_t s = 0; s < supertasks_.size(); ++s) {
    // Set tensors are bound at build time and no supertask produces them, so nothing would ever
    // lower a count that included them. A supertask reading one sprint input and one Set tensor
    // waits for 1.
    pending[s] = static_cast<size_t>(std::count_if(supertasks_[s].inputs.begin(), supertasks_[s].inputs.end(),
                                                   [&](uint32_t t) { return !is_set(tensors_[t].init); }));
  }
  std::vector<uint32_t> order{kSourceTask};
  // The list is both queue and result: it grows while it is walked, hence the index instead of an
  // iterator. A supertask joins when its count drops to zero, so one that starts at zero, having
  // no inputs to wait for, does not join.
  for (size_t position = 0; position < order.size(); ++position) {
    for (const uint32_t tensor : supertasks_[order[position]].outputs) {
      for (const uint32_t consumer : tensors_[tensor].consumers) {
        if (pending[consumer] == 0) return base::unexpected(SprintBuildError(e::CycleDetected{}));
        if (--pending[consumer] == 0) order.push_back(consumer);
      }
    }
  }
  for (const uint32_t s : order) supertasks_[s].reachable = true;
  // With no sprint outputs the sink's count is zero from the start: this check passes, and the
  // sink is absent from the order.
  if ((force_reachable_outputs || !allow_unreachable_outputs) && pending[kSinkTask] != 0) {
    return base::unexpected(SprintBuildError(e::UnreachableOutput{}));
  }
  return order;
}

base::Result<std::vector<bool>, SprintBuildError> SprintBuilder::mark_used_supertasks() {
  std::vector<bool> seen(tensors_.size(), false);
  // A producer's inputs are walked once, at the first of its outputs reached: a supertask of
  // many outputs and inputs costs their sum, not their product.
  std::vector<bool> walked(supertasks_.size(), false);
  // A copy, because the walk pops from it and the sink's own list must stay.
  std::vector<uint32_t> stack = supertasks_[kSinkTask].inputs;
  for (const uint32_t tensor : stack) seen[tensor] = true;
  while (!stack.empty()) {
    const uint32_t tensor = stack.back();
    stack.pop_back();
    if (!tensors_[tensor].producer) continue;
    const uint32_t producer_index = *tensors_[tensor].producer;
    SupertaskNode& producer = supertasks_[producer_index];
    producer.used = true;
    if (walked[producer_index]) continue;
    walked[producer_index] = true;
    for (const uint32_t input : producer.inputs) {
      if (!seen[input]) {
        seen[input] = true;
        stack.push_back(input);
      }
    }
  }
  // The loop starts at 2 because the boundaries are exempt: a source whose tensors feed no output
  // is no error.
  if (!allow_unused_supertasks) {
    for (size_t s = 2; s < supertasks_.size(); ++s) {
      if (!supertasks_[s].used) return base::unexpected(SprintBuildError(e::UnusedSupertask{}));
    }
  }
  return seen;
}

}  // namespace sprinter
