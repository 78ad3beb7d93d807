// A hint to the processor that this thread spins on a value another thread writes (on other
// processors, a turn for the other threads).
#pragma once

namespace base {

void spin_pause() noexcept;

}  // namespace base
