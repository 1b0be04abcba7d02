// tarnrun's own failure lines on standard error: "tarnrun: ...", unless
// --quiet silenced them.
#pragma once

#include <string>

namespace tarnrun {

// Silences (or not) every later report. Called once, before the publisher's
// thread exists.
void setQuiet(bool quiet);

// Writes "tarnrun: LINE" to standard error unless quiet. Any thread.
void report(const std::string& line);

}  // namespace tarnrun
