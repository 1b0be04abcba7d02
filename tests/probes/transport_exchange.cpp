// Sends one command to a servlet: transport_exchange URL COMMAND [NAME VALUE]...
// Prints the answer on standard output and exits 0, or prints
// "TELOException: " and the message and exits 1.
#include <cstdio>
#include <string>

#include "common/TELOException.h"
#include "transport/ServletConnection.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s URL COMMAND [NAME VALUE]...\n", argv[0]);
    return 2;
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
