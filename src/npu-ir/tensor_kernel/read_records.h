// How a tensor kernel reads one input: the tensor descriptor, what is subtracted from the
// values read, and the axis-wise steps applied to the input's axes (paddings, sliding windows,
// strides, added tile axes).
//
// Every record exists with integer sizes (Padding, Read, ..) and with symbolic ones
// (SymPadding, SymRead, ..): one template over the size type, `uint64_t` or `SymExpr`, whose
// symbolic form holds a DynamicTaggedShape where the integer one holds a TaggedShape. Both
// forms have the same stored keys. The steps print like instructions: "pad h, (2, 3), Zero",
// "slide w, 3", "stride w, 2", "tile c, 4", the symbolic forms with the prefix "sym_".
#pragma once

#include <fmt/format.h>

#include <array>
#include <concepts>
#include <cstdint>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/debug.h"
#include "base/reflect.h"
#include "npu-ir-aten/primitive_op.h"
#include "npu-ir-common/axis/axis_tag.h"
#include "npu-ir-common/axis/tagged_axis.h"
#include "npu-ir-common/element/element_type.h"
#include "npu-ir-common/shape/tagged_shape.h"
#include "npu-ir-common/sym/sym_expr.h"

namespace npu_ir::tensor_kernel {

// The two size types of kernel records.
template <class Size>
concept KernelSize = std::same_as<Size, uint64_t> || std::same_as<Size, npu_ir_common::SymExpr>;

template <KernelSize Size>
inline constexpr bool kSymbolic = std::same_as<Size, npu_ir_common::SymExpr>;

// The record name of the form: `plain` or `symbolic`.
template <KernelSize Size>
constexpr std::string_view sized_name(std::string_view plain, std::string_view symbolic) {
  return kSymbolic<Size> ? symbolic : plain;
}

template <KernelSize Size>
using KernelShape = std::conditional_t<kSymbolic<Size>, npu_ir_common::DynamicTaggedShape, npu_ir_common::TaggedShape>;
template <KernelSize Size>
using KernelAxis = std::conditional_t<kSymbolic<Size>, npu_ir_common::DynamicTaggedAxis, npu_ir_common::TaggedAxis>;

// A tensor by its shape and element type; printed "shape: [h=4], element_type: f32".
template <KernelSize Size>
struct BasicTensorDescriptor {
  KernelShape<Size> shape;
  npu_ir_common::ElementType element_type;
  friend bool operator==(const BasicTensorDescriptor&, const BasicTensorDescriptor&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicTensorDescriptor& descriptor) {
    return fmt::format_to(out, "shape: {}, element_type: {}", descriptor.shape, descriptor.element_type);
  }
  VL_RECORD_IN_CLASS(BasicTensorDescriptor, (sized_name<Size>("TensorDescriptor", "SymTensorDescriptor")), shape,
                     element_type)
};

// What is subtracted from the values a kernel reads: nothing, one value, two values along an
// axis, or the tensor the next read yields. Printed "sub: None", "sub: Single(3)",
// "sub: Double{values=[1,2],axis=0}", "sub: Tensor".
namespace subtraction {
struct None {
  friend bool operator==(const None&, const None&) = default;
};
VL_RECORD(None, "None")
struct Single {
  int32_t value = 0;
  friend bool operator==(const Single&, const Single&) = default;
};
VL_TUPLE_RECORD(Single, "Single", value)
struct Double {
  std::array<int32_t, 2> values{};
  uint64_t axis = 0;
  friend bool operator==(const Double&, const Double&) = default;
};
VL_RECORD(Double, "Double", values, axis)
struct Tensor {
  friend bool operator==(const Tensor&, const Tensor&) = default;
};
VL_RECORD(Tensor, "Tensor")
}  // namespace subtraction

struct Subtraction : std::variant<subtraction::None, subtraction::Single, subtraction::Double, subtraction::Tensor> {
  using variant::variant;
  bool is_none() const { return std::holds_alternative<subtraction::None>(*this); }
  friend fmt::appender format_display(fmt::appender out, const Subtraction& subtraction);
};

// Elements added before and after an axis.
template <KernelSize Size>
struct BasicPadding {
  npu_ir_common::AxisTag axis;
  Size left{};
  Size right{};
  npu_ir_aten::PadFill value;
  friend bool operator==(const BasicPadding&, const BasicPadding&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicPadding& padding) {
    return fmt::format_to(out, "{}pad {}, ({}, {}), {}", kSymbolic<Size> ? "sym_" : "", padding.axis, padding.left,
                          padding.right, padding.value);
  }
  VL_RECORD_IN_CLASS(BasicPadding, (sized_name<Size>("Padding", "SymPadding")), axis, left, right, value)
};

// A sliding window over an axis: the axis becomes its window positions ("/f") and the
// positions inside one window ("/w").
template <KernelSize Size>
struct BasicSlide {
  npu_ir_common::AxisTag axis;
  Size window{};
  friend bool operator==(const BasicSlide&, const BasicSlide&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicSlide& slide) {
    return fmt::format_to(out, "{}slide {}, {}", kSymbolic<Size> ? "sym_" : "", slide.axis, slide.window);
  }
  VL_RECORD_IN_CLASS(BasicSlide, (sized_name<Size>("Slide", "SymSlide")), axis, window)
};

// Every `step`-th element of an axis.
template <KernelSize Size>
struct BasicStride {
  npu_ir_common::AxisTag axis;
  Size step{};
  friend bool operator==(const BasicStride&, const BasicStride&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicStride& stride) {
    return fmt::format_to(out, "{}stride {}, {}", kSymbolic<Size> ? "sym_" : "", stride.axis, stride.step);
  }
  VL_RECORD_IN_CLASS(BasicStride, (sized_name<Size>("Stride", "SymStride")), axis, step)
};

// An axis appended to what is read.
template <KernelSize Size>
struct BasicTile {
  npu_ir_common::AxisTag axis;
  Size size{};
  friend bool operator==(const BasicTile&, const BasicTile&) = default;
  friend fmt::appender format_display(fmt::appender out, const BasicTile& tile) {
    return fmt::format_to(out, "{}tile {}, {}", kSymbolic<Size> ? "sym_" : "", tile.axis, tile.size);
  }
  VL_RECORD_IN_CLASS(BasicTile, (sized_name<Size>("Tile", "SymTile")), axis, size)
};

// One input of a tensor kernel; its steps act in the order paddings, slides, strides, tiles
// (read_derivations.h).
template <KernelSize Size>
struct BasicRead {
  BasicTensorDescriptor<Size> input;
  Subtraction subtraction;
  std::vector<BasicPadding<Size>> paddings;
  std::vector<BasicSlide<Size>> slides;
  std::vector<BasicStride<Size>> strides;
  std::vector<BasicTile<Size>> tiles;
  friend bool operator==(const BasicRead&, const BasicRead&) = default;
  VL_RECORD_IN_CLASS(BasicRead, (sized_name<Size>("Read", "SymRead")), input, subtraction, paddings, slides, strides,
                     tiles)
};

// The integer form `Name` and the symbolic form `SymName` of the template `BasicName`.
#define NPU_IR_KERNEL_FORMS(Name)     \
  using Name = Basic##Name<uint64_t>; \
  using Sym##Name = Basic##Name<npu_ir_common::SymExpr>;

NPU_IR_KERNEL_FORMS(TensorDescriptor)
NPU_IR_KERNEL_FORMS(Padding)
NPU_IR_KERNEL_FORMS(Slide)
NPU_IR_KERNEL_FORMS(Stride)
NPU_IR_KERNEL_FORMS(Tile)
NPU_IR_KERNEL_FORMS(Read)

}  // namespace npu_ir::tensor_kernel
