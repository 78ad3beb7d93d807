#include "npu-executor-common/aten/aten_calculate.h"

#include <boost/container/small_vector.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "base/arith.h"
#include "base/debug.h"
#include "base/event.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "base/reflect.h"
#include "npu-executor-common/aten/aten_gather.h"
#include "npu-executor-common/aten/internal/aten_entry_kinds.h"
#include "npu-executor-common/aten/internal/aten_rules.h"
#include "npu-executor-common/aten/internal/tensor_store.h"
#include "npu-executor-common/aten/operand_widening.h"
#include "npu-executor-common/aten/torch_import.h"

namespace npu_executor_common {

namespace {

using npu_ir_aten::AtenOp;
using npu_ir_aten::AtenOpKind;
using npu_ir_common::TensorIndex;
using npu_ir_common::TensorLike;

constexpr char kAtenTarget[] = "npu_executor_common::operator::calculate::aten_ops::aten_impl";

// The arguments of one libtorch call, and the imported tensors and lists they point into (an
// argument holds a tensor's handle and a list's elements, which stay where they are when the
// vectors holding them grow). The usual call's arguments and tensors stay inline.
class CallArguments {
 public:
  void add(torch_abi::Arg arg, const char* name = nullptr) {
    arg.name = name;
    args_.push_back(arg);
  }
  const TorchTensor& keep(TorchTensor tensor) { return tensors_.emplace_back(std::move(tensor)); }
  std::vector<const void*>& handle_list() { return lists_.emplace_back(); }
  std::span<const torch_abi::Arg> args() const { return args_; }

 private:
  boost::container::small_vector<torch_abi::Arg, 8> args_;
  boost::container::small_vector<TorchTensor, 4> tensors_;
  std::vector<std::vector<const void*>> lists_;
};

torch_abi::Arg device_arg(const npu_ir_aten::DeviceKind& device) {
  // libtorch's device types: CPU 0, CUDA 1, Vulkan 10, MPS 13.
  torch_abi::Arg arg{.kind = torch_abi::ArgKind::Device};
  if (const auto* cuda = std::get_if<npu_ir_aten::DeviceCuda>(&device)) {
    arg.integer = 1;
    arg.count = cuda->index + 1;
  } else if (std::holds_alternative<npu_ir_aten::DeviceVulkan>(device)) {
    arg.integer = 10;
  } else if (std::holds_alternative<npu_ir_aten::DeviceMps>(device)) {
    arg.integer = 13;
  }
  return arg;
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

// The field's name in the schema of the kind's operator: group norm's sizes are spelt N, C and
// HxW there.
const char* schema_argument_name(AtenOpKind kind, std::string_view field) {
  if (kind == AtenOpKind::NativeGroupNorm) {
    if (field == "n") return "N";
    if (field == "c") return "C";
    if (field == "hxw") return "HxW";
  }
  return field.data();
}

// Each field of the record as the libtorch argument of its name; the tensors a field names are
// looked up and imported in field order. The first failure is kept and ends the conversion.
template <class Store>
struct FieldArguments {
  const Store& store;
  CallArguments& call;
  AtenOpKind kind;
  // NativeDropout's optional `train`: absent is false.
  bool absent_is_false = false;
  // The variance kinds' optional `correction`: absent is 1.0.
  bool absent_scalar_is_one = false;
  std::optional<base::Report> failure;

  base::Result<const void*, base::Report> imported(TensorIndex index) {
    const TensorLike* tensor = VL_TRY(store.get(index));
    return call.keep(VL_TRY(import_tensor(*tensor))).handle();
  }

  base::Result<torch_abi::Arg, base::Report> arg_of(const int64_t& value) { return int_arg(value); }
  base::Result<torch_abi::Arg, base::Report> arg_of(const double& value) { return double_arg(value); }
  base::Result<torch_abi::Arg, base::Report> arg_of(const bool& value) { return bool_arg(value); }
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::string& value) {
    torch_abi::Arg arg{.kind = torch_abi::ArgKind::String};
    arg.text = value.c_str();
    return arg;
  }
  base::Result<torch_abi::Arg, base::Report> arg_of(const npu_ir_aten::ScalarValue& value) {
    return import_scalar_value(value);
  }
  // libtorch numbers its scalar types as ScalarKind lists them.
  base::Result<torch_abi::Arg, base::Report> arg_of(const npu_ir_aten::ScalarKind& value) {
    return int_arg(static_cast<int64_t>(value));
  }
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::vector<int64_t>& value) { return int_list_arg(value); }
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::vector<double>& value) { return double_list_arg(value); }
  base::Result<torch_abi::Arg, base::Report> arg_of(const TensorIndex& value) {
    torch_abi::Arg arg{.kind = torch_abi::ArgKind::Tensor};
    arg.handle = VL_TRY(imported(value));
    return arg;
  }
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::vector<TensorIndex>& value) {
    std::vector<const void*>& handles = call.handle_list();
    for (const TensorIndex index : value) handles.push_back(VL_TRY(imported(index)));
    torch_abi::Arg arg{.kind = torch_abi::ArgKind::TensorList};
    arg.handles = handles.data();
    arg.count = handles.size();
    return arg;
  }
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::vector<std::optional<TensorIndex>>& value) {
    std::vector<const void*>& handles = call.handle_list();
    for (const auto& index : value) handles.push_back(index ? VL_TRY(imported(*index)) : nullptr);
    torch_abi::Arg arg{.kind = torch_abi::ArgKind::OptionalTensorList};
    arg.handles = handles.data();
    arg.count = handles.size();
    return arg;
  }
  template <class T>
  base::Result<torch_abi::Arg, base::Report> arg_of(const std::optional<T>& value) {
    if (value) return arg_of(*value);
    if constexpr (std::is_same_v<T, bool>) {
      if (absent_is_false) return bool_arg(false);
    }
    if constexpr (std::is_same_v<T, npu_ir_aten::ScalarValue>) {
      if (absent_scalar_is_one) return double_arg(1.0);
    }
    // libtorch's index lists are not optional: an absent `indices` indexes nothing.
    if constexpr (std::is_same_v<T, std::vector<std::optional<TensorIndex>>>) return arg_of(T{});
    return none_arg();
  }
  // Symbolic sizes: only the kinds without a rule hold them, which stop before their fields are read.
  template <class T>
  base::Result<torch_abi::Arg, base::Report> arg_of(const T&) {
    return base::unexpected(base::Report("not implemented: Aten"));
  }

  template <class T>
  void operator()(std::string_view name, const T& value) {
    if (failure) return;
    if constexpr (std::is_same_v<T, npu_ir_aten::TensorOptions>) {
      call.add(int_arg(static_cast<int64_t>(value.kind)), "dtype");
      call.add(device_arg(value.device), "device");
    } else {
      auto arg = arg_of(value);
      if (!arg) {
        failure = std::move(arg).error();
        return;
      }
      call.add(*arg, schema_argument_name(kind, name));
    }
  }
};

// libtorch's operator of each kind, found on its first call.
const TorchOperator& torch_operator(const AtenRule& rule) {
  static const auto* const kOperators = [] {
    auto* made = new std::vector<std::unique_ptr<const TorchOperator>>();
    for (size_t kind = 0; kind < npu_ir_aten::kAtenOpKindCount; ++kind) {
      const AtenRule& each = aten_rule(static_cast<AtenOpKind>(kind));
      made->push_back(std::make_unique<const TorchOperator>(each.name, each.overload));
    }
    return made;
  }();
  return *(*kOperators)[static_cast<size_t>(rule.kind)];
}

// libtorch's batch norm without running statistics dereferences the absent statistics when it
// does not train, and its grid sampler leaves the output unwritten for a mode it does not
// know: those calls are refused here.
std::optional<base::Report> refused_call(const AtenOp& op) {
  if (const auto* sampler = op.get_if<npu_ir_aten::aten::GridSampler2d>()) {
    if (sampler->interpolation_mode < 0 || sampler->interpolation_mode > 2) {
      return base::Report(fmt::format("GridSampler2d: interpolation_mode {} is none of 0 (bilinear), 1 (nearest) "
                                      "and 2 (bicubic)",
                                      sampler->interpolation_mode));
    }
    if (sampler->padding_mode < 0 || sampler->padding_mode > 2) {
      return base::Report(fmt::format("GridSampler2d: padding_mode {} is none of 0 (zeros), 1 (border) and "
                                      "2 (reflection)",
                                      sampler->padding_mode));
    }
    return std::nullopt;
  }
  const auto* norm = op.get_if<npu_ir_aten::aten::NativeBatchNormLegitNoStats>();
  if (norm == nullptr || norm->training) return std::nullopt;
  return base::Report("NativeBatchNormLegitNoStats computes only in training: it has no running statistics");
}

// Calls visit(value) for each index value of the tensor in row-major order; nothing for index
// types libtorch refuses itself, and for tensors whose import fails with its own error.
template <class F>
void for_each_index_value(const TensorLike& indices, F&& visit) {
  const auto visit_all = [&](const auto& values) {
    if (values) values->for_each([&](auto value) { visit(static_cast<int64_t>(value)); });
  };
  switch (indices.element_type.kind()) {
    case npu_ir_common::ElementKind::RawInt64: visit_all(indices.view<int64_t>()); break;
    case npu_ir_common::ElementKind::RawInt32:
    case npu_ir_common::ElementKind::Int32: visit_all(indices.view<int32_t>()); break;
    default: break;
  }
}

// The first index value of `indices` outside [low, high), as an error naming the kind.
std::optional<base::Report> index_outside(const TensorLike& indices, const char* kind, int64_t low, int64_t high) {
  std::optional<std::pair<uint64_t, int64_t>> first;
  uint64_t position = 0;
  for_each_index_value(indices, [&](int64_t index) {
    if (!first && (index < low || index >= high)) first.emplace(position, index);
    ++position;
  });
  if (!first) return std::nullopt;
  return base::Report(fmt::format("{}: index {} of indices takes value {} which is not in the valid range [{}, {})",
                                  kind, first->first, first->second, low, high));
}

// The first offset below the one before it: libtorch checks only the first and the last.
std::optional<base::Report> decreasing_offset(const TensorLike& offsets) {
  std::optional<std::pair<uint64_t, int64_t>> first;
  uint64_t position = 0;
  int64_t previous = 0;
  for_each_index_value(offsets, [&](int64_t offset) {
    if (!first && position > 0 && offset < previous) first.emplace(position, offset);
    previous = offset;
    ++position;
  });
  if (!first) return std::nullopt;
  return base::Report(fmt::format("EmbeddingBag: offset {} is {}, below the offset before it: a bag cannot end "
                                  "before it begins",
                                  first->first, first->second));
}

// A pooling gradient walks the planes (every axis but the last two) of its gradient and of
// its input together: the gradient must have the input's. Ranks that differ are libtorch's
// own refusal.
std::optional<base::Report> unmatched_planes(const AtenOp& op, const TensorLike& gradient, const TensorLike& input) {
  const std::vector<uint64_t> gradient_sizes = gradient.shape.to_sizes();
  const std::vector<uint64_t> input_sizes = input.shape.to_sizes();
  if (gradient_sizes.size() != input_sizes.size() || input_sizes.size() < 2) return std::nullopt;
  if (std::equal(input_sizes.begin(), input_sizes.end() - 2, gradient_sizes.begin())) return std::nullopt;
  return base::Report(fmt::format("{}: grad_output of sizes {:?} and the input of sizes {:?} differ before their last "
                                  "two axes",
                                  base::reflect::enumerator_name(op.kind()), base::dbg(gradient_sizes),
                                  base::dbg(input_sizes)));
}

// libtorch's adaptive average-pooling gradient spreads each gradient value over the input
// positions of its window, which an input empty along an axis past the first does not have:
// the spreading then faults. A gradient empty there, or of another rank, is libtorch's own
// refusal.
std::optional<base::Report> empty_pooled_input(const AtenOp& op, const TensorLike& gradient, const TensorLike& input) {
  const std::vector<uint64_t> gradient_sizes = gradient.shape.to_sizes();
  const std::vector<uint64_t> input_sizes = input.shape.to_sizes();
  if (input_sizes.empty() || gradient_sizes.size() != input_sizes.size() ||
      std::find(gradient_sizes.begin() + 1, gradient_sizes.end(), 0U) != gradient_sizes.end()) {
    return std::nullopt;
  }
  const auto empty = std::find(input_sizes.begin() + 1, input_sizes.end(), 0U);
  if (empty == input_sizes.end()) return std::nullopt;
  return base::Report(fmt::format("{}: the input of sizes {:?} is empty along axis {}, where the gradient of sizes "
                                  "{:?} is not",
                                  base::reflect::enumerator_name(op.kind()), base::dbg(input_sizes),
                                  empty - input_sizes.begin(), base::dbg(gradient_sizes)));
}

// The element count of a tensor's shape; none past 64 bits.
std::optional<uint64_t> element_count(const TensorLike& tensor) {
  std::optional<uint64_t> count = 1;
  for (const uint64_t size : tensor.shape.to_sizes()) count = count ? base::checked_mul(*count, size) : std::nullopt;
  return count;
}

// In max mode libtorch writes each index's row into the bag its offsets give it, also when
// the offsets make no bag at all (none, or the last one alone with include_last_offset): the
// rows then go past the empty result. An empty include_last_offset list, and weights per
// sample in max mode, are libtorch's own refusals.
std::optional<base::Report> bagless_max(const npu_ir_aten::aten::EmbeddingBag& bag, const TensorLike& indices,
                                        const TensorLike& offsets) {
  constexpr int64_t kMaxMode = 2;
  if (bag.mode != kMaxMode || bag.per_sample_weights) return std::nullopt;
  const std::optional<uint64_t> count = element_count(indices);
  const std::optional<uint64_t> starts = element_count(offsets);
  if (!count || *count == 0 || !starts || (bag.include_last_offset && *starts == 0)) return std::nullopt;
  const uint64_t bags = bag.include_last_offset ? *starts - 1 : *starts;
  if (bags != 0) return std::nullopt;
  return base::Report(fmt::format("EmbeddingBag: the offsets make no bag for the {} indices of mode max", *count));
}

// libtorch's batch norm kernels read (and in training write) one value per channel of the
// weight, the bias and the running statistics (inputs 1 and 2), whatever their sizes: each
// present must hold the input's channels. `tensor_at(k)` is input k, or null when it cannot be
// looked up (left to the imports).
template <class Store, class TensorAt>
std::optional<base::Report> refused_channel_vectors(const Store& store, const TensorAt& tensor_at, const AtenOp& op) {
  namespace kinds = npu_ir_aten::aten;
  std::optional<TensorIndex> weight;
  std::optional<TensorIndex> bias;
  bool statistics = true;
  if (const auto* trained = op.get_if<kinds::NativeBatchNormLegit>()) {
    weight = trained->weight;
    bias = trained->bias;
  } else if (const auto* evaluated = op.get_if<kinds::NativeBatchNormLegitNoTraining>()) {
    weight = evaluated->weight;
    bias = evaluated->bias;
  } else if (const auto* unrecorded = op.get_if<kinds::NativeBatchNormLegitNoStats>()) {
    weight = unrecorded->weight;
    bias = unrecorded->bias;
    statistics = false;
  } else {
    return std::nullopt;
  }
  const TensorLike* input = tensor_at(0);
  if (input == nullptr) return std::nullopt;
  const std::vector<uint64_t> sizes = input->shape.to_sizes();
  if (sizes.size() < 2) return std::nullopt;  // libtorch's own refusal
  const uint64_t channels = sizes[1];
  const auto check = [&](const TensorLike* vector, const char* name) -> std::optional<base::Report> {
    if (vector == nullptr) return std::nullopt;
    const std::optional<uint64_t> count = element_count(*vector);
    if (count == channels) return std::nullopt;
    return base::Report(fmt::format("{} should contain {} elements not {}", name, channels,
                                    count ? fmt::to_string(*count) : std::string("more than 2^64")));
  };
  const auto field = [&](const std::optional<TensorIndex>& index) -> const TensorLike* {
    if (!index) return nullptr;
    const auto found = store.get(*index);
    return found ? *found : nullptr;
  };
  if (statistics) {
    if (auto refusal = check(tensor_at(1), "running_mean")) return refusal;
    if (auto refusal = check(tensor_at(2), "running_var")) return refusal;
  }
  if (auto refusal = check(field(weight), "weight")) return refusal;
  return check(field(bias), "bias");
}

// libtorch's col2im counts the blocks its input must hold with the sizes cut to 32 bits but
// folds the image with the whole values: a padding of 2^32 is counted as none and folded as
// 2^32, writing far outside the image, and a dilation of 2^62 is counted as 0 and folds
// nothing. Each value must be an int.
std::optional<base::Report> refused_col2im_sizes(const AtenOp& op) {
  const auto* col2im = op.get_if<npu_ir_aten::aten::Col2im>();
  if (col2im == nullptr) return std::nullopt;
  const std::pair<const char*, const std::vector<int64_t>*> lists[] = {
      {"output_size", &col2im->output_size}, {"kernel_size", &col2im->kernel_size},
      {"dilation", &col2im->dilation},       {"padding", &col2im->padding},
      {"stride", &col2im->stride}};
  for (const auto& [name, values] : lists) {
    const bool fits = std::ranges::all_of(*values, [](int64_t value) { return value == static_cast<int32_t>(value); });
    if (!fits) {
      return base::Report(fmt::format("Col2im: {} {:?}: value cannot be converted to type int without overflow", name,
                                      base::dbg(*values)));
    }
  }
  return std::nullopt;
}

// libtorch's kernels of these kinds use the operands' sizes and index values without checking
// them: the batch norms one value per channel of their vectors, the average-pooling gradients
// the gradient's planes as the input's, a frequency-scaled embedding gradient a count per id in
// a table of the weights, a max-pool gradient the input plane's positions (-1 for none), a bag
// of embeddings the indices from its offset to the next (in max mode into a bag that must
// exist). A short vector or an index outside would read and write past libtorch's own buffers,
// and an offset below the one before it reads before the indices or leaves bags unwritten, so
// such a call is refused here. Tensors that cannot be looked up are left to the imports, which
// report them in input order.
template <class Store>
std::optional<base::Report> refused_operands(const Store& store, std::span<const TensorIndex> inputs,
                                             const AtenOp& op) {
  const auto tensor_at = [&](size_t k) -> const TensorLike* {
    if (k >= inputs.size()) return nullptr;
    const auto found = store.get(inputs[k]);
    return found ? *found : nullptr;
  };
  if (std::optional<base::Report> refusal = refused_channel_vectors(store, tensor_at, op)) return refusal;
  if (std::optional<base::Report> refusal = refused_col2im_sizes(op)) return refusal;
  if (const auto* gradient = op.get_if<npu_ir_aten::aten::EmbeddingDenseBackward>()) {
    const TensorLike* indices = tensor_at(1);
    if (!gradient->scale_grad_by_freq || gradient->num_weights < 0 || indices == nullptr) return std::nullopt;
    return index_outside(*indices, "EmbeddingDenseBackward", 0, gradient->num_weights);
  }
  if (const auto* bag = op.get_if<npu_ir_aten::aten::EmbeddingBag>()) {
    const TensorLike* indices = tensor_at(1);
    const TensorLike* offsets = tensor_at(2);
    if (offsets == nullptr) return std::nullopt;
    if (std::optional<base::Report> refusal = decreasing_offset(*offsets)) return refusal;
    return indices == nullptr ? std::nullopt : bagless_max(*bag, *indices, *offsets);
  }
  const bool adaptive = op.get_if<npu_ir_aten::aten::AdaptiveAvgPool2dBackward>() != nullptr;
  if (adaptive || op.get_if<npu_ir_aten::aten::AvgPool2dBackward>() != nullptr) {
    const TensorLike* gradient = tensor_at(0);
    const TensorLike* input = tensor_at(1);
    if (gradient == nullptr || input == nullptr) return std::nullopt;
    if (std::optional<base::Report> refusal = unmatched_planes(op, *gradient, *input)) return refusal;
    return adaptive ? empty_pooled_input(op, *gradient, *input) : std::nullopt;
  }
  if (op.get_if<npu_ir_aten::aten::MaxPool2dWithIndicesBackward>() != nullptr) {
    const TensorLike* input = tensor_at(1);
    const TensorLike* indices = tensor_at(2);
    if (input == nullptr || indices == nullptr) return std::nullopt;
    const std::vector<uint64_t> sizes = input->shape.to_sizes();
    if (sizes.size() < 2) return std::nullopt;  // libtorch's own refusal
    const std::optional<uint64_t> plane = base::checked_mul(sizes[sizes.size() - 2], sizes.back());
    if (!plane || *plane > uint64_t{INT64_MAX}) return std::nullopt;
    return index_outside(*indices, "MaxPool2dWithIndicesBackward", -1, static_cast<int64_t>(*plane));
  }
  return std::nullopt;
}

// The inputs libtorch writes into are imported from records of their own (copies sharing the
// store's blocks until the import makes each block the copy's), so that no other tensor
// sharing a block sees the write; their updated buffers follow the outputs' buffers.
template <class Store>
AtenBuffers schema_rule(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs,
                        const AtenOp& op, const AtenRule& rule) {
  if (std::optional<base::Report> refusal = refused_call(op)) return base::unexpected(std::move(*refusal));
  if (std::optional<base::Report> refusal = refused_operands(store, inputs, op)) {
    return base::unexpected(std::move(*refusal));
  }
  const std::span<const size_t> updated = aten_updated_inputs(op);
  boost::container::small_vector<TensorLike, 2> written;
  written.reserve(updated.size());
  CallArguments call;
  for (size_t k = 0; k < inputs.size(); ++k) {
    const TensorLike* tensor = VL_TRY(store.get(inputs[k]));
    if (std::ranges::find(updated, k) == updated.end()) {
      call.add(call.keep(VL_TRY(import_tensor(*tensor))).arg());
    } else {
      call.add(call.keep(VL_TRY(import_writable_tensor(written.emplace_back(*tensor)))).arg());
    }
  }
  const bool variance = op.kind() == AtenOpKind::VarCorrection || op.kind() == AtenOpKind::VarMeanCorrection;
  FieldArguments<Store> fields{store, call, op.kind(), op.kind() == AtenOpKind::NativeDropout, variance, std::nullopt};
  op.visit([&](const auto& payload) { base::reflect::for_each_field(payload, fields); });
  if (fields.failure) return base::unexpected(std::move(*fields.failure));
  TorchResults results = VL_TRY(torch_operator(rule)(call.args()));
  std::vector<npu_ir_common::IrBuffer> buffers = VL_TRY(store.store(outputs, std::move(results), inputs));
  for (TensorLike& input : written) buffers.push_back(std::move(input.buffer));
  return buffers;
}

AtenBuffers gather_of(const MapTensors& store, std::span<const TensorIndex> inputs,
                      std::span<const TensorIndex> outputs, const npu_ir_aten::aten::Gather& gather) {
  return calculate_aten_gather(store.tensors, inputs, outputs, gather.dim, gather.sparse_grad);
}

AtenBuffers gather_of(const ListTensors& store, std::span<const TensorIndex> inputs,
                      std::span<const TensorIndex> outputs, const npu_ir_aten::aten::Gather& gather) {
  return calculate_aten_gather_list(store.tensors, inputs, outputs, gather.dim, gather.sparse_grad);
}

// The operator routed by its rule; the widened operands' second pass comes back here, not
// through the entry's event.
template <class Store>
AtenBuffers routed(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs,
                   const AtenOp& op) {
  const AtenRule& rule = aten_rule(op.kind());
  switch (rule.rule) {
    case AtenRuleKind::Widened: {
      const std::vector<TensorLike> widened = VL_TRY(widened_operands(store, inputs, outputs, op));
      if (!widened.empty()) {
        // The second pass finds the operands in the output's element type and computes them as they are.
        constexpr std::array<TensorIndex, 2> kOperands{TensorIndex{0}, TensorIndex{1}};
        constexpr std::array<TensorIndex, 1> kResult{TensorIndex{2}};
        return routed(ListTensors{widened}, kOperands, kResult, op);
      }
      check_aten_arity(rule, inputs.size(), outputs.size());
      return schema_rule(store, inputs, outputs, op, rule);
    }
    case AtenRuleKind::Schema:
      check_aten_arity(rule, inputs.size(), outputs.size());
      return schema_rule(store, inputs, outputs, op, rule);
    case AtenRuleKind::OwnPath:
      check_aten_arity(rule, inputs.size(), outputs.size());
      return calculate_entry_kind(store, inputs, outputs, op);
    case AtenRuleKind::Gather: return gather_of(store, inputs, outputs, *op.get_if<npu_ir_aten::aten::Gather>());
    case AtenRuleKind::Unimplemented: break;
  }
  base::panic_not_implemented(fmt::format("unimplemented {:?}", base::dbg(op)));
}

// One event per operator, then its calculation.
template <class Store>
AtenBuffers calculate_on(const Store& store, std::span<const TensorIndex> inputs, std::span<const TensorIndex> outputs,
                         const AtenOp& op) {
  VL_DEBUG(kAtenTarget, "calculate AtenOp(inputs:{:?}, outputs:{:?}, {:?})",
           base::dbg(std::vector<TensorIndex>(inputs.begin(), inputs.end())),
           base::dbg(std::vector<TensorIndex>(outputs.begin(), outputs.end())), base::dbg(op));
  return routed(store, inputs, outputs, op);
}

}  // namespace

std::span<const size_t> aten_updated_inputs(const AtenOp& op) {
  static constexpr std::array<size_t, 2> kRunningStatistics{1, 2};
  const auto* norm = op.get_if<npu_ir_aten::aten::NativeBatchNormLegit>();
  if (norm != nullptr && norm->training) return kRunningStatistics;
  return {};
}

AtenBuffers calculate_aten_op(const npu_ir_common::TensorLikeMap& tensors, std::span<const TensorIndex> inputs,
                              std::span<const TensorIndex> outputs, const AtenOp& op) {
  return calculate_on(MapTensors{tensors}, inputs, outputs, op);
}

AtenBuffers calculate_aten_op_at(std::span<const TensorLike> tensors, std::span<const TensorIndex> inputs,
                                 std::span<const TensorIndex> outputs, const AtenOp& op) {
  return calculate_on(ListTensors{tensors}, inputs, outputs, op);
}

}  // namespace npu_executor_common
