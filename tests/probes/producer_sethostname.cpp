// producer_sethostname NAME PROGRAM [ARG...]
//
// Sets the host name (in a UTS namespace of its own, see unshare --uts) to
// NAME, byte for byte, and runs PROGRAM with PROGRAM as its argv[0]. Lets
// tests give a program host names the hostname tool would refuse.
#include <unistd.h>

#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: producer_sethostname NAME PROGRAM [ARG...]\n");
    return 2;
  }
  if (sethostname(argv[1], std::strlen(argv[1])) != 0) {
    std::perror("sethostname");
    return 3;
  }
  execv(argv[2], argv + 2);
  std::perror("execv");
  return 4;
}
