/*
 * Finds an installed Chromium and runs it once per call as a child, returning its standard output;
 * the exit status is not looked at.
 */
#include "support/HeadlessBrowser.h"

#include <unistd.h>

#include <atomic>

#include "support/ChildProcess.h"

namespace testsupport {

std::string chromium() {
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return "";
}

std::string browse(const TempDir& dir, const std::string& url, const std::vector<std::string>& extra) {
  // A number per call keeps runs that share dir in separate profiles, and being atomic it also
  // serves several threads.
  static std::atomic<int> profiles{0};
  std::vector<std::string> argv{chromium(),
                                "--headless",
                                "--disable-gpu",
                                "--disable-quic",
                                "--no-first-run",
                                "--disable-background-networking",
                                "--disable-component-update",
                                "--disable-sync",
                                "--user-data-dir=" + dir.path() + "/profile" + std::to_string(++profiles)};
  // The browser's sandbox refuses to run as root.
  if (::geteuid() == 0) argv.insert(argv.begin() + 1, "--no-sandbox");
  argv.insert(argv.end(), extra.begin(), extra.end());
  argv.push_back(url);
  ChildProcess child(argv, {{"HOME", dir.path()}}, dir.path() + "/chromium.log");
  // After 90 seconds the output so far is taken as it is; a browser that still runs 30 seconds
  // later is killed.
  const std::string out = child.readAll(90);
  child.wait(30);
  return out;
}

}  // namespace testsupport
