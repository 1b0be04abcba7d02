#include <zaminfo/common/APILogging.h>

#include <gtest/gtest.h>

#include <string>

#include "support/ChildProcess.h"

using zam::info::APILogging;

namespace {

// Runs log_probe in the given mode, with TELO_API_LOGGING set to value (or
// left out when value is null), and returns what it wrote to stderr.
std::string probeLog(const char* value, const std::string& mode) {
  std::vector<std::string> env = testsupport::baseEnvironment();
  if (value != nullptr) env.push_back(std::string("TELO_API_LOGGING=") + value);
  const auto result = testsupport::runChild(testsupport::probePath("log_probe"), {mode}, env);
  EXPECT_EQ(0, result.status);
  EXPECT_EQ("", result.out);
  return result.err;
}

}  // namespace

TEST(APILoggingTest, LevelIsChosenByTheVariablesPrefix) {
  struct Case {
    const char* value;
    bool warn, info, debug;
  } cases[] = {
      {nullptr, false, false, false},  {"", false, false, false},
      {"DEBUG", true, true, true},     {"Debugging", true, true, true},
      {"INFO", true, true, false},     {"information", true, true, false},
      {"warn", true, false, false},    {"off", true, false, false},
      {"0", true, false, false},       {"deb", true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value != nullptr ? c.value : "(unset)");
    const std::string log = probeLog(c.value, "levels");
    // Lines of each level in the order written: WARN, INFO, DEBUG, each
    // printf-style first, then the string form.
    std::string expected;
    if (c.warn) expected += "WARN Probe : w1\n";
    if (c.info) expected += "INFO Probe : i1\n";
    if (c.debug) expected += "DEBUG Probe : d1\n";
    if (c.warn) expected += "WARN Probe : w2\n";
    if (c.info) expected += "INFO Probe : i2\n";
    if (c.debug) expected += "DEBUG Probe : d2\n";
    EXPECT_EQ(expected, log);
  }
}

TEST(APILoggingTest, LevelIsSettledWhenTheProcessStarts) {
  EXPECT_EQ("", probeLog(nullptr, "late"));
}

TEST(APILoggingTest, PrintfFormIsCutAt999CharactersButStringFormIsNot) {
  const std::string log = probeLog("warn", "long");
  EXPECT_EQ("WARN Probe : " + std::string(999, 'x') + "\n" + "WARN Probe : " +
                std::string(1500, 'x') + "\n",
            log);
}

TEST(APILoggingTest, MessageEndingInNewlineLeavesAnEmptyLine) {
  EXPECT_EQ("WARN Probe : ends\n\n", probeLog("warn", "newline"));
}

TEST(APILoggingTest, GetInstanceGivesOneLoggerPerCategory) {
  const APILogging& a = APILogging::getInstance("Alpha");
  EXPECT_EQ(&a, &APILogging::getInstance("Alpha"));
  EXPECT_NE(&a, &APILogging::getInstance("Beta"));
  EXPECT_STREQ("Alpha", a.category());
}
