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
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "front/HttpFrontEnd.h"
#include "HttpProbe.h"
#include "InProcessTelod.h"
#include "TelodProcess.h"
#include "TestDatabase.h"
#include "support/Descriptors.h"
#include "support/TempDir.h"
#include <zaminfo/Version.h>

namespace servicetest {
namespace {

using Clock = std::chrono::steady_clock;
using testsupport::openDescriptors;

// The stream iterators copy the file byte for byte, newlines included, so callers can compare
// exact text. A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Linux keeps one directory per thread under /proc/PID/task, so counting the entries whose names
// don't start with a dot counts the threads. The dot test drops "." and "..". The result is -1
// when the directory can't be opened, for example once the process is gone.
int threadCount(pid_t pid) {
  int count = 0;
  DIR* tasks = ::opendir(("/proc/" + std::to_string(pid) + "/task").c_str());
  if (tasks == nullptr) return -1;
  while (dirent* entry = ::readdir(tasks)) count += entry->d_name[0] != '.';
  ::closedir(tasks);
  return count;
}

// Takes the first value of the answer: 7 is the length of "<value>", and std::stoi stops at the
// first character that is no digit, so "<value>42</value>" gives 42. An answer without a value
// gives -1, which is why callers test for an id above 0. A first value that isn't a number makes
// std::stoi throw.
int createdId(const std::string& body) {
  const size_t at = body.find("<value>");
  return at == std::string::npos ? -1 : std::stoi(body.substr(at + 7));
}

// Whether the server closes fd (or resets it) within seconds.
bool closedWithin(int fd, int seconds) {
  // The limit holds for each recv, not for the whole call: bytes that arrive start the wait
  // afresh.
  timeval limit{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  // What the server sent before closing has to be read and dropped first, because the end of the
  // stream is seen only after the pending bytes.
  char sink[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, sink, sizeof sink, 0);
    if (n == 0) return true;
    // A reset counts as a close. A receive timeout also returns a negative count, but with another
    // errno, and so reports a connection that is still open.
    if (n < 0) return errno == ECONNRESET;
  }
}

// Values go between the quotes as they are, so a quote in job or value would break the statement.
// The result holds spaces and quotes and must pass through escape() before it goes into a URL.
std::string record(const std::string& job, const std::string& value) {
  return "INSERT into tarnJobExOutMessage VALUES ('h','d','" + job + "','g','n','" + value +
         "','1797600000')";
}

TEST(TelodCommandLine, HelpVersionAndATakenPort) {
  {
    ChildProcess help({TelodProcess::binary(), "--help"});
    const std::string text = help.readAll(20);
    // Only the first 13 characters, the length of "usage: telod ", are compared, so the rest of
    // the help may change freely.
    EXPECT_EQ(text.compare(0, 13, "usage: telod "), 0) << text;
    EXPECT_NE(text.find("--max-connections"), std::string::npos);
    EXPECT_EQ(WEXITSTATUS(help.wait(20)), 0);
  }
  {
    ChildProcess version({TelodProcess::binary(), "-V"});
    EXPECT_EQ(version.readAll(20), std::string("telod ") + ZAMINFO_VERSION + "\n");
    EXPECT_EQ(WEXITSTATUS(version.wait(20)), 0);
  }
  // A port already served: no sharing, the system's reason, status 1.
  testsupport::TempDir dir;
  // This instance must outlive the second start: it holds the port that the second one asks for,
  // and it is questioned again at the end.
  TelodProcess first;
  const std::string port = std::to_string(first.port());
  ChildProcess second({TelodProcess::binary(), "--listen=127.0.0.1", "--port=" + port}, {},
                      dir.path() + "/err");
  // A telod that listens prints its port on standard output, so empty output shows that the second
  // one never got that far.
  EXPECT_EQ(second.readAll(20), "");
  const int status = second.wait(20);
  // WIFEXITED comes first because WEXITSTATUS means something only for a process that ended by
  // itself, not for one ended by a signal.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1);
  EXPECT_EQ(readFile(dir.path() + "/err"),
            "telod: cannot listen on 127.0.0.1:" + port + ": Address already in use\n");
  // The first service still answers after the failed start beside it.
  EXPECT_GT(createdId(get(first.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
}

// A telod pinned to some CPUs (a unit's CPUAffinity=) runs an event loop
// per CPU it may use, not per CPU of the machine; --threads still decides.
TEST(TelodCommandLine, EventLoopsFollowTheCpuAffinityUnlessGiven) {
  // Kept to undo the narrowing below. Without that, later tests in this process, and the children
  // they start, would run on the narrowed set.
  cpu_set_t saved;
  ASSERT_EQ(::sched_getaffinity(0, sizeof saved, &saved), 0);
  cpu_set_t two;
  CPU_ZERO(&two);
  // Picks the first two CPUs that this thread may use, not simply CPUs 0 and 1, which may be
  // outside its mask. On a machine with one usable CPU the set holds just that one, so the
  // expected number comes from CPU_COUNT and not from a fixed 2.
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &two);
      ++taken;
    }
  }
  // Three loops can't come from a mask of at most two CPUs, so the second case shows that the
  // option was obeyed.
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
    // Declared outside the try block so that the service outlives it and the mask can be restored
    // before anything is checked.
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
    // The ", " in front of the number keeps a longer one from matching: looking for 2 loops
    // doesn't accept "12 event loops".
    EXPECT_NE(text.find(", " + std::to_string(c.loops) + " event loops,"), std::string::npos) << text;
  }
}

TEST(TelodLog, OneLinePerRequestWithoutValuesOrIds) {
  testsupport::TempDir dir;
  const std::string log = dir.path() + "/log";
  {
    // The service writes its log to a file, which is read only after the stop below, when the
    // closing lines are in it too.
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
    // The log must identify instances without giving their ids. The id from createInstance is
    // looked for here, and the unknown id used with getStatus further down.
    EXPECT_EQ(text.find(std::to_string(id)), std::string::npos) << text;
    // TIME ADDRESS:PORT COMMAND INSTANCE RESULT DURATION
    const std::string pattern[] = {" createInstance ", " declareTable ", " insert ", " - "};
    size_t lines = 0;
    std::string hash;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      // The time and its separator fill the first 25 characters, so a request line has the
      // client's address at index 25. Lines of another kind, such as start and stop, are passed
      // over. A line of fewer than 25 characters would make compare throw std::out_of_range.
      if (line.compare(25, 10, "127.0.0.1:") != 0) continue;
      ++lines;
      EXPECT_EQ(line.compare(line.size() - 2, 2, "ms"), 0) << line;
      EXPECT_EQ(line[10], 'T') << line;
      if (line.find(" createInstance ") != std::string::npos) {
        // 16 is the length of " createInstance " with both spaces. The 8 characters after it stand
        // for the instance, and later lines about the same instance must carry the same ones.
        const size_t at = line.find(" createInstance ") + 16;
        hash = line.substr(at, 8);
        EXPECT_NE(line.find(" ok "), std::string::npos) << line;
      }
      // Two inserts were sent. The refused one has " failed: " in its line and is checked after
      // the loop; the other must report one stored row under the token taken from the
      // createInstance line, which comes earlier in the log.
      if (line.find(" insert ") != std::string::npos && line.find(" failed: ") == std::string::npos) {
        EXPECT_NE(line.find(" insert " + hash + " stored 1 "), std::string::npos) << line;
      }
      // The unknown path has neither a command nor an instance, hence two dashes. The path itself
      // came from the client and is shown as "[...]".
      if (line.find(" - - ") != std::string::npos) {
        EXPECT_NE(line.find(" failed: Unrecognised Servlet Path: [...] "), std::string::npos)
            << line;
      }
    }
    // The table name in the report is also replaced, while the fixed part of the message stays
    // readable.
    EXPECT_NE(text.find(" insert " + hash + " failed: Table hasn't been declared: [...] "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(" getStatus "), std::string::npos) << text;
    EXPECT_NE(text.find(" failed: Object has been closed: [...] "), std::string::npos) << text;
    EXPECT_EQ(text.find(std::to_string(id + 1)), std::string::npos) << text;
    // One line for each request sent above: createInstance, declareTable, insert, the unknown
    // path, the refused insert and getStatus.
    EXPECT_EQ(lines, 6u) << text;
    EXPECT_EQ(hash.size(), 8u);
  }
}

// 1,000 silent and 100 trickling connections cost no worker: a command is
// answered at once and the service starts no thread for them.
TEST(TelodLoad, IdleAndTricklingClientsDoNotDelayOthers) {
  // The 1,100 client sockets are all open in this process at once, so the soft descriptor limit is
  // raised, as far as the hard limit allows, before telod starts. A child inherits the limit in
  // force when it is started.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  if (limit.rlim_cur < 1400 && limit.rlim_max >= 1400) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
  ::getrlimit(RLIMIT_NOFILE, &limit);
  // Read again after the attempt, because raising the limit may have failed. Skipping keeps a
  // restricted machine from reporting a failure of the service.
  if (limit.rlim_cur < 1400) GTEST_SKIP() << "too few descriptors";

  TelodProcess telod({"--threads", "2"});
  get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000");
  // The request before and this pause give threads that start late or on first use time to exist,
  // so that they belong to the count compared at the end.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const int threadsBefore = threadCount(telod.process().pid());
  std::vector<std::unique_ptr<SilentConnection>> silent;
  for (int i = 0; i < 1000; ++i) silent.emplace_back(new SilentConnection(telod.port()));
  std::vector<int> trickling;
  for (int i = 0; i < 100; ++i) trickling.push_back(connectTo(telod.port()));
  std::atomic<bool> done{false};
  std::thread trickler([&] {
    // This is 49 bytes, sent at about one byte a second, so the requests are still incomplete
    // while the timed commands below run.
    const std::string request = "GET /p/showSignOfLife?connectionId=1 HTTP/1.1\r\n\r\n";
    for (size_t at = 0; at < request.size() && !done; ++at) {
      // MSG_NOSIGNAL turns a send on a closed connection into an error; without it SIGPIPE would
      // end the whole test program.
      for (int fd : trickling) ::send(fd, &request[at], 1, MSG_NOSIGNAL);
      // The second between bytes is slept in tenths, so that the thread notices done soon and the
      // join doesn't take long.
      for (int i = 0; i < 10 && !done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Leaves time for the connections to be taken up and for the first bytes to arrive before
  // anything is timed.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  for (int attempt = 0; attempt < 3; ++attempt) {
    const auto start = Clock::now();
    const HttpAnswer answer = get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    EXPECT_GT(createdId(answer.body), 0) << answer.raw;
    EXPECT_LT(seconds, 1.0);
  }
  EXPECT_EQ(threadCount(telod.process().pid()), threadsBefore);
  // The order matters: the thread is told to end and joined before the descriptors are closed,
  // since it would otherwise send on closed numbers, or on numbers opened again for something
  // else.
  done = true;
  trickler.join();
  for (int fd : trickling) ::close(fd);
}

// Loops hand their accepting roles to one another under concurrent
// clients: every request is answered, and the stop leaves no listening
// descriptor behind, parked or accepting.
TEST(TelodLoad, ConcurrentClientsOverEveryLoopAndAStopThatReleasesThePort) {
  // The server runs in this process, so its listening sockets count here as well and a leaked one
  // shows up in the comparison after the scope.
  const int before = openDescriptors();
  uint16_t port = 0;
  // One slot per client thread. Each thread writes only its own slot and the slots are read after
  // the joins, so no lock is needed.
  std::vector<int> failures(16, 0);
  {
    telod::HttpFrontEnd::Limits limits;
    limits.threads = 8;
    InProcessTelod server(limits);
    port = server.port();
    std::vector<std::thread> clients;
    for (size_t c = 0; c < failures.size(); ++c) {
      // The index is captured by value, because the loop changes c while the threads run.
      clients.emplace_back([&, c] {
        for (int i = 0; i < 40; ++i) {
          // The comparison adds 1 for an answer without a usable id. The 16 clients send 40
          // requests each, 640 in all.
          failures[c] += createdId(get(port, "/p/createInstance?connectionId=0&terminationInterval=9000").body) <= 0;
        }
      });
    }
    // Every client must be done before the end of this scope destroys the server.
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
  // The request limit has to be the longer one, so that the two cases end at different times and
  // show which limit closed them.
  telod::HttpFrontEnd::Limits limits;
  limits.threads = 2;
  limits.waitSeconds = 1;
  limits.requestSeconds = 3;
  InProcessTelod server(limits);
  const uint16_t port = server.port();

  // Padded to 98 bytes: at 300 ms a byte the request would take over 29 seconds, so it can't be
  // complete when the 3-second limit falls due.
  const std::string request = "GET /p/showSignOfLife?connectionId=1&padding=" + std::string(40, 'x') +
                              " HTTP/1.1\r\n\r\n";
  struct Case {
    const char* name;
    int pauseMs;        // between bytes; -1: send nothing
    double closedAfter;  // seconds, at least
    double closedBefore;
  };
  // Each window opens 0.1 s before its limit, since the clock here starts after the connect and
  // may read slightly less than the server's. It closes 1.5 s after the limit, which leaves room
  // for the sweep and a busy machine. The windows don't overlap, so a trickling client closed at
  // the wait limit would fail.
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
    // The pauses put clear distances between the connections' ages, so that there is no doubt
    // which one has been idle longest.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    SilentConnection newer(telod.port());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // With two connections open, this request is the third. It must be answered, which is possible
    // only if one of the others gives way.
    EXPECT_GT(createdId(get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
    EXPECT_TRUE(closedWithin(oldest, 2));
    ::close(oldest);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Two connections busy (answered, the service still reading their
  // oversized requests): a third is refused at once.
  std::vector<int> busy;
  // The line has no end, so the request never becomes complete, however much of it the service
  // reads.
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
  // closedWithin waits up to a second for a close; this tighter bound tells a refusal at once from
  // one that comes after some delay.
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 0.5);
  ::close(refused);
  for (int fd : busy) ::close(fd);
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  telod.stop(SIGTERM);
  const std::string text = readFile(log);
  // The line must give both the number refused and the number open, which here equals the bound.
  EXPECT_NE(text.find(" refused 1 connection: 2 open (--max-connections)\n"), std::string::npos)
      << text;
}

TEST(TelodHttp, RangeCompressionAndRawQuestionMarks) {
  TelodProcess telod;
  const std::string target = "/p/createInstance?connectionId=0&terminationInterval=9000&note=a?b";
  // A server that applied Range would answer 206 with ten bytes, and one that compressed would
  // send an encoded body. The command's answer has to arrive whole and plain, although the client
  // offers both.
  const HttpAnswer whole = exchange(
      telod.port(), "GET " + target + " HTTP/1.1\r\nHost: x\r\nRange: bytes=0-9\r\n"
                    "Accept-Encoding: gzip, br, deflate\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(whole.status, 200) << whole.raw;
  EXPECT_GT(createdId(whole.body), 0) << whole.raw;
  EXPECT_EQ(whole.raw.find("Content-Encoding"), std::string::npos);
  EXPECT_EQ(whole.raw.find("Content-Range"), std::string::npos);
  // The announced length must be that of the body received, neither cut to the range nor taken
  // from a compressed form.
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
  // The default action of SIGHUP ends a process. The pause gives the signal time to take effect,
  // so that the request below tests a service that has lived through it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_GT(createdId(get(telod.port(), "/p/createInstance?connectionId=0&terminationInterval=9000").body), 0);
  // A connection that never sent its request does not hold the stop up.
  SilentConnection silent(telod.port());
  const auto start = Clock::now();
  const int status = telod.stop(SIGTERM);
  // Status 0 after a normal exit means that telod handled SIGTERM itself and was not ended by it.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
}

// Killed without warning in the middle of concurrent inserts: every insert
// the service acknowledged is in the database afterwards.
TEST(TelodStorage, NoAcknowledgedRowIsLostToSigkill) {
  testsupport::TempDir dir;
  // The database has to be a file, because it is opened again after the process is gone.
  const std::string database = dir.path() + "/telo.db";
  TelodProcess telod({"--db", database, "--log-level", "quiet"});
  const int kProducers = 8;
  // Sized before the threads start and never resized, so each producer can append to its own list
  // without a lock.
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
      // The counter is the value stored, so within one producer each row is unique and can be
      // looked up afterwards.
      for (int i = 0; !stop; ++i) {
        HttpAnswer answer;
        try {
          answer = get(port, "/p/insert?" + with + "&insert=" +
                                 escape(record(std::to_string(p), std::to_string(i))));
        } catch (const std::exception&) {
          return;  // the service is gone
        }
        // Only the empty result set acknowledges an insert. An error report ends the producer
        // without noting the row.
        if (answer.body.find("<resultSet/>") == std::string::npos) return;
        acknowledged[p].push_back(i);
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  ::kill(telod.process().pid(), SIGKILL);
  // The process is waited for before anything else, so that it no longer has the database open
  // when the rows are read.
  telod.process().wait(20);
  stop = true;
  for (std::thread& t : threads) t.join();

  size_t total = 0;
  for (int p = 0; p < kProducers; ++p) {
    // The job column carries the producer's number and paramValue its counter, which ties each row
    // to one entry of the lists.
    const Rows rows = query(database, "SELECT paramValue FROM tarnJobExOutMessage WHERE tarnJobId = " +
                                          std::to_string(p));
    std::set<int> stored;
    for (const auto& row : rows) stored.insert(std::stoi(row[0]));
    // The check goes one way only. A row stored just before the kill, whose answer never reached
    // the client, may be in the database without being in the list.
    for (int i : acknowledged[p]) EXPECT_EQ(stored.count(i), 1u) << p << " " << i;
    total += acknowledged[p].size();
  }
  // Without a minimum the test would pass if the inserts had failed from the start and there was
  // nothing to compare.
  EXPECT_GT(total, 100u);
}

}  // namespace
}  // namespace servicetest
