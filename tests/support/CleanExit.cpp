/*
 * Judges a stopped program by its wait status and by the text it left on standard error, which is
 * searched for the sanitizers' marks.
 */
#include "support/CleanExit.h"

#include <gtest/gtest.h>
#include <sys/wait.h>

namespace testsupport {

std::string sanitizerReport(const std::string& text) {
  for (const char* mark : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                           "ERROR: UndefinedBehaviorSanitizer", "runtime error:"}) {
    const size_t at = text.find(mark);
    if (at == std::string::npos) continue;
    const size_t start = text.rfind('\n', at);
    // Cuts out the whole line around the mark: in "a\n==7==ERROR: LeakSanitizer: x\nb" begin is 2.
    // Without a closing newline the length is huge and substr stops at the end of the text.
    const size_t begin = start == std::string::npos ? 0 : start + 1;
    return text.substr(begin, text.find('\n', at) - begin);
  }
  return "";
}

void expectCleanExit(const std::string& what, int waitStatus, const std::string& errorText,
                     bool checkStatus) {
  if (checkStatus) {
    EXPECT_TRUE(WIFEXITED(waitStatus) && WEXITSTATUS(waitStatus) == 0)
        << what << " did not exit with status 0: "
        << (WIFSIGNALED(waitStatus) ? "signal " + std::to_string(WTERMSIG(waitStatus))
                                    : "status " + std::to_string(WEXITSTATUS(waitStatus)));
  }
  // Checked whatever checkStatus says.
  const std::string report = sanitizerReport(errorText);
  EXPECT_EQ(report, "") << what << "'s standard error holds a sanitizer report:\n" << errorText;
}

}  // namespace testsupport
