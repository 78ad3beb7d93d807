// The forks of this process: state that threads keep (a thread's queue, a count of the threads
// inside something) is the parent's alone once the process has forked, since the child has only
// the forking thread. An owner takes the count when it starts and compares it later.
#pragma once

#include <cstdint>

namespace base {

// One more in a child than in its parent at the fork; counted from the first call on, which
// comes before any owner's start.
std::uint64_t forks_so_far();

}  // namespace base
