// One command through ServletConnection::connect, for tests that need the
// log lines of a fresh process: tls_exchange SERVLET_URL COMMAND [COUNT].
// Prints "RESPONSE:" and the answer's body, or "EXCEPTION: <what>" (status 2).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <zaminfo/common/TELOException.h>
#include <zaminfo/transport/ServletConnection.h>

int main(int argc, char** argv) {
  // The library must not rely on SIGPIPE being ignored, which a test's
  // process may have arranged and exec would pass on.
  std::signal(SIGPIPE, SIG_DFL);
  std::setvbuf(stdout, nullptr, _IONBF, 0);
  if (argc < 3) return 1;
  const int count = argc > 3 ? std::atoi(argv[3]) : 1;
  try {
    for (int i = 0; i < count; ++i) {
      zam::info::ServletConnection connection(argv[1]);
      std::string response;
      connection.connect(argv[2], response);
      std::printf("RESPONSE:\n%s\nEND OF RESPONSE\n", response.c_str());
    }
  } catch (const zam::info::TELOException& e) {
    std::printf("EXCEPTION: %s\n", e.what());
    return 2;
  }
  return 0;
}
