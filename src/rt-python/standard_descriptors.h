// Descriptors 0 to 2 of a process that started with some of them closed. The runtime writes
// its text log, reports and warnings at descriptors 1 and 2 whatever they are; a closed one is
// taken by the next file, pipe or event descriptor the process opens (a profile being written,
// a device file, the pipe to a compiler), and every later line would land in it.
#pragma once

namespace rt_python {

// Opens /dev/null, inheritable, onto each of descriptors 0, 1 and 2 that is closed, so that
// none of them can be handed out later. An open one is left as it is. Called first when the
// extension module is made, before the module opens anything.
void hold_closed_standard_descriptors();

}  // namespace rt_python
