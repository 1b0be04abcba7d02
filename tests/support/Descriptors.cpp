/*
 * Counts the entries of /proc/self/fd, skipping names that begin with a dot ("." and "..").
 */
#include "support/Descriptors.h"

#include <dirent.h>

namespace testsupport {

int openDescriptors() {
  int count = 0;
  DIR* fds = ::opendir("/proc/self/fd");
  if (fds == nullptr) return -1;
  while (dirent* entry = ::readdir(fds)) count += entry->d_name[0] != '.';
  ::closedir(fds);
  return count;
}

}  // namespace testsupport
