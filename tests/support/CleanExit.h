// How a test tells that a program it stopped ended well: it exited with
// status 0 and its standard error holds no report of the sanitizers (the
// sanitized build's reports would otherwise pass unseen in a log file).
#pragma once

#include <string>

namespace testsupport {

// The first line of text that is a sanitizer's report, or "" when none is.
std::string sanitizerReport(const std::string& text);

// Adds a test failure naming `what` unless waitStatus is a normal exit
// with status 0 (pass checkStatus false for a program stopped on purpose
// some other way) and errorText holds no sanitizer report.
void expectCleanExit(const std::string& what, int waitStatus, const std::string& errorText,
                     bool checkStatus = true);

}  // namespace testsupport
