// The dot-product engine over many layouts against a reference that walks the contraction
// index by index: the output positions, the head positions in list order, the tail blocks, the
// MAC rows broadcast over the input, and the accumulators moved by the accumulator order.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "kernel_tensors.h"
#include "npu-config/scoped_config_override.h"
#include "npu-executor-common/tu_stages/dot_product_engine.h"
#include "npu-ir-common/buffer/ir_buffer.h"
#include "npu-ir-common/element/scalar_float8.h"
#include "npu-ir-common/element/scalar_half.h"
#include "npu-ir-common/shape/placement/buffer_strided_shape.h"
#include "npu-ir-common/tensor/tensor_like.h"
#include "npu-ir/tu_commands/dot_product_shapes.h"
#include "npu-ir/tu_commands/operation_unit.h"
#include "npu-mac-tree/mac_tree.h"
#include "tu_stage_support.h"

namespace npu_executor_common {
namespace {

using npu_ir::DotProductEngine;
using npu_ir_common::BufferShape;
using npu_ir_common::ElementKind;
using npu_ir_common::ElementType;
using npu_ir_common::IrBuffer;
using npu_ir_common::TaggedShape;
using npu_ir_common::TensorLike;
using testing::label_tag;

// One enum serves the head and the tail. None leaves the engine's default contraction mode in
// place, and describe prints the enumerators as 0, 1 and 2.
enum class Mode { None, Add, Max };

// One case of the sweep. layouts() fills it by position, so the order of the fields is part of its
// contract; a field added in the middle would shift the values of the rows there.
struct Layout {
  std::vector<uint64_t> in_slice;
  std::vector<uint64_t> tail;
  // Empty means no MAC rows: the product of no sizes is 1, and fewer than two rows count as none
  // in Walk and laid_out.
  std::vector<uint64_t> mac_rows;
  Mode head_mode = Mode::None;
  // Indices into in_slice, in the order the contraction visits them: the first listed is the
  // slowest. {0, 2} and {2, 0} contract the same axes but add floats in a different order.
  std::vector<uint64_t> head_axes;
  Mode tail_mode = Mode::None;
  // How many of the innermost tail axes are contracted; ignored while tail_mode is None.
  uint64_t tail_axes = 0;
  npu_ir::AccMajorMode order = npu_ir::AccMajorMode::RowMajor;
};

std::string describe(const Layout& l) {
  return fmt::format("in-slice [{}], tail [{}], rows [{}], head {} [{}], tail {} {}, {}", fmt::join(l.in_slice, ", "),
                     fmt::join(l.tail, ", "), fmt::join(l.mac_rows, ", "), static_cast<int>(l.head_mode),
                     fmt::join(l.head_axes, ", "), static_cast<int>(l.tail_mode), l.tail_axes,
                     l.order == npu_ir::AccMajorMode::ColMajor ? "ColMajor" : "RowMajor");
}

// Labels the axes with consecutive letters from `first`. The in-slice axes start at 'a', the MAC
// rows at 'm' and the tail at 'p', so more than three MAC-row axes or twelve in-slice axes would
// reuse a letter of another group.
TaggedShape tagged(const std::vector<uint64_t>& sizes, char first) {
  TaggedShape shape;
  for (size_t i = 0; i < sizes.size(); ++i) {
    shape.inner.push_back({label_tag(std::string(1, static_cast<char>(first + i)).c_str()), sizes[i]});
  }
  return shape;
}

// Gives 1 for an empty list, which lets absent MAC rows or a fully contracted tail count as a
// single position.
uint64_t product(const std::vector<uint64_t>& sizes) {
  uint64_t p = 1;
  for (const uint64_t s : sizes) p *= s;
  return p;
}

// Builds the command from a layout and the two element types. The filter's shape is not set here:
// the register-file helpers derive it from the finished engine through filter_shape, so these
// fields have to be in place before they are called.
DotProductEngine engine_for(const Layout& l, ElementType input, ElementType filter) {
  DotProductEngine engine;
  engine.input_shape = BufferShape{{}, {}, {}, tagged(l.in_slice, 'a'), tagged(l.tail, 'p'), product(l.tail)};
  engine.input_element_type = std::move(input);
  engine.filter_element_type = std::move(filter);
  for (size_t i = 0; i < l.mac_rows.size(); ++i) {
    engine.mac_rows_axes.push_back({label_tag(std::string(1, char('m' + i)).c_str()), l.mac_rows[i]});
  }
  namespace head = npu_ir::head_contraction_mode;
  namespace tail = npu_ir::tail_contraction_mode;
  if (l.head_mode == Mode::Add) engine.head_contraction_mode = head::ContractionByAdd{l.head_axes};
  if (l.head_mode == Mode::Max) engine.head_contraction_mode = head::ContractionByMax{l.head_axes};
  if (l.tail_mode == Mode::Add) engine.tail_contraction_mode = tail::ContractionByAdd{l.tail_axes};
  if (l.tail_mode == Mode::Max) engine.tail_contraction_mode = tail::ContractionByMax{l.tail_axes};
  engine.acc_major_mode = l.order;
  return engine;
}

// The index arithmetic of the contraction: the filter's axes (the input's with the MAC-row axes
// after the in-slice ones when there are two rows or more), the output positions, the head
// positions and the tail blocks, and where each lies in both operands.
struct Walk {
  std::vector<uint64_t> dims;  // the filter's axes
  std::vector<bool> mac;       // which of them are MAC-row axes
  // Positions in dims. Each axis lies in exactly one of the three lists: kept is ascending, head
  // follows the layout's list order, and tail is the trailing block.
  std::vector<size_t> kept, head, tail;
  uint64_t lanes = 1;  // accumulators per output position (the float kernels)

  explicit Walk(const Layout& l, bool float_kernel) {
    // MAC-row axes with a single row in total are left out of dims, so they take no place in the
    // filter's offsets.
    const bool rows = product(l.mac_rows) >= 2;
    const auto add = [&](const std::vector<uint64_t>& sizes, bool is_mac) {
      dims.insert(dims.end(), sizes.begin(), sizes.end());
      mac.insert(mac.end(), sizes.size(), is_mac);
    };
    add(l.in_slice, false);
    if (rows) add(l.mac_rows, true);
    add(l.tail, false);
    const uint64_t contracted = l.tail_mode == Mode::None ? 0 : l.tail_axes;
    // The float kernels take every tail axis as the block; the integer kernel the contracted ones.
    const size_t first_tail = dims.size() - (float_kernel ? l.tail.size() : contracted);
    if (l.head_mode != Mode::None) head.assign(l.head_axes.begin(), l.head_axes.end());
    // For in-slice {2}, rows {2, 2}, tail {4, 8}, head axis 0 and one contracted tail axis, dims
    // is {2, 2, 2, 4, 8}. The integer walk keeps axes 1, 2 and 3 and contracts 4; the float walk
    // keeps 1 and 2 and takes 3 and 4 as its block.
    for (size_t a = 0; a < first_tail; ++a) {
      if (std::find(head.begin(), head.end(), a) == head.end()) kept.push_back(a);
    }
    for (size_t a = first_tail; a < dims.size(); ++a) tail.push_back(a);
    // The tail axes that are not contracted become lanes: tail {4, 8} with one contracted axis
    // gives 4 lanes of 8 values each. Without a tail contraction each tail element is its own
    // lane.
    if (float_kernel) lanes = product(std::vector<uint64_t>(l.tail.begin(), l.tail.end() - contracted));
  }

  // Every index of `axes` in row-major order (the first slowest), as full indices over dims.
  std::vector<std::vector<uint64_t>> indices(const std::vector<size_t>& axes) const {
    // No axes give one empty index, not none, so a walk without head or contracted axes still runs
    // its body once. Sizes have to be at least 1, because an index is stored before its bound is
    // tested.
    std::vector<std::vector<uint64_t>> out;
    std::vector<uint64_t> index(axes.size(), 0);
    while (true) {
      out.push_back(index);
      // Steps like an odometer from the last axis: with sizes 2 and 3, {0, 2} rolls the last digit
      // to 0 and carries to {1, 0}. The walk ends when the first axis rolls over and `a` reaches
      // 0.
      size_t a = axes.size();
      while (a > 0 && ++index[a - 1] == dims[axes[a - 1]]) index[--a] = 0;
      if (a == 0) return out;
    }
  }
  // Row-major offset over the filter's axes: index {1, 2} in sizes {2, 3} is 1 * 3 + 2 = 5.
  size_t filter_at(const std::vector<uint64_t>& full) const {
    size_t offset = 0;
    for (size_t a = 0; a < dims.size(); ++a) offset = offset * dims[a] + full[a];
    return offset;
  }
  // Skips the MAC-row axes, so indices that differ just in their row read the same input element.
  // This is the broadcast of the input over the rows.
  size_t input_at(const std::vector<uint64_t>& full) const {
    size_t offset = 0;
    for (size_t a = 0; a < dims.size(); ++a) {
      if (!mac[a]) offset = offset * dims[a] + full[a];
    }
    return offset;
  }
};

// The accumulators, output positions (ascending kept axes) then lanes, laid out as the engine's
// output: with ColMajor and two rows or more the MAC-row axes move behind the output tail.
template <class V>
std::vector<V> laid_out(const Layout& l, const std::vector<V>& values) {
  if (l.order != npu_ir::AccMajorMode::ColMajor || product(l.mac_rows) < 2) return values;
  std::vector<uint64_t> in_slice = l.in_slice;
  std::vector<uint64_t> heads = l.head_mode == Mode::None ? std::vector<uint64_t>{} : l.head_axes;
  // Descending order, so that erasing one axis does not shift the indices still to be erased: for
  // {0, 2} axis 2 goes first, then axis 0.
  std::sort(heads.rbegin(), heads.rend());
  for (const uint64_t h : heads) in_slice.erase(in_slice.begin() + static_cast<ptrdiff_t>(h));
  const uint64_t contracted = l.tail_mode == Mode::None ? 0 : l.tail_axes;
  const uint64_t outer = product(in_slice);
  const uint64_t rows = product(l.mac_rows);
  const uint64_t tail = product(std::vector<uint64_t>(l.tail.begin(), l.tail.end() - contracted));
  std::vector<V> out(values.size());
  for (uint64_t o = 0; o < outer; ++o) {
    for (uint64_t r = 0; r < rows; ++r) {
      // The values come in as (outer, row, tail) and leave as (outer, tail, row). With 6 rows and
      // 2 tail positions, the value of outer 0, row 1, tail 0 moves from index 2 to index 1.
      for (uint64_t t = 0; t < tail; ++t) out[(o * tail + t) * rows + r] = values[(o * rows + r) * tail + t];
    }
  }
  return out;
}

// As soon as either mode contracts an axis by maximum, every contracted axis is.
bool by_maximum(const Layout& l) {
  // A maximum over no axes does not count: head Max with an empty list beside tail Add is a plain
  // sum, while head Max over axis 1 turns the tail's Add into a maximum too.
  return (l.head_mode == Mode::Max && !l.head_axes.empty()) || (l.tail_mode == Mode::Max && l.tail_axes != 0);
}

// Keeps the low 32 bits by going through unsigned types, which avoids signed overflow: 2147483648
// becomes -2147483648.
int32_t wrapping(int64_t v) { return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v))); }

// Computes one accumulator per kept index, folding over the contracted tail and head axes. Zero
// points are subtracted from both operands before they are combined.
std::vector<int32_t> int_reference(const Layout& l, const ElementType& in_type, const ElementType& f_type,
                                   const std::vector<int>& x, const std::vector<int>& w) {
  const Walk walk(l, false);
  const bool by_max = by_maximum(l);
  const ElementKind kind = in_type.kind();
  // The start of a maximum depends on the input's kind, and it also shows in the result. With a
  // RawInt9 input it is 0, so contracted values of -5 and 3 give 3, but -5 alone gives 0.
  const int32_t init = !by_max                                                        ? 0
                       : kind == ElementKind::RawInt8 || kind == ElementKind::Int8    ? -256
                       : kind == ElementKind::RawInt5 || kind == ElementKind::RawInt9 ? 0
                                                                                      : -16;
  const int32_t zx = in_type.zero_point();
  const int32_t zw = f_type.zero_point();
  // Tail before head here, unlike the float reference. The order does not matter for integers,
  // since neither a wrapping sum nor a maximum depends on it.
  std::vector<size_t> contracted = walk.tail;
  contracted.insert(contracted.end(), walk.head.begin(), walk.head.end());
  std::vector<int32_t> out;
  for (const auto& k : walk.indices(walk.kept)) {
    int32_t acc = init;
    for (const auto& c : walk.indices(contracted)) {
      std::vector<uint64_t> full(walk.dims.size(), 0);
      for (size_t i = 0; i < walk.kept.size(); ++i) full[walk.kept[i]] = k[i];
      for (size_t i = 0; i < contracted.size(); ++i) full[contracted[i]] = c[i];
      const int64_t a = int64_t{x[walk.input_at(full)]} - zx;
      const int64_t b = int64_t{w[walk.filter_at(full)]} - zw;
      if (by_max) {
        // Under a maximum the filter acts as a mask: its value is never multiplied in. An input of
        // 9 with zero point 5 counts as 4 wherever the filter differs from its own zero point, and
        // as the start value where it equals it.
        acc = std::max(acc, b == 0 ? init : wrapping(a));
      } else {
        // The product and the running sum are each wrapped, as the accumulator is 32 bits wide;
        // the sum is formed in 64 bits first.
        acc = wrapping(int64_t{acc} + wrapping(a * b));
      }
    }
    out.push_back(acc);
  }
  return laid_out(l, out);
}

// Adds as the accumulator does, with two results replaced: a subnormal sum becomes a zero of the
// same sign, and a NaN becomes the one pattern 0x7FC00000. For example, 0x00800001 minus
// 0x00800000 is the subnormal 0x00000001 and comes out as 0.
float add_flush_subnormal(float acc, float value) {
  const float s = acc + value;
  const uint32_t bits = std::bit_cast<uint32_t>(s);
  if ((bits & 0x7F800000U) == 0 && (bits & 0x007FFFFFU) != 0) return std::bit_cast<float>(bits & 0x80000000U);
  if (s != s) return std::bit_cast<float>(0x7FC00000U);
  return s;
}

// Comparisons with a NaN are false, so a NaN falls through both tests to the third. The new
// value's NaN wins over the accumulator's, and its quiet bit is set while the other bits stay.
float max_nan_propagating(float acc, float value) {
  if (acc > value) return acc;
  if (value > acc) return value;
  if (acc != acc || value != value) {
    return std::bit_cast<float>(std::bit_cast<uint32_t>(value != value ? value : acc) | 0x00400000U);
  }
  // Here the two compare equal, so their bits can differ just in the sign of zero. The result is
  // +0 if either side is +0.
  return std::bit_cast<uint32_t>(acc) == 0 && std::bit_cast<uint32_t>(value) == 0x80000000U ? acc : value;
}

// Runs the MAC tree once per head position and folds its lanes into the accumulators in the head's
// list order. That order has to be kept, as rounding makes float addition depend on it.
template <class T>
std::vector<uint32_t> float_reference(const Layout& l, const DotProductEngine& engine, const std::vector<T>& x,
                                      const std::vector<T>& f) {
  const Walk walk(l, true);
  const bool by_max = by_maximum(l);
  // The rounding mode is carried over by its number, which relies on both enums giving the same
  // number to the same mode.
  const npu_mac_tree::MacTreeOptions options{
      static_cast<uint8_t>(by_max ? 1 : 0), engine.fp_ieee_nan_multiplication,
      static_cast<npu_mac_tree::FxpShiftRoundingMode>(static_cast<uint8_t>(engine.fxp_shift_rounding_mode))};
  std::vector<float> out;
  for (const auto& o : walk.indices(walk.kept)) {
    // A sum starts at +0, so a tree result of -0 ends up as +0 even when there is a single head
    // position.
    std::vector<float> acc(walk.lanes, by_max ? std::bit_cast<float>(0xFF7F0000U) : 0.0F);
    for (const auto& h : walk.indices(walk.head)) {
      std::vector<T> xb;
      std::vector<T> fb;
      // Collects the block in row-major order of the tail axes, so consecutive values belong to
      // the same lane.
      for (const auto& t : walk.indices(walk.tail)) {
        std::vector<uint64_t> full(walk.dims.size(), 0);
        for (size_t i = 0; i < walk.kept.size(); ++i) full[walk.kept[i]] = o[i];
        for (size_t i = 0; i < walk.head.size(); ++i) full[walk.head[i]] = h[i];
        for (size_t i = 0; i < walk.tail.size(); ++i) full[walk.tail[i]] = t[i];
        xb.push_back(x[walk.input_at(full)]);
        fb.push_back(f[walk.filter_at(full)]);
      }
      const auto r = npu_mac_tree::mac_tree<T>(xb, fb, walk.lanes, options);
      // ADD_FAILURE instead of an ASSERT, which cannot be used in a function that returns a value.
      // The empty result then fails the caller's comparison as well.
      if (!r) {
        ADD_FAILURE() << fmt::format("{}", r.error());
        return {};
      }
      for (size_t z = 0; z < walk.lanes; ++z) {
        acc[z] = by_max ? max_nan_propagating(acc[z], (*r)[z]) : add_flush_subnormal(acc[z], (*r)[z]);
      }
    }
    out.insert(out.end(), acc.begin(), acc.end());
  }
  // Results are compared as bits: equal NaN patterns match, which they would not as floats, and +0
  // and -0 are told apart.
  std::vector<uint32_t> bits;
  for (const float v : laid_out(l, out)) bits.push_back(std::bit_cast<uint32_t>(v));
  return bits;
}

// Wraps the bytes densely in the shape derived from the engine. They have to lie in the order of
// Walk::filter_at, or the reference reads other weights than the engine.
TensorLike register_file(const DotProductEngine& engine, std::vector<uint8_t> bytes) {
  return TensorLike::with_buffer(npu_ir::filter_shape(engine).value(), engine.filter_element_type,
                                 IrBuffer::from_vec(std::move(bytes)))
      .value();
}

// The register file as the sequencer may leave it: a strided layout whose tail rows lie
// `pad` elements apart beyond their volume, the gaps holding other bytes.
TensorLike padded_register_file(const DotProductEngine& engine, const std::vector<uint8_t>& dense, size_t pad,
                                std::mt19937& random) {
  const BufferShape shape = npu_ir::filter_shape(engine).value();
  // Offsets below are counted in whole bytes per element, so kinds that pack two elements into one
  // byte cannot be laid out by this helper.
  const size_t bytes = engine.filter_element_type.storage_size(1);
  uint64_t tail = 1;
  for (const auto& axis : shape.tail_shape.inner) tail *= axis.size;
  npu_ir_common::BufferStridedShape strided;
  int64_t stride = 1;
  // Goes from the innermost axis outwards and inserts at the front: the stride is the product of
  // the sizes inside, while the axes keep their order.
  for (size_t i = shape.tail_shape.inner.size(); i-- > 0;) {
    strided.tail_shape.axes.insert(strided.tail_shape.axes.begin(),
                                   {shape.tail_shape.inner[i].tag, shape.tail_shape.inner[i].size, stride});
    stride *= static_cast<int64_t>(shape.tail_shape.inner[i].size);
  }
  // Restarts the stride at the padded row instead of continuing from the tail. With in-slice {2,
  // 3}, a tail of 32 and a pad of 4, the in-slice strides are 108 and 36, and the 6 rows take 216
  // elements.
  stride = static_cast<int64_t>(tail + pad);
  uint64_t rows = 1;
  for (size_t i = shape.in_slice_shape.inner.size(); i-- > 0;) {
    strided.in_slice_shape.axes.insert(strided.in_slice_shape.axes.begin(),
                                       {shape.in_slice_shape.inner[i].tag, shape.in_slice_shape.inner[i].size, stride});
    stride *= static_cast<int64_t>(shape.in_slice_shape.inner[i].size);
    rows *= shape.in_slice_shape.inner[i].size;
  }
  strided.tail_shape_alignment = tail;
  std::vector<uint8_t> out(rows * (tail + pad) * bytes);
  // Random bytes everywhere first, then the rows on top. The gaps keep the noise, so a kernel that
  // took them for weights would be likely to miss the reference.
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  for (uint64_t r = 0; r < rows; ++r) {
    std::memcpy(out.data() + r * (tail + pad) * bytes, dense.data() + r * tail * bytes, tail * bytes);
  }
  return TensorLike::with_buffer(std::move(strided), engine.filter_element_type, IrBuffer::from_vec(std::move(out)))
      .value();
}

// The cases shared by the integer and float sweeps, in Layout's field order; rows without a last
// entry stay RowMajor. They include head axes listed in both orders, a maximum without axes, and
// tails split into several axes.
std::vector<Layout> layouts() {
  using enum Mode;
  const auto col = npu_ir::AccMajorMode::ColMajor;
  return {
      {{2, 3}, {32}, {}, None, {}, Add, 1},        {{2, 3}, {32}, {2}, Add, {1}, Add, 1},
      {{3, 2}, {2, 16}, {2}, Add, {0}, Add, 1},    {{3, 2}, {2, 16}, {2, 3}, None, {}, Add, 1, col},
      {{2, 2, 2}, {32}, {2}, Add, {0, 2}, Add, 1}, {{2, 2, 2}, {32}, {2}, Add, {2, 0}, Add, 1},
      {{2, 3}, {4, 8}, {}, Add, {1}, Add, 2},      {{2, 3}, {32}, {2}, Max, {1}, Add, 1},
      {{2, 3}, {32}, {2}, Add, {1}, Max, 1, col},  {{2, 3}, {32}, {2}, Max, {}, Add, 1},
      {{2, 3}, {8}, {3}, Add, {0}, None, 0},       {{2}, {4, 8}, {2, 2}, Add, {0}, Add, 1, col},
      {{4}, {4, 8}, {}, None, {}, Add, 1},         {{2}, {16, 2}, {2}, Add, {0}, Add, 1},
      {{2}, {8, 4}, {2}, None, {}, Max, 1},        {{2}, {32}, {2}, Add, {0}, None, 0},
      {{2, 2}, {2, 16}, {}, Add, {1}, Add, 1},     {{2}, {1, 32}, {2}, Add, {0}, Add, 1},
  };
}

// Every integer family of the engine, the quantized kinds with zero points: a DoubleInt4
// operand holds two values an element (low nibble first), its last axis counting twice.
TEST(DotProductEngineSweep, IntegerPairsMatchTheContractionIndexByIndex) {
  const npu_config::testing::ScopedConfigOverride configured(testing::sliced_config(1, 1));
  // A fixed seed, with plain remainders instead of library distributions, makes the draws
  // repeatable. Both operands and the padding noise come from this one generator, so a new layout
  // or pair changes the values of the cases after it.
  std::mt19937 random(14);
  const auto q4 = [](int zp) { return ElementType::int4_with_zero_point_and_scale(zp, 1.0).value(); };
  const auto q8 = [](int zp) { return ElementType::int8_with_zero_point_and_scale(zp, 1.0).value(); };
  const auto d4 = [](int zp) { return ElementType::double_int4_with_zero_point_and_scale(zp, 1.0).value(); };
  // Input type first, filter type second.
  const std::vector<std::pair<ElementType, ElementType>> pairs = {
      {q8(5), ElementKind::RawInt9},
      {ElementKind::RawInt9, q8(-3)},
      {ElementKind::RawInt5, q4(2)},
      {ElementKind::RawInt8, ElementKind::RawInt8},
      {ElementKind::RawInt4, ElementKind::RawInt4},
      {q4(3), q4(-2)},
      {ElementKind::RawInt4, ElementKind::RawInt5},
      {q4(-8), ElementKind::RawInt5},
      {ElementKind::RawInt5, ElementKind::RawInt5},
      {q8(7), q8(-9)},
      {ElementKind::RawInt9, ElementKind::RawInt9},
      {d4(2), d4(-1)},
      {ElementKind::RawInt5, d4(3)},
  };
  // The values a kind can hold, both ends included. For DoubleInt4 this is the range of one of its
  // two values, not of the element.
  const auto range = [](ElementKind k) {
    switch (k) {
      case ElementKind::RawInt9: return std::pair{-256, 255};
      case ElementKind::RawInt5: return std::pair{-16, 15};
      case ElementKind::RawInt4:
      case ElementKind::Int4:
      case ElementKind::DoubleInt4: return std::pair{-8, 7};
      default: return std::pair{-128, 127};
    }
  };
  const auto nibbles = [](ElementKind k) {
    return k == ElementKind::RawInt4 || k == ElementKind::Int4 || k == ElementKind::DoubleInt4;
  };
  // Encodes values as the engine's bytes. RawInt9 takes two, low byte first: -3 is FD FF. The
  // 4-bit kinds pack pairs with the first value in the low nibble: -3 and 5 give 5D.
  const auto stored = [&](ElementKind k, const std::vector<int>& v) {
    std::vector<uint8_t> b;
    if (k == ElementKind::RawInt9) {
      for (const int e : v) {
        b.push_back(static_cast<uint8_t>(e & 0xFF));
        b.push_back(static_cast<uint8_t>((e >> 8) & 0xFF));
      }
    } else if (nibbles(k)) {
      for (size_t i = 0; i < v.size(); i += 2) {
        // An odd count leaves the last high nibble 0.
        const int hi = i + 1 < v.size() ? v[i + 1] : 0;
        b.push_back(static_cast<uint8_t>((v[i] & 0xF) | ((hi & 0xF) << 4)));
      }
    } else {
      for (const int e : v) b.push_back(uint8_t(e));
    }
    return b;
  };
  for (const Layout& declared : layouts()) {
    for (const auto& [in_type, f_type] : pairs) {
      // A DoubleInt4 filter under a RawInt5 input holds the input's innermost axis in halves.
      if (f_type.kind() == ElementKind::DoubleInt4 && in_type.kind() != ElementKind::DoubleInt4 &&
          declared.tail.back() % 2 != 0) {
        continue;
      }
      const DotProductEngine engine = engine_for(declared, in_type, f_type);
      // The reference walks values: a DoubleInt4 input's last axis counts twice.
      Layout l = declared;
      // The engine keeps the declared sizes and just the reference's layout is doubled: a tail of
      // 32 DoubleInt4 elements is walked as 64 values, which are stored in 32 bytes.
      if (in_type.kind() == ElementKind::DoubleInt4) l.tail.back() *= 2;
      const Walk walk(l, false);
      const auto draw = [&](ElementKind k, int zp, size_t n) {
        const auto [lo, hi] = range(k);
        std::vector<int> v(n);
        for (int& e : v) {
          // About a quarter of the values sit on the zero point. This exercises the zero
          // differences, and with them the masked branch of a maximum, which uniform draws would
          // seldom reach for the wide kinds.
          e = random() % 4 == 0 ? std::clamp(zp, lo, hi) : lo + static_cast<int>(random() % (hi - lo + 1));
        }
        return v;
      };
      // The input has no MAC-row axes, so it is drawn smaller than the filter, which has one set
      // of weights per row.
      const std::vector<int> x = draw(in_type.kind(), in_type.zero_point(), product(l.in_slice) * product(l.tail));
      const std::vector<int> w = draw(f_type.kind(), f_type.zero_point(), product(walk.dims));
      // Packed 4-bit register files only densely; a padded DoubleInt4 one is copied densely.
      const bool packed = nibbles(f_type.kind()) && f_type.kind() != ElementKind::DoubleInt4;
      // Both passes use the same operands and expect the same reference, so the padding must not
      // show in the output.
      for (const size_t pad : {0, 4}) {
        if (pad != 0 && packed) continue;
        const TensorLike rf = pad == 0 ? register_file(engine, stored(f_type.kind(), w))
                                       : padded_register_file(engine, stored(f_type.kind(), w), pad, random);
        const auto result = calculate_dot_product_engine(engine, IrBuffer::from_vec(stored(in_type.kind(), x)), rf);
        // ASSERT, because the result is dereferenced next; a refused command therefore ends the
        // whole sweep.
        ASSERT_TRUE(result) << describe(l) << ": " << result.error().message();
        const auto view = result->view<int32_t>().value();
        std::vector<int32_t> values(view.size());
        view.copy_to(values);
        EXPECT_EQ(values, int_reference(l, in_type, f_type, x, w))
            << describe(declared) << fmt::format(", {} x {}, pad {}", in_type, f_type, pad);
      }
    }
  }
}

TEST(DotProductEngineSweep, FloatKernelsMatchTheTreeFoldedPositionByPosition) {
  const npu_config::testing::ScopedConfigOverride configured(testing::sliced_config(1, 1));
  std::mt19937 random(41);
  // A generic lambda has no convenient way to be called with an explicit type, so the empty
  // type_identity argument carries T.
  const auto run = [&]<class T>(std::type_identity<T>, ElementKind kind) {
    for (const Layout& l : layouts()) {
      // One flag switches both the NaN handling and the rounding mode, so two of their
      // combinations are run.
      for (const bool ieee : {false, true}) {
        DotProductEngine engine = engine_for(l, kind, kind);
        engine.fp_ieee_nan_multiplication = ieee;
        engine.fxp_shift_rounding_mode =
            ieee ? npu_ir::FxpShiftRoundingMode::KeepSticky : npu_ir::FxpShiftRoundingMode::AwayFromZero;
        const Walk walk(l, true);
        const auto draw = [&](size_t n) {
          std::vector<T> v(n);
          for (T& c : v) {
            // Seven draws in eight fall in a band of moderate positive values, for bf16 0x3E00 to
            // 0x40FF, or 0.125 to just under 8. The eighth takes arbitrary bits, which lets
            // negative values, infinities, NaNs and subnormals in.
            const uint32_t bits = static_cast<uint32_t>(random());
            if constexpr (sizeof(T) == 2) {
              c = T::from_bits(uint16_t(bits % 8 != 0 ? 0x3E00 + (bits >> 8) % 0x0300 : bits >> 16));
            } else {
              c = T::from_bits(uint8_t(bits % 8 != 0 ? 0x30 + (bits >> 8) % 0x18 : bits >> 16));
            }
          }
          return v;
        };
        const std::vector<T> x = draw(product(l.in_slice) * product(l.tail));
        const std::vector<T> f = draw(product(walk.dims));
        const auto bytes = [](const std::vector<T>& v) {
          std::vector<uint8_t> b(v.size() * sizeof(T));
          std::memcpy(b.data(), v.data(), b.size());
          return b;
        };
        for (const size_t pad : {0, 4}) {
          const TensorLike rf =
              pad == 0 ? register_file(engine, bytes(f)) : padded_register_file(engine, bytes(f), pad, random);
          const auto result = calculate_dot_product_engine(engine, IrBuffer::from_vec(bytes(x)), rf);
          // The ASSERT returns from this lambda alone: the remaining layouts of this kind are
          // dropped, but the next kind still runs.
          ASSERT_TRUE(result) << describe(l) << ": " << result.error().message();
          std::vector<uint32_t> values;
          result->template view<float>().value().for_each(
              [&](float v) { values.push_back(std::bit_cast<uint32_t>(v)); });
          EXPECT_EQ(values, float_reference(l, engine, x, f))
              << describe(l) << fmt::format(", {}, ieee {}, pad {}", ElementType(kind), ieee, pad);
        }
      }
    }
  };
  // The three runs draw from the same generator, so the operands of a kind depend on the runs
  // before it.
  run(std::type_identity<npu_ir_common::bf16>{}, ElementKind::Bfloat16);
  run(std::type_identity<npu_ir_common::f8_e4>{}, ElementKind::Float8e4m3);
  run(std::type_identity<npu_ir_common::f8_e5>{}, ElementKind::Float8e5m2);
}

}  // namespace
}  // namespace npu_executor_common
