// Sends one command to a servlet: transport_exchange URL COMMAND [NAME VALUE]...
// Prints the answer on standard output and exits 0, or prints
// "TELOException: " and the message and exits 1.
//
// With PROBE_ADDRESS_SPACE_MB set, the process's address space is first
// limited to that many MiB more than it uses, so that an endless answer runs
// out of memory; it prints "skipped" under AddressSanitizer, whose shadow
// memory does not live under such a limit.
#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/TELOException.h"
#include "transport/ServletConnection.h"

#if defined(__SANITIZE_ADDRESS__)
#define PROBE_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PROBE_ASAN 1
#endif
#endif

namespace {

// Returns false when the limit cannot be set (or must not be, under ASan).
bool limitAddressSpace(const char* megabytes) {
#ifdef PROBE_ASAN
  (void)megabytes;
  return false;
#else
  FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return false;
  long pages = -1;
  const bool read = std::fscanf(statm, "%ld", &pages) == 1;
  std::fclose(statm);
  if (!read || pages < 0) return false;
  rlimit limit;
  limit.rlim_cur = limit.rlim_max =
      static_cast<rlim_t>(pages) * 4096 + static_cast<rlim_t>(std::atol(megabytes)) * (1u << 20);
  return setrlimit(RLIMIT_AS, &limit) == 0;
#endif
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL COMMAND [NAME VALUE]...\n", argv[0]);
    return 2;
  }
  if (const char* megabytes = std::getenv("PROBE_ADDRESS_SPACE_MB")) {
    if (!limitAddressSpace(megabytes)) {
      std::puts("skipped");
      return 0;
    }
  }
  try {
    zam::info::ServletConnection connection(argv[1]);
    for (int i = 3; i + 1 < argc; i += 2) connection.addParameter(argv[i], std::string(argv[i + 1]));
    std::string response;
    connection.connect(argv[2], response);
    std::fputs(response.c_str(), stdout);
    return 0;
  } catch (const zam::info::TELOException& e) {
    std::printf("TELOException: %s", e.what());
    return 1;
  }
}
