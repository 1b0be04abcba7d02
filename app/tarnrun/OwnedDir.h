// An open directory stream that closes itself: the one way the job monitors
// hold a DIR*.
#pragma once

#include <dirent.h>

#include <memory>

namespace tarnrun {

struct DirClose {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using OwnedDir = std::unique_ptr<DIR, DirClose>;

}  // namespace tarnrun
