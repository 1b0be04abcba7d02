#include "common/DataFiles.h"

#include <limits.h>
#include <unistd.h>

#include <vector>

#ifndef TELOD_BIN_TO_DATA
#define TELOD_BIN_TO_DATA "../share/zaminfo"
#endif

namespace telod {

namespace {

// The directory of the running executable, or "." when the kernel does not
// say (no /proc).
std::string executableDirectory() {
  char path[PATH_MAX];
  const ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  if (length <= 0) return ".";
  const std::string exe(path, static_cast<size_t>(length));
  const size_t slash = exe.rfind('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : exe.substr(0, slash);
}

}  // namespace

std::string DataFiles::defaultSchema() {
  const std::string dir = executableDirectory();
  // TELOD_BIN_TO_DATA is the data directory relative to the binary
  // directory, as the build configured the installation.
  const std::vector<std::string> candidates = {
      dir + "/" TELOD_BIN_TO_DATA "/tables.sql",
      dir + "/tables.sql",
  };
  for (const std::string& candidate : candidates) {
    if (access(candidate.c_str(), R_OK) == 0) return candidate;
  }
  return candidates.front();
}

}  // namespace telod
