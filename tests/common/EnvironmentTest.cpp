#include <zaminfo/common/Environment.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TempDir.h"

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kAllFour = {"TELO_PROPS", "GRID_PROXY_FILE", "http_proxy",
                                           "TRUSTFILE"};

// A site with both script locations under one scratch directory; both
// location names hold a blank. The set-up runs once per process, so every
// lookup goes through env_probe in a child.
class EnvironmentTest : public ::testing::Test {
 protected:
  EnvironmentTest()
      : location(dir.path() + "/site location"), locationVar(dir.path() + "/site var") {
    fs::create_directories(location + "/etc/profile.d");
    fs::create_directories(locationVar + "/zam-telo");
  }

  void profileScript(const std::string& text) {
    write(location + "/etc/profile.d/zam-telo-env.sh", text);
  }
  void defaultsScript(const std::string& text) {
    write(locationVar + "/zam-telo/telo-tools-defaults", text);
  }

  // Runs env_probe with the names and returns its stdout; preset entries
  // ("NAME=value") are added to the child's environment.
  std::string lookUp(const std::vector<std::string>& names,
                     const std::vector<std::string>& preset = {}, bool debug = false) {
    std::vector<std::string> env = testsupport::baseEnvironment();
    env.push_back("ZAM_LOCATION=" + location);
    env.push_back("ZAM_LOCATION_VAR=" + locationVar);
    env.push_back("COUNTER=" + dir.path() + "/runs");
    if (debug) env.push_back("TELO_API_LOGGING=debug");
    env.insert(env.end(), preset.begin(), preset.end());
    last = testsupport::runChild(testsupport::probePath("env_probe"), names, env);
    EXPECT_EQ(0, last.status) << last.err;
    return last.out;
  }

  // How many times the scripts appended to the counter file.
  int runs() const {
    std::ifstream in(dir.path() + "/runs");
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
  }

  static void write(const std::string& path, const std::string& text) {
    std::ofstream(path) << text;
  }

  testsupport::TempDir dir;
  std::string location;
  std::string locationVar;
  testsupport::ChildResult last;
};

}  // namespace

TEST_F(EnvironmentTest, ScriptsDefineAllFourVariablesOnTheFirstLookup) {
  profileScript(
      "echo run >> \"$COUNTER\"\n"
      "export TELO_PROPS='/props with blank'\n"
      "export TRUSTFILE=/etc/trust.props\n"
      // A line the script prints that begins with a name counts as well.
      "echo GRID_PROXY_FILE/tmp/proxy.pem\n");
  defaultsScript("export http_proxy=http://127.0.0.1:3128\n");
  EXPECT_EQ("TRUSTFILE=/etc/trust.props\n"
            "TELO_PROPS=/props with blank\n"
            "GRID_PROXY_FILE=/tmp/proxy.pem\n"
            "http_proxy=http://127.0.0.1:3128\n"
            "descriptors unchanged\n"
            "children reaped\n",
            lookUp({"--resources", "TRUSTFILE", "TELO_PROPS", "GRID_PROXY_FILE", "http_proxy"}));
  EXPECT_EQ(1, runs());
  EXPECT_EQ("", last.err);
}

TEST_F(EnvironmentTest, VariablesAlreadySetKeepTheirValues) {
  profileScript("export TRUSTFILE=/from/script\nexport http_proxy=http://127.0.0.1:1\n");
  EXPECT_EQ("TRUSTFILE=/preset\nhttp_proxy=http://127.0.0.1:1\n",
            lookUp({"TRUSTFILE", "http_proxy"}, {"TRUSTFILE=/preset"}));
}

TEST_F(EnvironmentTest, TeloPropsAlreadySetSkipsTheScripts) {
  profileScript("echo run >> \"$COUNTER\"\nexport TRUSTFILE=/from/script\n");
  EXPECT_EQ("TELO_PROPS=/given\nTRUSTFILE=(null)\n",
            lookUp({"TELO_PROPS", "TRUSTFILE"}, {"TELO_PROPS=/given"}));
  EXPECT_EQ(0, runs());
}

TEST_F(EnvironmentTest, EmptyOrUndefinedVariablesStayUnset) {
  profileScript("export TELO_PROPS=/p\nexport TRUSTFILE=\n");
  EXPECT_EQ("TELO_PROPS=/p\nGRID_PROXY_FILE=(null)\nhttp_proxy=(null)\nTRUSTFILE=(null)\n",
            lookUp(kAllFour, {}, true));
  EXPECT_NE(std::string::npos, last.err.find("DEBUG Environment : TRUSTFILE=(null)\n"));
  EXPECT_NE(std::string::npos, last.err.find("DEBUG Environment : Setting up environment\n"));
}

TEST_F(EnvironmentTest, ProxyCredentialsNeverReachTheDebugLog) {
  profileScript("export http_proxy=http://user:s3cret@127.0.0.1:3128\n");
  for (const std::vector<std::string>& preset :
       {std::vector<std::string>{}, {"TELO_PROPS=/given", "http_proxy=user:s3cret@127.0.0.1:1"}}) {
    SCOPED_TRACE(preset.size());
    const std::string out = lookUp({"http_proxy"}, preset, true);
    // The value itself is handed over whole; only the log masks it.
    EXPECT_NE(std::string::npos, out.find("s3cret")) << out;
    EXPECT_EQ(std::string::npos, last.err.find("s3cret")) << last.err;
    EXPECT_NE(std::string::npos, last.err.find("***@127.0.0.1:")) << last.err;
  }
}

TEST_F(EnvironmentTest, SetUpRunsOnceEvenWhenItFindsNothing) {
  profileScript("echo run >> \"$COUNTER\"\n");
  EXPECT_EQ("TELO_PROPS=(null)\nTRUSTFILE=(null)\nTELO_PROPS=(null)\n",
            lookUp({"TELO_PROPS", "TRUSTFILE", "TELO_PROPS"}));
  EXPECT_EQ(1, runs());
}

TEST_F(EnvironmentTest, MissingScriptsAreSilentWhileScriptErrorsPassThrough) {
  // No profile script; the defaults script complains on stderr itself.
  defaultsScript("echo 'defaults: something is odd' >&2\nexport TELO_PROPS=/p\n");
  EXPECT_EQ("TELO_PROPS=/p\n", lookUp({"TELO_PROPS"}));
  EXPECT_EQ("defaults: something is odd\n", last.err);
}

TEST_F(EnvironmentTest, NoScriptsAtAllLeaveEverythingUnsetAndQuiet) {
  fs::remove_all(location);
  fs::remove_all(locationVar);
  EXPECT_EQ("TELO_PROPS=(null)\n", lookUp({"TELO_PROPS"}));
  EXPECT_EQ("", last.err);
}

TEST_F(EnvironmentTest, ScriptsMaySetTheTimeOutAndTheProxyExceptions) {
  profileScript(
      "export TELO_TIMEOUT=2.5\n"
      "export no_proxy=.example.org,10.0.0.1\n"
      "export NO_PROXY=other.example\n");
  EXPECT_EQ("TELO_TIMEOUT=2.5\nno_proxy=.example.org,10.0.0.1\nNO_PROXY=other.example\n",
            lookUp({"TELO_TIMEOUT", "no_proxy", "NO_PROXY"}));
  // Set before the lookup, the process's own value wins.
  EXPECT_EQ("TELO_TIMEOUT=9\n", lookUp({"TELO_TIMEOUT"}, {"TELO_TIMEOUT=9"}));
}
