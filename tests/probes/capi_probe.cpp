// Fills an error list with one large entry, then lowers the address space
// limit so that no second buffer of that size can be had, and hands the
// list out: prints "null" when a null pointer came back, "copy" otherwise.
// Prints "skipped" when built with AddressSanitizer, whose shadow memory
// does not live under such a limit.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AddressSpaceLimit.h"
#include <zaminfo/common/APILogging.h>
#include <zaminfo/common/CAPIErrors.h>

namespace {
const zam::info::APILogging cat{"Probe"};
}  // namespace

int main() {
#ifdef PROBE_ASAN
  std::puts("skipped");
  return 0;
#else
  const size_t size = 256u << 20;
  zam::info::CAPIErrors errors(cat);
  {
    const std::string message(size, 'm');
    errors.setCAPIError("s", message.c_str());
  }
  if (!limitAddressSpace(64u << 20)) return 2;
  char* copy = errors.getCAPIErrors();
  std::puts(copy == nullptr ? "null" : "copy");
  std::free(copy);
  return 0;
#endif
}
