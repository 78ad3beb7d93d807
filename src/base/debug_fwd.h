// The names a type's header needs to declare its rendering hook
//   bool debug_fmt(base::DebugWriter& writer, const T& value);
// without the renderer itself (base/debug.h), which the hook's definition includes.
#pragma once

namespace base {

struct DebugSpec;
class DebugWriter;

}  // namespace base
