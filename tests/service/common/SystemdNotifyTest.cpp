// telod under a service manager, with the test standing in for systemd: the
// notices it sends to NOTIFY_SOCKET (an AF_UNIX datagram socket bound in a
// scratch directory) and the journal's priority prefixes when its standard
// error is the stream JOURNAL_STREAM names.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/ChildProcess.h"
#include "support/TelodProcess.h"
#include "support/CleanExit.h"
#include "support/TempDir.h"

namespace {

using servicetest::ChildProcess;
using servicetest::TelodProcess;
using testsupport::readFile;

// The service manager's end of NOTIFY_SOCKET.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) ::close(fd_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  bool bound() const { return bound_; }
  const std::string& path() const { return path_; }

  // The next notice, or "" when none comes within timeoutMillis.
  std::string next(int timeoutMillis) {
    pollfd wait{fd_, POLLIN, 0};
    if (::poll(&wait, 1, timeoutMillis) != 1) return "";
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : "";
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

// Whether something accepts TCP connections on 127.0.0.1:port.
bool accepts(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected =
      fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  if (fd >= 0) ::close(fd);
  return connected;
}

uint16_t portOf(const std::string& readyNotice) {
  const std::string::size_type colon = readyNotice.rfind(':');
  return colon == std::string::npos
             ? 0
             : static_cast<uint16_t>(std::stoi(readyNotice.substr(colon + 1)));
}

// READY=1 once the listener accepts, WATCHDOG=1 at half WATCHDOG_USEC when
// it is set (and never when it is not), STOPPING=1 at SIGTERM, then a clean
// exit.
TEST(SystemdNotify, TelodNotifiesReadinessKeepAliveAndStopping) {
  struct Case {
    const char* name;
    const char* watchdogUsec;  // nullptr: no watchdog asked for
  };
  for (const Case& c : {Case{"without a watchdog", nullptr}, Case{"with a watchdog", "200000"}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    NotifySocket manager(scratch.path() + "/notify");
    ASSERT_TRUE(manager.bound()) << manager.path();
    std::map<std::string, std::string> env{{"NOTIFY_SOCKET", manager.path()}};
    if (c.watchdogUsec != nullptr) env["WATCHDOG_USEC"] = c.watchdogUsec;
    const std::string logPath = scratch.path() + "/telod.log";
    ChildProcess telod({TelodProcess::binary(), "--listen", "127.0.0.1", "--port", "0", "--db",
                        scratch.path() + "/telo.db"},
                       env, logPath);

    const std::string ready = manager.next(10000);
    ASSERT_EQ(ready.rfind("READY=1\n", 0), 0u) << ready;
    EXPECT_NE(ready.find("STATUS=listening on 127.0.0.1:"), std::string::npos) << ready;
    const uint16_t port = portOf(ready);
    EXPECT_TRUE(accepts(port)) << "not listening on " << port << " when ready";

    // Five periods of 100 ms: a few keep-alive notices, or none at all.
    int keepAlives = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
    while (std::chrono::steady_clock::now() < until) {
      const std::string notice = manager.next(100);
      if (notice == "WATCHDOG=1") {
        ++keepAlives;
      } else {
        EXPECT_EQ(notice, "") << "unexpected notice while serving";
      }
    }
    if (c.watchdogUsec != nullptr) {
      EXPECT_GE(keepAlives, 3);
    } else {
      EXPECT_EQ(keepAlives, 0);
    }

    const int status = telod.stop(SIGTERM, 20);
    testsupport::expectCleanExit("telod", status, readFile(logPath));
    // The notices the service sent after SIGTERM, in order: stopping comes
    // first (keep-alive notices may come until the loops have drained).
    std::vector<std::string> after;
    for (std::string notice = manager.next(0); !notice.empty(); notice = manager.next(0)) {
      if (notice != "WATCHDOG=1") after.push_back(notice);
    }
    ASSERT_FALSE(after.empty()) << "no notice at SIGTERM";
    EXPECT_EQ(after.front().rfind("STOPPING=1", 0), 0u) << after.front();
    EXPECT_EQ(after.size(), 1u);
  }
}

// Log lines carry journald's "<N>" priority prefix exactly when standard
// error is the stream JOURNAL_STREAM names (its device and inode), not when
// the variable was inherited by a process whose standard error went
// elsewhere.
TEST(SystemdNotify, LogLinesCarryPrioritiesOnlyOnTheJournalStream) {
  struct Case {
    const char* name;
    bool sameStream;
    const char* expectedStart;  // of every log line
  };
  for (const Case& c : {Case{"the journal's stream", true, "<6>"},
                        Case{"another stream", false, ""}}) {
    SCOPED_TRACE(c.name);
    testsupport::TempDir scratch;
    const std::string logPath = scratch.write("telod.log", "");
    const std::string otherPath = scratch.write("other", "");
    struct stat identity {};
    ASSERT_EQ(::stat((c.sameStream ? logPath : otherPath).c_str(), &identity), 0);
    const std::string journalStream = std::to_string(static_cast<uintmax_t>(identity.st_dev)) +
                                      ":" +
                                      std::to_string(static_cast<uintmax_t>(identity.st_ino));
    {
      ChildProcess telod({TelodProcess::binary(), "--listen", "127.0.0.1", "--port", "0", "--db",
                          scratch.path() + "/telo.db"},
                         {{"JOURNAL_STREAM", journalStream}}, logPath);
      std::string line;
      ASSERT_TRUE(telod.readLine(line, 10)) << "telod did not start";
      testsupport::expectCleanExit("telod", telod.stop(SIGTERM, 20), readFile(logPath));
    }
    std::istringstream log(readFile(logPath));
    int lines = 0;
    for (std::string line; std::getline(log, line); ++lines) {
      ASSERT_FALSE(line.empty());
      const bool prefixed = line[0] == '<';
      EXPECT_EQ(prefixed, *c.expectedStart != '\0') << line;
      if (prefixed) {
        EXPECT_EQ(line.rfind(c.expectedStart, 0), 0u) << line;
      }
    }
    // At least the start, the stop on SIGTERM and the end of service.
    EXPECT_GE(lines, 3);
  }
}

}  // namespace
