// The owned element vectors that typed routines hand back and buffers take over
// (IrBuffer::from_vec): contiguous, left unset where the producer writes every element
// (boost::container::default_init), large ones on huge pages; `bool` elements are bytes.
#pragma once

#include <boost/container/vector.hpp>

#include "base/huge_page_allocator.h"

namespace npu_ir_common {

template <class T>
using HostVec = boost::container::vector<T, base::HugePageAllocator<T>>;

}  // namespace npu_ir_common
