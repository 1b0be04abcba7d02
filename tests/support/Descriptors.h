// Counting this process's open descriptors, to show that an operation leaks
// none.
#pragma once

namespace testsupport {

// The number of descriptors open in this process, as /proc/self/fd lists them
// (the one used to read the list included, the same on every call); -1 when
// the list cannot be read. Only a difference of two counts means anything.
int openDescriptors();

}  // namespace testsupport
