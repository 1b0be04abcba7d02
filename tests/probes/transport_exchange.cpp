// Sends one command to a servlet: transport_exchange URL COMMAND [--twice]
// [NAME VALUE]... Prints the answer (each answer, with --twice) on standard
// output and exits 0, or prints "TELOException: " and the message and exits 1.
//
// With PROBE_ADDRESS_SPACE_MB set, the process's address space is first
// limited to that many MiB more than it uses, so that an endless answer runs
// out of memory; it prints "skipped" under AddressSanitizer, whose shadow
// memory does not live under such a limit.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "AddressSpaceLimit.h"
#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL COMMAND [NAME VALUE]...\n", argv[0]);
    return 2;
  }
  if (const char* megabytes = std::getenv("PROBE_ADDRESS_SPACE_MB")) {
    if (!limitAddressSpace(static_cast<size_t>(std::atol(megabytes)) << 20)) {
      std::puts("skipped");
      return 0;
    }
  }
  int first = 3;
  int times = 1;
  if (argc > 3 && std::string(argv[3]) == "--twice") {
    times = 2;
    first = 4;
  }
  try {
    for (int n = 0; n < times; ++n) {
      zam::info::ServletConnection connection(argv[1]);
      for (int i = first; i + 1 < argc; i += 2) {
        connection.addParameter(argv[i], std::string(argv[i + 1]));
      }
      std::string response;
      connection.connect(argv[2], response);
      std::fputs(response.c_str(), stdout);
    }
    return 0;
  } catch (const zam::info::TELOException& e) {
    std::printf("TELOException: %s", e.what());
    return 1;
  }
}
