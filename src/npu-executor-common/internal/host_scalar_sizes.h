// Bytes of one element of each element kind in host arrays, at compile time.
#pragma once

#include <boost/mp11/list.hpp>

#include <array>
#include <cstddef>

#include "npu-ir-common/element/element_host_type.h"
#include "npu-ir-common/element/element_kind.h"

namespace npu_executor_common {

namespace host_scalar_detail {

template <class... T>
constexpr std::array<size_t, sizeof...(T)> sizes_of(boost::mp11::mp_list<T...>) {
  return {sizeof(T)...};
}

}  // namespace host_scalar_detail

inline constexpr std::array<size_t, npu_ir_common::kElementKindCount> kHostScalarSizes =
    host_scalar_detail::sizes_of(npu_ir_common::ElementHostScalars{});

}  // namespace npu_executor_common
