// Fills an error list with one large entry, then lowers the address space
// limit so that no second buffer of that size can be had, and hands the
// list out: prints "null" when a null pointer came back, "copy" otherwise.
// Prints "skipped" when built with AddressSanitizer, whose shadow memory
// does not live under such a limit.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/APILogging.h"
#include "common/CAPIErrors.h"

#if defined(__SANITIZE_ADDRESS__)
#define PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_ASAN 1
#endif
#endif

#ifndef PROBE_ASAN
namespace {
const zam::info::APILogging cat{"Probe"};

long addressSpaceInUse() {
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return -1;
  long pages = -1;
  if (std::fscanf(statm, "%ld", &pages) != 1) pages = -1;
  std::fclose(statm);
  return pages < 0 ? -1 : pages * 4096;
}
}  // namespace
#endif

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
  const long inUse = addressSpaceInUse();
  if (inUse < 0) return 2;
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(inUse) + (64u << 20);
  if (setrlimit(RLIMIT_AS, &limit) != 0) return 2;
  char* copy = errors.getCAPIErrors();
  std::puts(copy == nullptr ? "null" : "copy");
  std::free(copy);
  return 0;
#endif
}
