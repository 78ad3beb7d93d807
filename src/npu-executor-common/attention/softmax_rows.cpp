#include "npu-executor-common/attention/softmax_rows.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "base/nd_array.h"
#include "base/nd_view.h"
#include "base/panic.h"
#include "base/target_clones.h"
#include "npu-alu/hw_float.h"
#include "npu-executor-common/tensor_kernel/vector_ops/expression_paths.h"
#include "npu-executor-common/tensor_kernel/vector_ops/reduce_words.h"
#include "npu-executor-common/tensor_kernel/vector_ops/row_sums.h"
#include "npu-ir-common/buffer/host_vec.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir/vector_program/type_checker.h"
#include "vector-ops-common/alu_eval.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::AxisTag;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::Shape;
using npu_ir_common::TensorLike;
using vector_ops_common::AluBinaryOp;
namespace expr = npu_ir::vector_expr;
namespace operand = npu_ir::vector_operand;

// Rows of this many words at most share one pass of each step, at least one row.
constexpr size_t kBlockWords = 4096;
constexpr size_t kMaxBlockRows = 32;
// Words of the loops of a fixed count, which the compiler turns into vector operations.
constexpr size_t kBlock = 16;

bool same_axes(std::span<const AxisTag* const> a, std::span<const AxisTag* const> b) {
  return std::ranges::equal(a, b, [](const AxisTag* x, const AxisTag* y) { return *x == *y; });
}

// An unpartitioned shape of the given tags and sizes.
bool has_axes(const Shape& shape, std::span<const AxisTag* const> tags, std::span<const uint64_t> sizes) {
  return !shape.is_partitioned() && same_axes(shape.iter_axis_tags(), tags) &&
         std::ranges::equal(shape.to_sizes(), sizes);
}

// Whether the reduction over `axes` takes the last axis of `shape` alone, its tags distinct
// and each labelled.
bool reduces_last_axis(const npu_ir::AxisSelector& axes, const Shape& shape) {
  const auto* by_label = std::get_if<npu_ir::axis_selector::Tag>(&axes);
  if (by_label == nullptr || by_label->labels.size() != 1) return false;
  const std::vector<const AxisTag*> tags = shape.iter_axis_tags();
  for (size_t axis = 0; axis < tags.size(); ++axis) {
    const npu_ir_common::AxisTagLabel* label = tags[axis]->find_label();
    if (label == nullptr) return false;
    if ((*label == by_label->labels.front()) != (axis + 1 == tags.size())) return false;
    for (size_t other = 0; other < axis; ++other) {
      if (*tags[other] == *tags[axis]) return false;
    }
  }
  return !tags.empty();
}

// One reduction and the broadcast of its result back over the operand, by the program's shape
// rules: the reduced shape holds the operand's axes but the last, and the broadcast gives the
// operand's shape again (so both steps of the program pair their words row by row).
bool broadcast_keeps_axes(const npu_ir::AxisSelector& axes, const Shape& shape) {
  const std::vector<const AxisTag*> tags = shape.iter_axis_tags();
  const std::vector<uint64_t> sizes = shape.to_sizes();
  base::Result<npu_ir::ReducedShape, base::Report> reduced = npu_ir::reduce_shape(shape, axes);
  if (!reduced ||
      !has_axes(reduced->shape, std::span(tags).first(tags.size() - 1), std::span(sizes).first(sizes.size() - 1))) {
    return false;
  }
  base::Result<Shape, base::Report> spread = npu_ir::broadcast_shape(shape, reduced->shape);
  return spread && *spread == shape;
}

// The view's first element when its layout is row-major contiguous and aligned, else null.
template <class T, bool Mutable>
auto row_major_words(const base::BasicNdView<T, Mutable>& view) {
  using Element = std::conditional_t<Mutable, T, const T>;
  auto* first = view.data() + view.layout().offset * static_cast<ptrdiff_t>(sizeof(T));
  const bool aligned = reinterpret_cast<uintptr_t>(first) % alignof(T) == 0;
  return base::is_row_major_contiguous(view.layout()) && aligned ? reinterpret_cast<Element*>(first) : nullptr;
}

// The word offset of each row's first element (all axes but the last, in row-major order).
template <class Word>
std::vector<ptrdiff_t> row_starts(const base::NdView<Word>& view, size_t rows) {
  const std::span<const size_t> lengths = view.shape();
  const std::span<const ptrdiff_t> strides = view.strides();
  std::vector<size_t> index(lengths.size() - 1, 0);
  std::vector<ptrdiff_t> starts(rows);
  ptrdiff_t at = view.layout().offset;
  for (size_t row = 0; row < rows; ++row) {
    starts[row] = at;
    for (size_t axis = index.size(); axis-- > 0;) {
      at += strides[axis];
      if (++index[axis] < lengths[axis]) break;
      at -= strides[axis] * static_cast<ptrdiff_t>(lengths[axis]);
      index[axis] = 0;
    }
  }
  return starts;
}

// The signed order of the words of flushed f32 values: -0 below +0, and the one NaN of the
// flush, 0x7FC00000, above +inf. The map is its own inverse.
int32_t order_key(int32_t bits) { return bits ^ ((bits >> 31) & 0x7FFFFFFF); }

// The max fold of a row of flushed values, the first taken as it is and each later one by the
// ALU's MaxF step: on flushed operands that step gives the larger in the keys' order (a NaN
// if either is one, +0 over -0), whose result is the same in any order of the words, so the
// keys' integer maximum, which vectorises, gives the fold's bits.
[[gnu::always_inline]] inline float flushed_row_max(const float* row, size_t length) {
  int32_t largest = INT32_MIN;
  for (size_t j = 0; j < length; ++j) largest = std::max(largest, order_key(std::bit_cast<int32_t>(row[j])));
  return std::bit_cast<float>(order_key(largest));
}

void with_constant(AluBinaryOp op, std::span<const float> x, float c, std::span<float> out) {
  if (!vector_ops_common::eval_f_with_constant(op, x, c, false, out)) base::panic_unreachable("a float kind");
}

void with_row_constants(AluBinaryOp op, std::span<const float> x, std::span<const float> c, std::span<float> out) {
  if (!vector_ops_common::eval_f_with_row_constants(op, x, c, false, out)) base::panic_unreachable("a float kind");
}

// The local sum of each of `rows` rows of `words` (LocalReduceAddF over the last axis).
void row_sums(std::span<const float> words, size_t rows, std::span<float> sums) {
  const size_t length = words.size() / rows;
  if (row_sums_available()) {
    sum_rows_in_order(reinterpret_cast<const std::byte*>(words.data()), rows, length, length,
                      reinterpret_cast<uint32_t*>(sums.data()));
    return;
  }
  const std::vector<size_t> keys{1};
  const base::NdView<uint32_t> view =
      base::NdView<uint32_t>::over_bytes(std::as_bytes(words), base::row_major_layout({rows, length})).value();
  const base::NdArray<uint32_t> reduced =
      reduce_words_along_axes(view, keys, vector_ops_common::LocalReduceOp::LocalReduceAddF);
  for (size_t r = 0; r < rows; ++r) sums[r] = std::bit_cast<float>(reduced.elements()[r]);
}

class Rows {
 public:
  // The mask's elements are i32 words, or Bool bytes where `byte_mask`; offsets and the
  // stride count elements.
  Rows(const SoftmaxTerms& terms, const float* scores, const void* mask_origin, bool byte_mask,
       std::vector<ptrdiff_t> mask_rows, ptrdiff_t mask_stride, size_t length, void* out, bool widened)
      : terms_(terms),
        scores_(scores),
        mask_origin_(mask_origin),
        byte_mask_(byte_mask),
        mask_rows_(std::move(mask_rows)),
        mask_stride_(mask_stride),
        length_(length),
        out_(out),
        widened_(widened) {}

  size_t count() const { return mask_rows_.size(); }

  // Rows [first, first + rows), through `a` and `b` of rows x length words each: each step
  // over the block's words at once.
  VL_CLONED_BODY inline void compute_body(size_t first, size_t rows, std::span<float> a, std::span<float> b) const {
    const uint32_t fill = std::bit_cast<uint32_t>(terms_.fill);
    const auto* scores = reinterpret_cast<const uint32_t*>(scores_ + first * length_);
    // The condition `%1 != i0` on the mask's i32 words; a Bool byte's word is 1 where the byte
    // is not 0, else 0.
    const auto select = [&]<class Word>(const Word* origin) {
      for (size_t r = 0; r < rows; ++r) {
        const Word* mask = origin + mask_rows_[first + r];
        const uint32_t* row = scores + r * length_;
        float* to = a.data() + r * length_;
        size_t j = 0;
        // A mask along the row, as most are, in blocks of a fixed count with every word
        // read, which the compiler turns into vector operations.
        for (; mask_stride_ == 1 && j + kBlock <= length_; j += kBlock) {
          for (size_t t = 0; t < kBlock; ++t) {
            const uint32_t kept = 0U - static_cast<uint32_t>(mask[j + t] != 0);
            to[j + t] = std::bit_cast<float>((row[j + t] & kept) | (fill & ~kept));
          }
        }
        for (; j < length_; ++j) {
          const bool kept = mask[static_cast<ptrdiff_t>(j) * mask_stride_] != 0;
          to[j] = std::bit_cast<float>(kept ? row[j] : fill);
        }
      }
    };
    if (byte_mask_) {
      select(static_cast<const uint8_t*>(mask_origin_));
    } else {
      select(static_cast<const uint32_t*>(mask_origin_));
    }
    with_constant(AluBinaryOp::DivF, a, terms_.scale, b);
    std::array<float, kMaxBlockRows> per_row;
    const std::span<float> row_values = std::span(per_row).first(rows);
    for (size_t r = 0; r < rows; ++r) row_values[r] = flushed_row_max(b.data() + r * length_, length_);
    with_row_constants(AluBinaryOp::SubF, b, row_values, a);
    // The ALU's exponential flushes its operand and its result: both are flushed already, the
    // differences being the subtraction's results and the exponential of a flushed value
    // never subnormal, nor a NaN other than 0x7FC00000.
    npu_alu::exp_f32_hw_array(a, b);
    row_sums(b, rows, row_values);
    with_row_constants(AluBinaryOp::DivF, b, row_values, a);
    if (widened_) {
      narrow(a, static_cast<uint32_t*>(out_) + first * length_, [](uint16_t bits) { return uint32_t{bits} << 16; });
    } else {
      narrow(a, static_cast<uint16_t*>(out_) + first * length_, [](uint16_t bits) { return bits; });
    }
  }

  void compute(size_t first, size_t rows, std::span<float> a, std::span<float> b) const {
    return base::avx2_or_baseline([&]() VL_CLONED_BODY { return compute_body(first, rows, a, b); });
  }

 private:
  const SoftmaxTerms& terms_;
  const float* scores_;
  const void* mask_origin_;
  bool byte_mask_;
  std::vector<ptrdiff_t> mask_rows_;
  ptrdiff_t mask_stride_;
  size_t length_;
  void* out_;
  bool widened_;

  // The bf16 values of `a`, each stored as `word` gives it.
  template <class Word, class Store>
  static void narrow(std::span<const float> a, Word* out, Store word) {
    const size_t n = a.size();
    size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
      for (size_t t = 0; t < kBlock; ++t) out[i + t] = word(npu_ir_common::f32_to_bf16_saturating(a[i + t]).bits);
    }
    for (; i < n; ++i) out[i] = word(npu_ir_common::f32_to_bf16_saturating(a[i]).bits);
  }
};

}  // namespace

SoftmaxTerms softmax_terms(const npu_ir::VectorOps& attention_program) {
  const std::vector<npu_ir::VectorInstruction>& insts = attention_program.insts;
  const auto& masked = std::get<expr::Branch>(insts.at(0).expr);
  const auto& fill = std::get<expr::Identity>(masked.false_branch.insts.at(0).expr);
  const auto& divided = std::get<expr::Binary>(insts.at(1).expr);
  return {
      .fill = std::get<operand::ConstFloat>(fill.operand).inner,
      .scale = std::get<operand::ConstFloat>(divided.rhs).inner,
      .axes = std::get<expr::Reduce>(insts.at(2).expr).axes,
  };
}

std::optional<TensorLike> softmax_rows(const SoftmaxTerms& terms, const TensorLike& scores, const TensorLike& mask,
                                       bool widened) {
  if (scores.element_type.kind() != ElementKind::Float32 || scores.shape.is_partitioned() ||
      mask.shape.is_partitioned() || !reduces_last_axis(terms.axes, scores.shape) ||
      !broadcast_keeps_axes(terms.axes, scores.shape)) {
    return std::nullopt;
  }
  const std::vector<uint64_t> sizes = scores.shape.to_sizes();
  const size_t length = sizes.back();
  size_t rows = 1;
  for (size_t axis = 0; axis + 1 < sizes.size(); ++axis) rows *= sizes[axis];
  if (length == 0 || rows == 0) return std::nullopt;

  const base::Result<base::NdView<float>, base::Report> score_view = scores.view_unchecked<float>();
  const float* score_words = score_view ? row_major_words(*score_view) : nullptr;
  if (score_words == nullptr || score_view->size() != rows * length) return std::nullopt;
  const bool byte_mask = mask.element_type.kind() == ElementKind::Bool;
  const void* mask_origin = nullptr;
  std::vector<ptrdiff_t> mask_rows;
  ptrdiff_t mask_stride = 0;
  const auto mask_words = [&]<class Word>() {
    const base::Result<base::NdView<Word>, base::Report> view = aligned_words<Word>(mask, scores.shape);
    if (!view) return false;
    mask_origin = view->data();
    mask_rows = row_starts(*view, rows);
    mask_stride = view->strides().back();
    return true;
  };
  if (!(byte_mask ? mask_words.template operator()<uint8_t>() : mask_words.template operator()<uint32_t>())) {
    return std::nullopt;
  }

  ElementType type(ElementKind::Float32);
  if (!widened) type.retype(ElementKind::Bfloat16);
  TensorLike probabilities(scores.shape, std::move(type));
  // The rows write every word: a buffer left unset, rather than one zeroed first.
  const auto out_words = [&]<class Word>() -> Word* {
    const base::Result<uint64_t, base::Report> bytes = probabilities.size_in_bytes();
    if (!bytes || *bytes != rows * length * sizeof(Word)) return nullptr;
    probabilities.buffer =
        npu_ir_common::IrBuffer::from_vec(npu_ir_common::HostVec<Word>(rows * length, boost::container::default_init));
    base::Result<base::NdViewMut<Word>, base::Report> out_view = probabilities.view_mut_unchecked<Word>();
    if (!out_view || out_view->size() != rows * length) return nullptr;
    return row_major_words(*out_view);
  };
  void* out = widened ? static_cast<void*>(out_words.template operator()<uint32_t>())
                      : static_cast<void*>(out_words.template operator()<uint16_t>());
  if (out == nullptr) return std::nullopt;

  const Rows program_rows(terms, score_words, mask_origin, byte_mask, std::move(mask_rows), mask_stride, length, out,
                          widened);
  const size_t block = std::clamp<size_t>(kBlockWords / length, 1, kMaxBlockRows);
  const size_t blocks = (rows + block - 1) / block;
  vod_izodo::parallel_chunks(0, blocks, 1, [&](size_t first_block, size_t last_block) {
    // Every step writes all the words it reads later.
    const std::unique_ptr<float[]> scratch = std::make_unique_for_overwrite<float[]>(2 * block * length);
    for (size_t k = first_block; k < last_block; ++k) {
      const size_t first = k * block;
      const size_t n = std::min(block, rows - first) * length;
      program_rows.compute(first, n / length, std::span(scratch.get(), n),
                           std::span(scratch.get() + block * length, n));
    }
  });
  return probabilities;
}

}  // namespace npu_executor_common
