// The n-dimensional types by name, for headers that only declare functions taking or giving
// them (nd_shape.h, nd_view.h and nd_array.h define them).
#pragma once

namespace base {

class SizeList;
struct NdLayout;

template <class T, bool Mutable>
class BasicNdView;
template <class T>
using NdView = BasicNdView<T, false>;
template <class T>
using NdViewMut = BasicNdView<T, true>;

template <class T>
class NdArray;

}  // namespace base
