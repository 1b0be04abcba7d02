// telod's front end as a site runs it: its command line, its port, its log,
// many idle and slow clients, the connection bound, HTTP hygiene, signals,
// and a kill in the middle of concurrent inserts.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "front/HttpFrontEnd.h"
#include "support/HttpProbe.h"
#include "support/InProcessTelod.h"
#include "support/TelodProcess.h"
#include "support/TestDatabase.h"
#include "support/Descriptors.h"
#include "support/TempDir.h"
#include <zaminfo/Version.h>

namespace servicetest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::openDescriptors;

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

int threadCount(pid_t pid) {
  int count = 0;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

int createdId(const std::string& body) {
  const size_t at = body.find("<value>");
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + 7));
}

// Whether the server closes fd (or resets it) within seconds.
bool closedWithin(int fd, int seconds) {
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

std::string record(const std::string& job, const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('h','d','" + job + "','g','n','" + value +
         "','1797600000')";
}

TEST(TelodCommandLine, HelpVersionAndATakenPort) {
  {
    ChildProcess help({TelodProcess::binary(), "--help"});
    const std::string text = help.readAll(20);
    EXPECT_EQ(text.compare(0, 13, "usage: telod "), 0) << text;
    EXPECT_NE(text.find("--max-connections"), std::string::npos);
    EXPECT_NE(text.find("--trusted-proxy ADDRESS"), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(help.wait(20)), 0);
  }
  {
    ChildProcess version({TelodProcess::binary(), "-V"});
    EXPECT_EQ(version.readAll(20), std::string("telod ") + ZAMINFO_VERSION + "\n");
    EXPECT_EQ(WEXITSTATUS(version.wait(20)), 0);
  }
  // A port already served: no sharing, the system's reason, status 1.
  testsupport::TempDir dir;
  TelodProcess first;
  const std::string port = std::to_string(first.port());
  ChildProcess second({TelodProcess::binary(), "--listen=127.0.0.1", "--port=" + port}, {},
                      dir.path() + "/err");
  EXPECT_EQ(second.readAll(20), "");
  const int status = second.wait(20);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(readFile(dir.path() + "/err"),
            "telod: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  EXPECT_GT(createdId(get(first.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
}

// A telod pinned to some CPUs (a unit's CPUAffinity=) runs an event loop
// per CPU it may use, not per CPU of the machine; --threads still decides.
TEST(TelodCommandLine, EventLoopsFollowTheCpuAffinityUnlessGiven) {
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  const struct {
    std::vector<std::string> options;
    int loops;
  } cases[] = {{{}, CPU_COUNT(&two)}, {{"--threads", "3"}, 3}};
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    const std::string log = dir.path() + "/log";
    // The child inherits the starting thread's mask; the thread gets its
    // own back however the start ends.
    ASSERT_EQ(::sched_setaffinity(0, sizeof two, &two), 0);
    std::unique_ptr<TelodProcess> telod;
    try {
      telod.reset(new TelodProcess(c.options, log));
    } catch (...) {
      ::sched_setaffinity(0, sizeof saved, &saved);
      throw;
    }
    ::sched_setaffinity(0, sizeof saved, &saved);
    EXPECT_EQ(telod->stop(SIGTERM), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find(", " + std::to_string(c.loops) + " event loops,"), std::string::npos) << text;
  }
}

TEST(TelodLog, OneLinePerRequestWithoutValuesOrIds) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  {
    TelodProcess telod({}, log);
    const int id = createdId(get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=60000").body);
    ASSERT_GT(id, 0);
    const std::string with = "connectionId=" + std::to_string(id);
    get(telod.port(), "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
    get(telod.port(), "/p/insert?" + with + "&insert=" + escape(record("1", "secret-value")));
    get(telod.port(), "/p/nosuch?" + with);
    // A refused statement: its report echoes the values, the log does not.
    get(telod.port(), "/p/insert?" + with + "&insert=" + escape("INSERT into t VALUES ('secret-value')"));
    get(telod.port(), "/p/getStatus?connectionId=" + std::to_string(id + 1));
    EXPECT_EQ(telod.stop(SIGTERM), 0);
    const std::string text = readFile(log);
    EXPECT_NE(text.find(" start "), std::string::npos) << text;
    EXPECT_NE(text.find(" stop on SIGTERM"), std::string::npos) << text;
    EXPECT_NE(text.find(" stopped\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret-value"), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(id)), std::string::npos) << text;
    // TIME ADDRESS:PORT COMMAND INSTANCE RESULT DURATION
    const std::string pattern[] = {" createInstance ", " declareTable ", " insert ", " - "};
    size_t lines = 0;
    std::string hash;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      if (line.compare(25, 10, "127.0.0.1:") != 0) continue;
      ++lines;
      EXPECT_EQ(line.compare(line.size() - 2, 2, "ms"), 0) << line;
      EXPECT_EQ(line[10], 'T') << line;
      if (line.find(" createInstance ") != std::string::npos) {
        const size_t at = line.find(" createInstance ") + 16;
        hash = line.substr(at, 8);
        EXPECT_NE(line.find(" ok "), std::string::npos) << line;
      }
      if (line.find(" insert ") != std::string::npos && line.find(" failed: ") == std::string::npos) {
        EXPECT_NE(line.find(" insert " + hash + " stored 1 "), std::string::npos) << line;
      }
      if (line.find(" - - ") != std::string::npos) {
        EXPECT_NE(line.find(" failed: Unrecognised Servlet Path: [...] "), std::string::npos)
            << line;
      }
    }
    EXPECT_NE(text.find(" insert " + hash + " failed: Table hasn't been declared: [...] "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" getStatus "), std::string::npos) << text;
    EXPECT_NE(text.find(" failed: Object has been closed: [...] "), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(id + 1)), std::string::npos) << text;
    EXPECT_EQ(lines, 6u) << text;
    EXPECT_EQ(hash.size(), 8u);
  }
}

// 1,000 silent and 100 trickling connections cost no worker: a command is
// answered at once and the service starts no thread for them.
TEST(TelodLoad, IdleAndTricklingClientsDoNotDelayOthers) {
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1400 && limit.rlim_max >= 1400) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1400) GTEST_SKIP() << "too few descriptors";

  TelodProcess telod({"--threads", "2"});
  get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int threadsBefore = threadCount(telod.process().pid());
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 1000; ++i) silent.emplace_back(new SilentConnection(telod.port()));
  std::vector<int> trickling;
  for (int i = 0; i < 100; ++i) trickling.push_back(connectTo(telod.port()));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    const std::string request = "GET /p/showSignOfLife?connectionId=1 HTTP/1.1\r\n\r\n";
    for (size_t at = 0; at < request.size() && !done; ++at) {
      for (int fd : trickling) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = Clock::now();
    const HttpAnswer answer = get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(createdId(answer.body), 0) << answer.raw;
    EXPECT_LT(seconds, 1.0);
  }
  EXPECT_EQ(threadCount(telod.process().pid()), threadsBefore);
  done = true;
  trickler.join();
  for (int fd : trickling) ::close(fd);
}

// Loops hand their accepting roles to one another under concurrent
// clients: every request is answered, and the stop leaves no listening
// descriptor behind, parked or accepting.
TEST(TelodLoad, ConcurrentClientsOverEveryLoopAndAStopThatReleasesThePort) {
  const int before = openDescriptors();
  uint16_t port = 0;
  std::vector<int> failures(16, 0);
  {
    telod::HttpFrontEnd::Limits limits;
    limits.threads = 8;
    InProcessTelod server(limits);
    port = server.port();
    std::vector<std::thread> clients;
    for (size_t c = 0; c < failures.size(); ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; i < 40; ++i) {
          failures[c] += createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=9000").body) <= 0;
        }
      });
    }
    for (std::thread& t : clients) t.join();
  }
  for (size_t c = 0; c < failures.size(); ++c) EXPECT_EQ(failures[c], 0) << c;
  EXPECT_EQ(openDescriptors(), before);
  // Nothing listens on the port any more.
  EXPECT_THROW(::close(connectTo(port)), std::runtime_error);
}

// The loops' sweep ends each wait at its limit: a client that sends
// nothing is closed at the wait limit, one that trickles its request a
// byte at a time (each byte well within the wait limit) at the request
// limit, and a request sent whole is answered.
TEST(TelodLoad, TimeLimitsCloseSilentAndTricklingClients) {
  telod::HttpFrontEnd::Limits limits;
  limits.threads = 2;
  limits.waitSeconds = 1;
  limits.requestSeconds = 3;
  InProcessTelod server(limits);
  const uint16_t port = server.port();

  const std::string request = "GET /p/showSignOfLife?connectionId=1&padding=" + std::string(40, 'x') +
                              " HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    int pauseMs;        // between bytes; -1: send nothing
    double closedAfter;  // seconds, at least
    double closedBefore;
  };
  const Case cases[] = {
      {"silent", -1, 0.9, 2.5},
      {"trickling", 300, 2.9, 4.5},
  };
  for (const Case& c : cases) {
    const int fd = connectTo(port);
    const auto start = Clock::now();
    const bool closed =
        c.pauseMs < 0 ? closedWithin(fd, 10) : droppedWhileTrickling(fd, request, c.pauseMs);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_TRUE(closed) << c.name;
    EXPECT_GE(seconds, c.closedAfter) << c.name;
    EXPECT_LT(seconds, c.closedBefore) << c.name;
    ::close(fd);
  }
  // A request sent whole is answered.
  EXPECT_GT(createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
}

TEST(TelodLoad, TheBoundClosesTheLongestIdleThenRefuses) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--threads", "1", "--max-connections", "2"}, log);
  {
    // Room is made by closing the connection idle longest.
    const int oldest = connectTo(telod.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SilentConnection newer(telod.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_GT(createdId(get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
    EXPECT_TRUE(closedWithin(oldest, 2));
    ::close(oldest);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Two connections busy (answered, the service still reading their
  // oversized requests): a third is refused at once.
  std::vector<int> busy;
  for (int i = 0; i < 2; ++i) {
    const int fd = connectTo(telod.port());
    const std::string line = "GET /" + std::string(9000, 'a');
    ::send(fd, line.data(), line.size(), MSG_NOSIGNAL);
    busy.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int refused = connectTo(telod.port());
  const auto start = Clock::now();
  EXPECT_TRUE(closedWithin(refused, 1));
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  ::close(refused);
  for (int fd : busy) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  telod.stop(SIGTERM);
  const std::string text = readFile(log);
  EXPECT_NE(text.find(" refused 1 connection: 2 open (--max-connections)\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find(" closed 1 idle connection to make room: 2 open (--max-connections)\n"),
            std::string::npos)
      << text;
}

// Many evictions in a burst make one line a second with their count, not
// one each.
TEST(TelodLoad, EvictionsAreSummedUpOnceASecond) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--threads", "1", "--max-connections", "5"}, log);
  std::vector<std::unique_ptr<SilentConnection>> idle;
  for (int i = 0; i < 60; ++i) idle.emplace_back(new SilentConnection(telod.port()));
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  idle.clear();
  telod.stop(SIGTERM);
  long evicted = 0;
  int lines = 0;
  std::istringstream in(readFile(log));
  const std::string mark = " closed ";
  for (std::string line; std::getline(in, line);) {
    const size_t at = line.find(mark);
    if (at != 24 || line.find(" to make room: 5 open (--max-connections)") == std::string::npos) {
      continue;
    }
    ++lines;
    evicted += std::stol(line.substr(at + mark.size()));
  }
  EXPECT_EQ(evicted, 55);
  EXPECT_GE(lines, 1);
  EXPECT_LE(lines, 3);
}

// The limits of a request's head hold whatever the writes that carry it:
// each request goes whole, then cut at every awkward place at once (inside
// the request line, at its CR and LF, inside a field's name and value,
// between fields, around the blank line, inside the body), each piece read
// on its own.
TEST(TelodHttp, HeadLimitsHoldWhereverTheWritesEnd) {
  const std::string prefix = "GET /healthz?pad=";
  const std::string version = " HTTP/1.1";
  // A request line of exactly n bytes, CRLF aside.
  auto line = [&](size_t n) { return prefix + std::string(n - prefix.size() - version.size(), 'a') + version; };
  // Header fields and the blank line, exactly n bytes in all, in fields of
  // at most 1,000 bytes.
  auto section = [](size_t n) {
    std::string out = "Connection: close\r\n";
    size_t left = n - out.size() - 2;
    while (left > 0) {
      const size_t field = left > 2000 ? 1000 : left > 1000 ? left / 2 : left;
      out += "X-Fill: " + std::string(field - 10, 'f') + "\r\n";
      left -= field;
    }
    return out + "\r\n";
  };
  auto field = [](size_t n) { return "X-Pad: " + std::string(n - 7, 'v') + "\r\n"; };
  const std::string shortLine = line(40);
  const std::string close = "Connection: close\r\n\r\n";
  const std::string chunk = "8000\r\n" + std::string(0x8000, 'c') + "\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
  } cases[] = {
      {"request line at the limit", line(8192) + "\r\n" + close, 200},
      {"request line one over", line(8193) + "\r\n" + close, 414},
      {"request line far over", line(20000) + "\r\n" + close, 414},
      {"field at the limit", shortLine + "\r\n" + field(8192) + close, 200},
      {"field one over", shortLine + "\r\n" + field(8193) + close, 431},
      {"field of 9000 bytes", shortLine + "\r\n" + field(9000) + close, 431},
      {"field of 16 KiB", shortLine + "\r\n" + field(16384) + close, 431},
      {"field folded over the limit",
       shortLine + "\r\nX-Pad: " + std::string(5000, 'v') + "\r\n " + std::string(4000, 'v') + "\r\n" +
           close,
       431},
      {"section at the limit", shortLine + "\r\n" + section(32768), 200},
      {"section one over", shortLine + "\r\n" + section(32769), 431},
      {"section of 52 KB in small fields", shortLine + "\r\n" + section(52000), 431},
      {"request line and section at their limits", line(8192) + "\r\n" + section(32768), 200},
      {"body at the limit",
       shortLine + "\r\nContent-Length: 65536\r\n" + close + std::string(65536, 'b'), 200},
      {"body one over",
       shortLine + "\r\nContent-Length: 65537\r\n" + close + std::string(65537, 'b'), 413},
      {"chunked body over the limit",
       shortLine + "\r\nTransfer-Encoding: chunked\r\n" + close + chunk + chunk + chunk + "0\r\n\r\n",
       413},
  };
  TelodProcess telod;
  for (const auto& c : cases) {
    const std::string& r = c.request;
    const size_t lineEnd = r.find("\r\n");
    const size_t firstField = lineEnd + 2;
    const size_t firstColon = r.find(": ", firstField);
    const size_t secondField = r.find("\r\n", firstField) + 2;
    const size_t headEnd = r.find("\r\n\r\n") + 4;
    std::set<size_t> at = {lineEnd / 2,          lineEnd + 1,           lineEnd + 2,
                           firstField + 2,       firstColon + 2 + (secondField - firstColon) / 2,
                           secondField,          headEnd - 2,           headEnd - 1,
                           headEnd,              headEnd + (r.size() - headEnd) / 2};
    Sending cut;
    for (size_t offset : at) {
      if (offset > 0 && offset < r.size()) cut.cuts.push_back(offset);
    }
    for (const Sending& how : {Sending(), cut}) {
      const std::string sent = how.cuts.empty() ? "whole" : "cut";
      const HttpAnswer answer = exchange(telod.port(), r, how);
      EXPECT_EQ(answer.status, c.status) << c.name << ", " << sent;
      const std::string report = reportMessage(answer.body);
      switch (c.status) {
        case 200: EXPECT_EQ(answer.body, "ok\n") << c.name << ", " << sent; break;
        case 414: EXPECT_NE(report.find("request line longer than the server accepts"), std::string::npos) << c.name; break;
        case 431: EXPECT_NE(report.find("header fields larger than the server accepts"), std::string::npos) << c.name; break;
        case 413: EXPECT_NE(report.find("request body larger than the server accepts"), std::string::npos) << c.name; break;
      }
    }
  }
  EXPECT_EQ(telod.stop(SIGTERM), 0);
}

// A PROXY protocol version 2 header: command (0x20 LOCAL, 0x21 PROXY),
// family and transport, then the addresses and TLVs.
std::string proxyV2(unsigned char command, unsigned char family, const std::string& rest) {
  std::string header("\r\n\r\n\0\r\nQUIT\n", 12);
  header += static_cast<char>(command);
  header += static_cast<char>(family);
  header += static_cast<char>(rest.size() >> 8);
  header += static_cast<char>(rest.size() & 0xFF);
  return header + rest;
}

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// The lines of a log that begin, after the time stamp, with prefix.
int linesStartingWith(const std::string& log, const std::string& prefix) {
  int count = 0;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) count += line.compare(25, prefix.size(), prefix) == 0;
  return count;
}

// From a trusted balancer (127.0.0.2 here), the client is the one its
// header names, v1 or v2, IPv4 or IPv6; a check of its own (LOCAL,
// UNKNOWN) stays the balancer's. The header may come in pieces, or with
// the request in one write.
TEST(TelodProxyProtocol, ATrustedBalancersHeaderNamesTheClient) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--trusted-proxy", "127.0.0.2", "--trusted-proxy", "2001:db8::1"}, log);
  const std::string request =
      "GET /p/createInstance?connectionId=0&terminationInterval=9000 HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string tlv = bytes({0x04, 0x00, 0x03, 'a', 'b', 'c'});  // skipped
  // sport: the client's port, distinct for each way of sending; 0 when the
  // header names no client.
  const struct {
    const char* name;
    std::function<std::string(int)> header;
    std::string client;  // as logged, without the port
  } cases[] = {
      {"v1 TCP4",
       [](int port) { return "PROXY TCP4 192.0.2.7 127.0.0.1 " + std::to_string(port) + " 8080\r\n"; },
       "192.0.2.7"},
      {"v1 TCP6",
       [](int port) { return "PROXY TCP6 2001:db8::7 ::1 " + std::to_string(port) + " 8080\r\n"; },
       "[2001:db8::7]"},
      {"v1 UNKNOWN", [](int) { return std::string("PROXY UNKNOWN ffff::1 ::1 1 2\r\n"); }, ""},
      {"v2 TCP4 with a TLV",
       [&](int port) {
         return proxyV2(0x21, 0x11, bytes({198, 51, 100, 9, 127, 0, 0, 1, port >> 8, port & 0xFF, 0, 80}) + tlv);
       },
       "198.51.100.9"},
      {"v2 TCP6",
       [&](int port) {
         std::string addresses = bytes({0x20, 0x01, 0x0d, 0xb8}) + std::string(11, '\0') + bytes({9});
         addresses += std::string(15, '\0') + bytes({1});
         return proxyV2(0x21, 0x21, addresses + bytes({port >> 8, port & 0xFF, 0, 80}));
       },
       "[2001:db8::9]"},
      {"v2 LOCAL", [](int) { return proxyV2(0x20, 0x00, ""); }, ""},
  };
  int port = 41000;
  int local = 0;
  for (const auto& c : cases) {
    for (int way = 0; way < 3; ++way) {
      const std::string header = c.header(++port);
      Sending how;
      how.from = "127.0.0.2";
      // Whole with the request; cut inside the signature and in the
      // addresses; the header alone first, then the request.
      if (way == 1) how.cuts = {3, header.size() - 5, header.size() + 7};
      if (way == 2) how.cuts = {header.size()};
      const HttpAnswer answer = exchange(telod.port(), header + request, how);
      EXPECT_GT(createdId(answer.body), 0) << c.name << " " << way << answer.raw;
      local += c.client.empty();
    }
  }
  EXPECT_EQ(telod.stop(SIGTERM), 0);
  const std::string text = readFile(log);
  port = 41000;
  for (const auto& c : cases) {
    for (int way = 0; way < 3; ++way) {
      ++port;
      if (c.client.empty()) continue;
      EXPECT_EQ(linesStartingWith(text, c.client + ":" + std::to_string(port) + " createInstance "), 1)
          << c.name << " " << way << "\n" << text;
    }
  }
  EXPECT_EQ(linesStartingWith(text, "127.0.0.2:"), local) << text;
}

// Only a trusted peer's header is read: from anyone else it is a bad
// request. A trusted peer must send one (the protocol never guesses), and
// a malformed or late header closes the connection with a line of the log.
TEST(TelodProxyProtocol, OtherPeersBadHeadersAndSilenceAreRefused) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  TelodProcess telod({"--trusted-proxy", "127.0.0.2"}, log);
  const std::string request =
      "GET /p/createInstance?connectionId=0&terminationInterval=9000 HTTP/1.1\r\nConnection: close\r\n\r\n";
  const std::string v1 = "PROXY TCP4 192.0.2.7 127.0.0.1 51000 8080\r\n";
  // The slow one is timed while the others run.
  const int late = connectTo(telod.port(), "127.0.0.2");
  ::send(late, "PROXY TCP4 ", 11, MSG_NOSIGNAL);
  const auto lateStart = Clock::now();

  for (const std::string& header : {v1, proxyV2(0x21, 0x11, std::string(12, '\x01'))}) {
    const HttpAnswer answer = exchange(telod.port(), header + request);
    EXPECT_EQ(answer.status, 400) << answer.raw;
  }
  const struct {
    std::string header;
    std::string logged;  // after "closed: "
  } cases[] = {
      {"", "no PROXY header"},
      {"PROXY TCP4 192.0.2.7 127.0.0.1 51000\r\n", "bad PROXY header: version 1 line not of five fields"},
      {"PROXY TCP4 192.0.2.7 127.0.0.1 51000 8080 9\r\n", "bad PROXY header: version 1 line not of five fields"},
      {"PROXY TCP4 192.0.2.7  127.0.0.1 51000 8080\r\n", "bad PROXY header: version 1 line not of five fields"},
      {"PROXY TCP4 192.0.2.7 127.0.0.1 51000 70000\r\n", "bad PROXY header: bad port"},
      {"PROXY TCP4 192.0.2.7 127.0.0.1 -1 8080\r\n", "bad PROXY header: bad port"},
      {"PROXY TCP4 192.0.2.256 127.0.0.1 51000 8080\r\n", "bad PROXY header: bad address"},
      {"PROXY TCP4 2001:db8::7 127.0.0.1 51000 8080\r\n", "bad PROXY header: bad address"},
      {"PROXY TCP6 fe80::1%eth0 ::1 51000 8080\r\n", "bad PROXY header: bad address"},
      {"PROXY TCP5 192.0.2.7 127.0.0.1 51000 8080\r\n", "bad PROXY header: unknown protocol"},
      {"PROXY TCP4 192.0.2.7 127.0.0.1 51000 8080\n", "bad PROXY header: version 1 line not ended by CRLF"},
      {"PROXY TCP4 " + std::string(100, '1') + "\r\n", "bad PROXY header: version 1 line longer than 107 bytes"},
      {"PROXY TCP4 192.0.2", "bad PROXY header: cut short"},
      {proxyV2(0x11, 0x11, std::string(12, '\x01')), "bad PROXY header: version 2 signature with another version"},
      {proxyV2(0x22, 0x11, std::string(12, '\x01')), "bad PROXY header: unknown command"},
      {proxyV2(0x21, 0x11, std::string(3000, '\x01')), "bad PROXY header: version 2 header longer than 2064 bytes"},
      {proxyV2(0x21, 0x11, std::string(8, '\x01')), "bad PROXY header: addresses shorter than their family needs"},
      {proxyV2(0x21, 0x21, std::string(12, '\x01')), "bad PROXY header: addresses shorter than their family needs"},
      {proxyV2(0x21, 0x12, std::string(12, '\x01')), "bad PROXY header: a connection other than TCP"},
      {proxyV2(0x21, 0x31, std::string(216, '\x01')), "bad PROXY header: a connection other than TCP"},
  };
  for (const auto& c : cases) {
    Sending how;
    how.from = "127.0.0.2";
    const bool cutShort = c.logged.find("cut short") != std::string::npos;
    const HttpAnswer answer = exchange(telod.port(), c.header + (cutShort ? "" : request), how);
    EXPECT_EQ(answer.raw, "") << c.logged;
  }
  EXPECT_TRUE(closedWithin(late, 10));
  const double waited = std::chrono::duration<double>(Clock::now() - lateStart).count();
  EXPECT_GE(waited, 4.9);
  EXPECT_LT(waited, 7.0);
  ::close(late);
  EXPECT_EQ(telod.stop(SIGTERM), 0);
  const std::string text = readFile(log);
  std::map<std::string, int> expected;
  for (const auto& c : cases) ++expected[c.logged];
  expected["PROXY header not received within 5 s"] = 1;
  for (const auto& e : expected) {
    int found = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      found += line.compare(25, 10, "127.0.0.2:") == 0 && line.size() > e.first.size() + 9 &&
               line.compare(line.size() - e.first.size() - 9, std::string::npos, " closed: " + e.first) == 0;
    }
    EXPECT_EQ(found, e.second) << e.first << "\n" << text;
  }
  // Nothing of theirs was served.
  EXPECT_EQ(text.find(" createInstance "), std::string::npos) << text;
}

TEST(TelodHttp, RangeCompressionAndRawQuestionMarks) {
  TelodProcess telod;
  const std::string target = "/p/createInstance?connectionId=0&terminationInterval=9000&note=a?b";
  const HttpAnswer whole = exchange(
      telod.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n"
                    "Accept-Encoding: gzip, br, deflate\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(whole.status, 200) << whole.raw;
  EXPECT_GT(createdId(whole.body), 0) << whole.raw;
  EXPECT_EQ(whole.raw.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(whole.raw.find("Content-Range"), std::string::npos);
  EXPECT_NE(whole.raw.find("Content-Length: " + std::to_string(whole.body.size()) + "\r\n"),
            std::string::npos);

  const HttpAnswer health = get(telod.port(), "/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "ok\n");
  // Without --jobs-page, /jobs is a servlet path like any other.
  EXPECT_NE(get(telod.port(), "/jobs").body.find("Unrecognised Servlet Path: /jobs"),
            std::string::npos);
}

TEST(TelodSignals, HangUpIsIgnoredAndTermDrains) {
  TelodProcess telod;
  ::kill(telod.process().pid(), SIGHUP);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(createdId(get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
  // A connection that never sent its request does not hold the stop up.
  SilentConnection silent(telod.port());
  const auto start = Clock::now();
  const int status = telod.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
}

// Killed without warning in the middle of concurrent inserts: every insert
// the service acknowledged is in the database afterwards.
TEST(TelodStorage, NoAcknowledgedRowIsLostToSigkill) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  TelodProcess telod({"--db", database, "--log-level", "quiet"});
  const int kProducers = 8;
  std::vector<std::vector<int>> acknowledged(kProducers);
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      const uint16_t port = telod.port();
      const int id = createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body);
      if (id <= 0) return;
      const std::string with = "connectionId=" + std::to_string(id);
      get(port, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
      for (int i = 0; !stop; ++i) {
        HttpAnswer answer;
        try {
          answer = get(port, "/p/insert?" + with + "&insert=" +
                                 escape(record(std::to_string(p), std::to_string(i))));
        } catch (const std::exception&) {
          return;  // the service is gone
        }
        if (answer.body.find("<resultSet/>") == std::string::npos) return;
        acknowledged[p].push_back(i);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(telod.process().pid(), SIGKILL);
  telod.process().wait(20);
  stop = true;
  for (std::thread& t : threads) t.join();

  size_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    const Rows rows = query(database, "SELECT paramValue FROM tarnJobExOutMessage WHERE tarnJobId = " +
                                          std::to_string(p));
    std::set<int> stored;
    for (const auto& row : rows) stored.insert(std::stoi(row[0]));
    for (int i : acknowledged[p]) EXPECT_EQ(stored.count(i), 1u) << p << " " << i;
    total += acknowledged[p].size();
  }
  EXPECT_GT(total, 100u);
}

// Producers on every loop at once, their inserts committed by whichever
// loop leads: each good command is acknowledged and stored whole, and the
// commands no engine may store (a byte that is not UTF-8), sent among them
// and so batched with them, are refused alone.
TEST(TelodStorage, LoopsRacingToCommitStoreEveryGoodCommandAndRefuseOnlyTheBad) {
  testsupport::TempDir dir;
  const std::string database = dir.path() + "/telo.db";
  TelodProcess telod({"--db", database, "--log-level", "quiet", "--threads", "8"});
  const int kProducers = 12;
  const int kEach = 40;
  std::vector<int> refusedGood(kProducers, 0), acceptedBad(kProducers, 0);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProducers; ++p) {
    threads.emplace_back([&, p] {
      const uint16_t port = telod.port();
      const int id = createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=60000").body);
      if (id <= 0) {
        refusedGood[p] = kEach;
        return;
      }
      const std::string with = "connectionId=" + std::to_string(id);
      get(port, "/p/declareTable?" + with + "&tableName=tarnJobExOutMessage&predicate=");
      for (int i = 0; i < kEach; ++i) {
        // Every fifth command of every third producer is bad, two rows
        // with a good one first.
        const bool bad = p % 3 == 0 && i % 5 == 0;
        std::string insert = "&insert=" + escape(record(std::to_string(p), std::to_string(i)));
        if (bad) insert += "&insert=" + escape(record(std::to_string(p), "x\xff"));
        const bool acknowledged =
            get(port, "/p/insert?" + with + insert).body.find("<resultSet/>") != std::string::npos;
        if (bad && acknowledged) ++acceptedBad[p];
        if (!bad && !acknowledged) ++refusedGood[p];
      }
    });
  }
  for (std::thread& t : threads) t.join();
  const int status = telod.stop(SIGTERM);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

  for (int p = 0; p < kProducers; ++p) {
    EXPECT_EQ(refusedGood[p], 0) << p;
    EXPECT_EQ(acceptedBad[p], 0) << p;
    std::set<int> expected;
    for (int i = 0; i < kEach; ++i) {
      if (!(p % 3 == 0 && i % 5 == 0)) expected.insert(i);
    }
    std::multiset<int> stored;
    for (const auto& row : query(database, "SELECT paramValue FROM tarnJobExOutMessage WHERE tarnJobId = " +
                                               std::to_string(p))) {
      // A bad row stored would show as -1.
      const bool number = !row[0].empty() && row[0].find_first_not_of("0123456789") == std::string::npos;
      stored.insert(number ? std::stoi(row[0]) : -1);
    }
    EXPECT_EQ(stored, std::multiset<int>(expected.begin(), expected.end())) << p;
  }
}

}  // namespace
}  // namespace servicetest
