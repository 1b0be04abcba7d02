// Looks up each name given on the command line through the library's
// Environment::getenv, in order, and prints "name=value" or "name=(null)"
// on standard output, one line each. With "--resources" first, it then
// prints whether the lookups left a descriptor open or a child unreaped.
#include <dirent.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <zaminfo/common/Environment.h>

namespace {

int openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int count = 0;
  while (readdir(dir) != nullptr) ++count;
  closedir(dir);
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  int first = 1;
  const bool resources = argc > 1 && std::strcmp(argv[1], "--resources") == 0;
  if (resources) ++first;
  const int before = openDescriptors();
  for (int i = first; i < argc; ++i) {
    const char* value = zam::info::Environment::getenv(argv[i]);
    std::printf("%s=%s\n", argv[i], value != nullptr ? value : "(null)");
  }
  if (resources) {
    const int after = openDescriptors();
    std::printf("descriptors %s\n", before == after ? "unchanged" : "leaked");
    const bool noChild = waitpid(-1, nullptr, WNOHANG) == -1 && errno == ECHILD;
    std::printf("children %s\n", noChild ? "reaped" : "left");
  }
  return 0;
}
