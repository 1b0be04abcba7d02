// Lets a probe run out of memory on purpose: limits the process's address
// space to what it uses now plus extraBytes. Returns false when the limit
// cannot be set, and always under AddressSanitizer, whose shadow memory does
// not live under such a limit.
#pragma once

#include <sys/resource.h>

#include <cstddef>
#include <cstdio>

#if defined(__SANITIZE_ADDRESS__)
#define PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_ASAN 1
#endif
#endif

inline bool limitAddressSpace(size_t extraBytes) {
#ifdef PROBE_ASAN
  (void)extraBytes;
  return false;
#else
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  long pages = -1;
  const bool read = std::fscanf(statm, "%ld", &pages) == 1;
  std::fclose(statm);
  if (!read || pages < 0) return false;
  rlimit limit;
  limit.rlim_cur = limit.rlim_max = static_cast<rlim_t>(pages) * 4096 + extraBytes;
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}
