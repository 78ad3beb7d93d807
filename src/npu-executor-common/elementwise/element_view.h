// An n-dimensional view of elements of one element type whose host scalar is chosen at run
// time: the bytes, a layout counted in elements of the type's host scalar
// (npu-ir-common/element_host_type.h), and the type. The operand form of the kernels that
// dispatch on element types. The 4-bit kinds are in their decoded form, one value a byte.
// A view borrows its bytes and its element type; both must outlive it.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>

#include "base/nd_shape.h"
#include "base/nd_view.h"
#include "npu-ir-common/element/element_type.h"

namespace npu_executor_common {

// Bytes of one element of `kind` in a host array.
size_t host_scalar_size(npu_ir_common::ElementKind kind);

template <bool Mutable>
class BasicElementView {
 public:
  using Byte = std::conditional_t<Mutable, std::byte, const std::byte>;

  // Fails unless every element the layout reaches lies within `bytes`.
  static base::NdResult<BasicElementView> over_bytes(const npu_ir_common::ElementType& type, std::span<Byte> bytes,
                                                     base::NdLayout layout) {
    if (auto checked = base::check_extent(layout, host_scalar_size(type.kind()), bytes.size()); !checked) {
      return base::unexpected(checked.error());
    }
    return BasicElementView(type, bytes.data(), std::move(layout));
  }

  // A typed view seen through `type`; a host scalar of another size than the type's stops.
  template <class T>
  static BasicElementView of(const npu_ir_common::ElementType& type, base::BasicNdView<T, Mutable> view) {
    check_scalar_size(type, sizeof(T));
    return BasicElementView(type, view.base_bytes(), view.layout());
  }

  // A writable view is also a read-only one.
  operator BasicElementView<false>() const
    requires Mutable
  {
    return BasicElementView<false>(*type_, base_, layout_);
  }

  const npu_ir_common::ElementType& type() const { return *type_; }
  Byte* base_bytes() const { return base_; }
  const base::NdLayout& layout() const { return layout_; }
  std::span<const size_t> shape() const { return layout_.shape; }

 private:
  template <bool M>
  friend class BasicElementView;

  BasicElementView(const npu_ir_common::ElementType& type, Byte* base, base::NdLayout layout)
      : type_(&type), base_(base), layout_(std::move(layout)) {}

  static void check_scalar_size(const npu_ir_common::ElementType& type, size_t size);

  const npu_ir_common::ElementType* type_;
  Byte* base_;
  base::NdLayout layout_;
};

using ElementView = BasicElementView<false>;
using ElementViewMut = BasicElementView<true>;

extern template class BasicElementView<false>;
extern template class BasicElementView<true>;

}  // namespace npu_executor_common
