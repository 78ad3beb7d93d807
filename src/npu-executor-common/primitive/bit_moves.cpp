// The primitive operators that move stored bits: Where, Slide, Stride and GatherElements. One
// instance per storage width serves every element type of that width.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/debug.h"
#include "base/nd_array.h"
#include "base/nd_shape.h"
#include "base/panic.h"
#include "npu-executor-common/internal/kernel_errors.h"
#include "npu-executor-common/internal/laid_output.h"
#include "npu-executor-common/internal/zip.h"
#include "npu-executor-common/primitive/primitive_kernels.h"
#include "vod-izodo/parallel_chunks.h"

namespace npu_executor_common {

namespace {

using npu_ir_common::BitWidth;
using npu_ir_common::ElementKind;
using npu_ir_common::TensorLike;

// Elements handed to one task at least; smaller loops stay on the calling thread.
constexpr size_t kGrain = size_t{1} << 15;

template <class F>
void for_chunks(size_t count, const F& run) {
  // A count of exactly `kGrain` still runs here as one chunk. A count of zero calls `run(0, 0)`,
  // so `run` must accept an empty range.
  if (count <= kGrain) {
    run(size_t{0}, count);
    return;
  }
  vod_izodo::parallel_chunks(0, count, kGrain, run);
}

// The storage unit of `bits` bits handed to `f` as a template argument.
template <class F>
PrimitiveBuffer with_storage_unit(uint64_t bits, F&& f) {
  // Callers have to sort out narrower widths first, since any other width is a stop and not an
  // error. Where refuses one-bit and four-bit types, and `move_along_axis` takes its 4-bit branch
  // before coming here.
  switch (bits) {
    case 8: return f.template operator()<uint8_t>();
    case 16: return f.template operator()<uint16_t>();
    case 32: return f.template operator()<uint32_t>();
    case 64: return f.template operator()<uint64_t>();
    default: base::panic_unreachable();
  }
}

uint64_t width_bits(BitWidth width) {
  switch (width) {
    case BitWidth::EightBits: return 8;
    case BitWidth::SixteenBits: return 16;
    case BitWidth::ThirtyTwoBits: return 32;
    case BitWidth::SixtyFourBits: return 64;
    // The zero has no storage unit in `with_storage_unit` and would stop there, so one-bit and
    // four-bit widths have to be turned away before this call.
    default: return 0;
  }
}

base::Result<BitWidth, base::Report> width_of(const npu_ir_common::ElementType& type) {
  const std::optional<BitWidth> width = npu_ir_common::kind_info(type.kind()).bit_width;
  // An element kind without a bit width becomes an error of the calling kernel, returned through
  // the Result.
  if (!width) return unreachable_code();
  return *width;
}

// The elements of a view in row-major order: the view's own memory when it is dense, else a
// dense copy.
template <class T>
class RowMajor {
 public:
  explicit RowMajor(const base::NdView<T>& view) {
    // The dense case borrows the tensor's memory, so the tensor must outlive this object. The
    // offset counts elements, not bytes, which is why it is added after the cast to `T*`.
    if (base::is_row_major_contiguous(view.layout())) {
      data_ = reinterpret_cast<const T*>(view.base_bytes()) + view.layout().offset;
    } else {
      copy_.emplace(base::NdArray<T>::copy_of(view));
      // The pointer leads into `copy_`, so it must not be used after this object is gone.
      data_ = copy_->elements().data();
    }
  }
  const T* data() const { return data_; }

 private:
  std::optional<base::NdArray<T>> copy_;
  const T* data_ = nullptr;
};

// Slide and Stride: `rearranged` turns a view of the input's units (over `bytes`) into a view
// of the output's sizes (or refuses the operator's fields), which is copied into the output.
// Packed 4-bit data moves through its decoded values and is packed again (a trailing half byte
// stays zero).
template <class Rearranged>
PrimitiveBuffer move_along_axis(const TensorLike& in, TensorLike result, const Rearranged& rearranged) {
  // Two 4-bit values share a byte, so no view with element strides can address them in the packed
  // buffer. Decoding gives each value its own element, and `rearranged` receives the bytes of that
  // decoded array in place of the tensor's buffer.
  if (in.element_type.storage_bits() == 4) {
    const base::NdArray<npu_ir_common::i4> decoded = VL_TRY(in.i4_view());
    const base::NdView<npu_ir_common::i4> moved =
        VL_TRY(rearranged(decoded.view(), std::as_bytes(decoded.elements())));
    const std::vector<uint64_t> sizes = result.shape.to_sizes();
    // A refused size leaves nothing behind but the local `result`; the records of the map are only
    // read.
    if (!std::ranges::equal(sizes, moved.shape())) return sizes_mismatch(sizes, moved.shape());
    // The moved view may have gaps or overlapping windows, so it is made dense before it is
    // packed.
    VL_TRY(result.write_array(base::NdArray<npu_ir_common::i4>::copy_of(moved).view()));
    return std::move(result).into_buffer();
  }
  // Elements travel as unsigned integers of their width, so no value is converted and a float's
  // NaN bits arrive unchanged.
  return with_storage_unit(in.element_type.storage_bits(), [&]<class U>() -> PrimitiveBuffer {
    const base::NdView<U> source = VL_TRY(in.view_unchecked<U>());
    // The whole buffer is passed along with the view because the layout's offset and strides count
    // from the buffer's start.
    return write_through<U>(std::move(result), VL_TRY(rearranged(source, std::as_bytes(in.buffer.as_slice()))));
  });
}

template <class T>
base::Result<void, base::Report> check_axis(const base::NdView<T>& source, uint64_t axis) {
  // Has to run before `shape[axis]` or `strides[axis]` is read. For rank 3 the axes 0 to 2 pass
  // and 3 is an error.
  if (axis >= source.rank()) return index_out_of_bounds(source.rank(), axis);
  return {};
}

}  // namespace

PrimitiveBuffer calculate_where(npu_ir_common::TensorIndex cond, npu_ir_common::TensorIndex x,
                                npu_ir_common::TensorIndex y, npu_ir_common::TensorIndex output,
                                const npu_ir_common::TensorLikeMap& tensors) {
  // x is looked up first because its element type alone chooses the storage unit for the whole
  // selection.
  const TensorLike* xs = VL_TRY(tensors.get(x));
  const BitWidth width = VL_TRY(width_of(xs->element_type));
  if (width == BitWidth::OneBit || width == BitWidth::FourBits) {
    return not_implemented(fmt::format("Where - {:?}", base::dbg(xs->element_type)));
  }
  const TensorLike* conditions = VL_TRY(tensors.get(cond));
  // Called only for its check that the condition tensor can be viewed as bool; the view itself is
  // dropped.
  VL_TRY(conditions->view<bool>());
  // Condition bytes are read as bytes: any non-zero byte selects x.
  const base::NdView<uint8_t> flags = VL_TRY(conditions->view_unchecked<uint8_t>());
  return with_storage_unit(width_bits(width), [&]<class U>() -> PrimitiveBuffer {
    const base::NdView<U> xv = VL_TRY(xs->view_unchecked<U>());
    const TensorLike* ys = VL_TRY(tensors.get(y));
    const base::NdView<U> yv = VL_TRY(ys->view_unchecked<U>());
    const TensorLike* out = VL_TRY(tensors.get(output));
    const size_t count = VL_TRY(out->num_elements());
    // Operands are matched by row-major position, not by shape, and nothing is broadcast. An
    // operand may hold more elements than the output, whose rest is ignored: for an output of 6,
    // an x of 8 gives its first 6, while an x of 5 is refused. This check is what keeps the loop
    // below within each operand.
    if (flags.size() < count || xv.size() < count || yv.size() < count) {
      return base::unexpected(
          base::Report(fmt::format("Where needs {} elements in each operand for its output; cond holds {}, x {}, y {}",
                                   count, flags.size(), xv.size(), yv.size())));
    }
    // The result gets a buffer of its own, so an output index that is also an operand does not
    // overwrite what is still being read.
    TensorLike result = out->clone_without_buffer();
    VL_TRY(result.allocate_buffer());
    const base::NdViewMut<U> written = VL_TRY(result.view_mut_unchecked<U>());
    // A dense output is written in place; a strided one through a row-major stage.
    std::optional<base::NdArray<U>> staged;
    if (!base::is_row_major_contiguous(written.layout())) {
      staged.emplace(base::NdArray<U>::for_overwrite(written.shape()).value());
    }
    if (count != 0) {
      const RowMajor<uint8_t> c(flags);
      const RowMajor<U> a(xv);
      const RowMajor<U> b(yv);
      U* target =
          staged ? staged->elements().data() : reinterpret_cast<U*>(written.base_bytes()) + written.layout().offset;
      // Chunks cover separate ranges of `target` and only read the operands, so the tasks need no
      // locking.
      for_chunks(count, [&](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) target[i] = c.data()[i] != 0 ? a.data()[i] : b.data()[i];
      });
    }
    if (staged) {
      const base::NdView<U> stage = staged->view();
      // Copies the stage element by element to the strided positions of the output; the function
      // passed in changes nothing.
      zip::zip_unary<U, U>(zip::operand_of(written), zip::operand_of(stage), [](U value) { return value; });
    }
    return std::move(result).into_buffer();
  });
}

PrimitiveBuffer calculate_slide(const npu_ir_common::TensorLikeMap& tensors, npu_ir_common::TensorIndex input,
                                npu_ir_common::TensorIndex output, uint64_t axis, uint64_t window) {
  const TensorLike* in = VL_TRY(tensors.get(input));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return move_along_axis(
      *in, out->clone_without_buffer(),
      [&]<class U>(const base::NdView<U>& source, std::span<const std::byte> bytes) -> base::Result<base::NdView<U>, base::Report> {
        VL_TRY(check_axis(source, axis));
        // A zero window would otherwise yield n + 1 windows of no elements.
        if (window == 0) return base::unexpected(base::Report("assertion failed: window != 0"));
        // Window i starts at i along the axis: a second axis of the same stride holds its elements.
        base::NdLayout windows = source.layout();
        const size_t n = windows.shape[axis];
        // For n = 5 and window 3 there are 3 windows, starting at 0, 1 and 2. The comparison
        // guards the unsigned subtraction: n = 1 with window 3 would wrap to a huge count instead
        // of giving 0.
        windows.shape[axis] = n >= window ? n - window + 1 : 0;
        windows.shape.insert(windows.shape.begin() + static_cast<ptrdiff_t>(axis) + 1, window);
        // Sizes [2, 5] with strides [5, 1], axis 1 and window 3 become sizes [2, 3, 3] with
        // strides [5, 1, 1]. The last window ends at element n - 1, so the new layout reaches no
        // further than the source did.
        windows.strides.insert(windows.strides.begin() + static_cast<ptrdiff_t>(axis) + 1, windows.strides[axis]);
        // Neighbouring windows share elements in this view; they become separate only when
        // `move_along_axis` copies it into the output.
        return base::NdView<U>::over_bytes(bytes, std::move(windows)).value();
      });
}

PrimitiveBuffer calculate_stride(const npu_ir_common::TensorLikeMap& tensors, npu_ir_common::TensorIndex input,
                                 npu_ir_common::TensorIndex output, uint64_t axis, int64_t step) {
  const TensorLike* in = VL_TRY(tensors.get(input));
  const TensorLike* out = VL_TRY(tensors.get(output));
  return move_along_axis(*in, out->clone_without_buffer(),
                         [&]<class U>(const base::NdView<U>& source,
                                      std::span<const std::byte>) -> base::Result<base::NdView<U>, base::Report> {
                           VL_TRY(check_axis(source, axis));
                           if (step == 0) return base::unexpected(base::Report("invalid step: 0"));
                           // Takes the whole axis, so n = 5 with step 2 picks elements 0, 2 and 4.
                           // The slice is made from the source view itself, so the byte span that
                           // `move_along_axis` passes is left unnamed.
                           return source.slice(axis, 0, source.shape()[axis], step).value();
                         });
}

namespace {

// The axis, ranks and sizes come from the model: each that does not fit is an error.
template <class T, class I>
base::Result<void, base::Report> gather_elements_typed(const TensorLike& data, TensorLike& output,
                                                       const TensorLike& indices, uint64_t axis) {
  // Each output element comes from the same coordinates in the data, except along `axis`, where
  // the index tensor gives the position. Data [[1, 2], [3, 4]] with indices [[1, 0], [0, 0]] on
  // axis 1 gives [[2, 1], [3, 3]].
  const base::NdView<T> source = VL_TRY(data.view<T>());
  if (axis >= source.rank()) return index_out_of_bounds(source.rank(), axis);
  // Signed, so that it can be compared with and added to negative indices.
  const auto size = static_cast<int64_t>(source.shape()[axis]);
  const base::NdView<I> index = VL_TRY(indices.view<I>());
  // The output's own sizes: an aligned tail's padding is no output position.
  const std::vector<uint64_t> output_sizes = output.shape.to_sizes();
  const std::span<const size_t> sizes(output_sizes);
  const size_t rank = sizes.size();
  // Equal ranks are established before the size loop, which uses one `d` for all three shapes.
  for (const auto& [operand, operand_rank] : {std::pair{"data", source.rank()}, std::pair{"indices", index.rank()}}) {
    if (operand_rank != rank) {
      return base::unexpected(base::Report(fmt::format(
          "assertion `left == right` failed: the {} have the output's rank\n  left: {}\n right: {}", operand,
          operand_rank, rank)));
    }
  }
  for (size_t d = 0; d < rank; ++d) {
    // Along `axis` the output is bounded by the indices only, since the data position there is
    // checked per element. Data of 3 x 4 on axis 0 can therefore fill an output of 10 x 4 from
    // indices of 10 x 4.
    if (sizes[d] > index.shape()[d] || (d != axis && sizes[d] > source.shape()[d])) {
      return index_out_of_bounds(index.shape()[d], sizes[d]);
    }
  }
  // The output lies within the indices, so its sizes are checked before its array is made.
  base::NdArray<T> result = VL_TRY(base::NdArray<T>::for_overwrite(sizes));
  // A non-empty result makes `row_length` non-zero, so the divisions below are defined. The rank
  // is at least 1 because `axis` is below it, so `rank - 1` cannot wrap.
  if (result.size() != 0) {
    const size_t last = rank - 1;
    const size_t row_length = sizes[last];
    const size_t rows = result.size() / row_length;
    const std::span<const ptrdiff_t> data_strides = source.strides();
    const std::span<const ptrdiff_t> index_strides = index.strides();
    const ptrdiff_t along = data_strides[axis];
    const auto* data_bytes = source.base_bytes();
    const auto* index_bytes = index.base_bytes();
    T* target = result.elements().data();
    std::atomic<bool> out_of_bounds = false;
    // Converts the grain from elements to rows: rows of 1024 give 32 rows per task. Rows longer
    // than `kGrain` would give 0, hence the lower bound of 1.
    const size_t grain = std::max<size_t>(1, kGrain / row_length);
    const auto run = [&](size_t first, size_t end) {
      // The flag lets the other tasks give up at their next row. Relaxed order is enough because
      // no other data is read on the strength of it.
      for (size_t row = first; row < end && !out_of_bounds.load(std::memory_order_relaxed); ++row) {
        ptrdiff_t data_at = source.layout().offset;
        ptrdiff_t index_at = index.layout().offset;
        size_t rest = row;
        // Splits the row number into coordinates, last outer dimension first. With sizes [2, 3,
        // 4], row 4 gives 4 % 3 = 1 and then 1 % 2 = 1, which is row (1, 1).
        for (size_t d = last; d-- > 0;) {
          const auto coordinate = static_cast<ptrdiff_t>(rest % sizes[d]);
          rest /= sizes[d];
          index_at += coordinate * index_strides[d];
          // The data offset leaves out `axis`, whose share is added per element once the index is
          // known; the index offset includes every outer dimension.
          if (d != axis) data_at += coordinate * data_strides[d];
        }
        T* out = target + row * row_length;
        for (size_t c = 0; c < row_length; ++c) {
          const auto position = static_cast<ptrdiff_t>(c);
          // Strides count elements, so they are scaled to bytes here. The signed cast of `sizeof`
          // keeps a negative offset negative.
          const auto i = static_cast<int64_t>(
              zip::load<I>(index_bytes + (index_at + position * index_strides[last]) * ptrdiff_t{sizeof(I)}));
          // For a size of 4, indices -4 to 3 are accepted, and -1 means position 3. An axis of
          // size 0 rejects every index.
          if (i < -size || i >= size) {
            out_of_bounds.store(true, std::memory_order_relaxed);
            return;
          }
          const ptrdiff_t j = i < 0 ? i + size : i;
          // When `axis` is the last dimension, `j` already stands for the column, and adding the
          // column's own stride would count it twice.
          const ptrdiff_t element = data_at + j * along + (axis == last ? 0 : position * data_strides[last]);
          out[c] = zip::load<T>(data_bytes + element * ptrdiff_t{sizeof(T)});
        }
      }
    };
    if (rows <= grain) {
      run(0, rows);
    } else {
      vod_izodo::parallel_chunks(0, rows, grain, run);
    }
    // Tested before `output` is touched, so the partly filled array is dropped.
    if (out_of_bounds) return base::unexpected(base::Report("GatherElements index is out of bounds"));
  }
  TensorLike gathered = output.clone_without_buffer();
  // Dense storage matches the row-major result, so the array is handed over without another copy.
  if (stored_densely(output.shape)) {
    VL_TRY(gathered.set_owned_array(std::move(result)));
  } else {
    // An output stored with gaps (an aligned tail, strides, an offset) receives the values at
    // its own positions, its padding zero.
    npu_ir_common::IrBuffer laid = VL_TRY(write_through<T>(output.clone_without_buffer(), result.view()));
    VL_TRY(gathered.set_buffer(std::move(laid)));
  }
  // The only write to `output`, after every step that can fail; on an error the caller's record is
  // unchanged.
  output = std::move(gathered);
  return {};
}

template <class T>
base::Result<void, base::Report> gather_elements_with_index(const TensorLike& data, TensorLike& output,
                                                            const TensorLike& indices, uint64_t axis, BitWidth index) {
  // The caller admits only 32-bit and 64-bit indices, so anything else here is 64-bit.
  if (index == BitWidth::ThirtyTwoBits) return gather_elements_typed<T, int32_t>(data, output, indices, axis);
  return gather_elements_typed<T, int64_t>(data, output, indices, axis);
}

}  // namespace

// `output` supplies the shape and element type on entry and receives the gathered record on
// success.
base::Result<void, base::Report> gather_elements(const TensorLike& data, TensorLike& output, const TensorLike& indices,
                                                 uint64_t axis) {
  const BitWidth data_width = VL_TRY(width_of(data.element_type));
  const BitWidth index_width = VL_TRY(width_of(indices.element_type));
  const bool served = (data_width == BitWidth::SixteenBits || data_width == BitWidth::ThirtyTwoBits ||
                       data_width == BitWidth::SixtyFourBits) &&
                      (index_width == BitWidth::ThirtyTwoBits || index_width == BitWidth::SixtyFourBits);
  if (!served) {
    // The widths come from the model's element types: refused, not a stop.
    return base::unexpected(base::Report(
        fmt::format("not implemented: GatherElements: input/output precision {}, indices precision {}",
                    base::reflect::enumerator_name(data_width), base::reflect::enumerator_name(index_width))));
  }
  // The float kinds come first among the element kinds.
  const bool float_data = data.element_type.kind() <= ElementKind::Bool;
  switch (data_width) {
    case BitWidth::SixteenBits:
      return float_data ? gather_elements_with_index<npu_ir_common::bf16>(data, output, indices, axis, index_width)
                        : gather_elements_with_index<int16_t>(data, output, indices, axis, index_width);
    case BitWidth::ThirtyTwoBits:
      return float_data ? gather_elements_with_index<float>(data, output, indices, axis, index_width)
                        : gather_elements_with_index<int32_t>(data, output, indices, axis, index_width);
    // Reached for 64-bit data only, as `served` has refused the remaining widths.
    default:
      return float_data ? gather_elements_with_index<double>(data, output, indices, axis, index_width)
                        : gather_elements_with_index<int64_t>(data, output, indices, axis, index_width);
  }
}

}  // namespace npu_executor_common
