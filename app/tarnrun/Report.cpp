#include "tarnrun/Report.h"

#include <cstdio>

namespace tarnrun {

namespace {

// Set before the publisher's thread starts, only read after.
bool quiet = false;

}  // namespace

void setQuiet(bool value) { quiet = value; }

void report(const std::string& line) {
  if (!quiet) std::fprintf(stderr, "tarnrun: %s\n", line.c_str());
}

}  // namespace tarnrun
