// Where telod finds the files it ships with.
//
// No absolute path is compiled in: the files are looked up relative to the
// running executable, so an installed tree can be moved and a build tree
// works without installing.
#pragma once

#include <string>

namespace telod {

class DataFiles {
 public:
  DataFiles() = delete;

  // The table definitions used when --schema is not given: the installed
  // <prefix>/share/zaminfo/tables.sql beside the executable's bin/, else the
  // copy the build puts next to an uninstalled binary. Returns the first
  // candidate that exists, or the installed one when none does (so the
  // error names the path a site expects). Thread-safe.
  static std::string defaultSchema();
};

}  // namespace telod
